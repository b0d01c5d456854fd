/*
 * Builds the shared row templates and the pen that stacks rows down a document image, and fills a
 * template's cells just before each draw. TDocumentRows keeps one instance of each template and
 * reuses it for every row, so each call to SetCells overwrites the settings it names before the
 * pen draws. The pen's y is the only position state, and it grows after every draw.
 */
#include "rendering/documents/document_layout.h"

#include <stdexcept>

namespace korvane {

TRect TRowPen::Draw(TDrawableRow& row, double gap) {
  // The rectangle is left, top, right, bottom: with x 2 on a 384-pixel canvas the row spans 2 to
  // 382. Its bottom is the canvas height, not the space left below y.
  const TRect r = row.Draw(
      canvas_, {x_, y_, canvas_.PixelWidth() - x_, static_cast<double>(canvas_.PixelHeight())});
  // A 40-high row drawn at y 5 with gap 5 leaves the pen at y 50 for the next row.
  y_ += r.Height() + gap;
  return r;
}

TDrawableRow SeparatorRow(const TCanvas& canvas) {
  TDrawableRow row(kColorNull, kColorNull);
  PDrawableField f = row.AddField();
  f->Width = GetWidth(canvas, 99);
  f->Text = std::string(100, '_');
  f->TextSettings.WordWrap = false;
  f->TextSettings.FontColor = kColorGrey;
  return row;
}

TDrawableRow OneColumnRow(const TCanvas& canvas) {
  TDrawableRow row(kColorNull, kColorNull);
  PDrawableField f = row.AddField();
  f->Width = GetWidth(canvas, 99);
  f->TextSettings.HorzAlign = TTextAlign::Center;
  return row;
}

TDrawableRow TwoColumnRow(const TCanvas& canvas) {
  TDrawableRow row(kColorNull, kColorNull);
  row.AddField()->Width = GetWidth(canvas, 60);
  PDrawableField right = row.AddField();
  right->Width = GetWidth(canvas, 39);
  right->TextSettings.HorzAlign = TTextAlign::Trailing;
  return row;
}

void SetCells(TDrawableRow& row, std::initializer_list<TCell> cells) {
  // Fewer cells than fields are allowed; the fields past the last cell keep whatever an earlier
  // call set.
  if (cells.size() > row.Fields.size())
    throw std::out_of_range("SetCells: more cells than the row");
  auto field = row.Fields.begin();
  for (const TCell& c : cells) {
    field->Width = c.width;
    field->Text = c.text;
    field->TextSettings.HorzAlign = c.horz;
    field->TextSettings.VertAlign = c.vert;
    field->TextSettings.Font.Style = c.style;
    field->TextSettings.Font.Size = c.size;
    ++field;
  }
}

void TDocumentRows::Head(const TRegInfoRecord& reg, double gap, bool is_copy) {
  // Gap 0 stacks the head rows flush, and the caller's gap goes only after the separator.
  One({W(99), reg.org.title, C}, 0);
  One({W(99), reg.pos.address, C}, 0);
  One({W(99), "ЖСН (БСН) / ИИН (БИН)\r" + reg.org.inn, C}, 0);
  Separator(gap);
  // The copy mark comes after the separator, so it is the last row of the head.
  if (is_copy) One({W(99), "*** КОПИЯ ДОКУМЕНТА ***", C}, 0);
}

}  // namespace korvane
