// The pieces every document image shares on top of the row layout (drawable_row.h): the pen that
// draws rows one under another, the row templates and the way a row's cells are set before it
// is drawn.
//
//   TRowPen pen(canvas, 2, 5);                  // rows from x = 2 to the pixel width less 2
//   TDrawableRow two = TwoColumnRow(canvas);
//   SetCells(two, {{GetWidth(canvas, 60), "Label"},
//                  {GetWidth(canvas, 39), "1.00 ₸", TTextAlign::Trailing}});
//   pen.Draw(two, 5);                           // y grows by the row's height plus 5
//
// A cell setting not given to SetCells is the default of TCell (left, top, size 18, no style),
// not the template's: a document's row table names every setting that differs from those.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "cashregister/journal/cash_register.h"
#include "rendering/canvas/drawable_row.h"

namespace korvane {

class TRowPen {
 public:
  // Every row is drawn in the rectangle from `x` to the canvas's pixel width less `x`, from the
  // pen's y down to the canvas's pixel height.
  TRowPen(TCanvas& canvas, double x, double y) : canvas_(canvas), x_(x), y_(y) {}

  // Draws the row at the pen; y grows by the row's height plus `gap`. Returns the row's rectangle.
  TRect Draw(TDrawableRow& row, double gap);
  void Skip(double gap) { y_ += gap; }

  double X() const { return x_; }
  double Y() const { return y_; }

 private:
  TCanvas& canvas_;
  double x_;
  double y_;
};

// Cells as every template builds them: margins 2, "Ubuntu Mono" 18 without style, black, word
// wrap, left and top; the listed settings differ.

// One cell of 99 %: 100 underscores in grey, no word wrap.
TDrawableRow SeparatorRow(const TCanvas& canvas);
// One cell of 99 %, centred.
TDrawableRow OneColumnRow(const TCanvas& canvas);
// 60 %; 39 % right-aligned.
TDrawableRow TwoColumnRow(const TCanvas& canvas);

struct TCell {
  std::int32_t width = 0;
  std::string text;
  TTextAlign horz = TTextAlign::Leading;
  TTextAlign vert = TTextAlign::Leading;
  std::uint8_t style = 0;  // TFontStyle bits
  std::int32_t size = 18;
};

// Gives the row's first cells these widths, texts, alignments and fonts, in order; colours, word
// wrap and margins stay as built. More cells than the row has fail (std::out_of_range).
void SetCells(TDrawableRow& row, std::initializer_list<TCell> cells);

// What a document's layout draws with: the pen from (x, y), the separator and the one- and
// two-column rows, widths in percent of the canvas, and the head every document starts with.
class TDocumentRows {
 public:
  TDocumentRows(TCanvas& canvas, double x, double y)
      : canvas_(canvas),
        pen_(canvas, x, y),
        separator_(SeparatorRow(canvas)),
        one_(OneColumnRow(canvas)),
        two_(TwoColumnRow(canvas)) {}

  double Y() const { return pen_.Y(); }

 protected:
  static constexpr TTextAlign L = TTextAlign::Leading;
  static constexpr TTextAlign C = TTextAlign::Center;
  static constexpr TTextAlign R = TTextAlign::Trailing;

  std::int32_t W(std::uint8_t percent) const { return GetWidth(canvas_, percent); }
  TRect Separator(double gap) { return pen_.Draw(separator_, gap); }
  void One(const TCell& a, double gap) {
    SetCells(one_, {a});
    pen_.Draw(one_, gap);
  }
  void Two(const TCell& a, const TCell& b, double gap) {
    SetCells(two_, {a, b});
    pen_.Draw(two_, gap);
  }
  // The organisation's title, the point's address and the organisation's INN, centred; the
  // separator `gap` above what follows; the copy mark when the image is a copy.
  void Head(const TRegInfoRecord& reg, double gap, bool is_copy);

  TCanvas& canvas_;
  TRowPen pen_;
  TDrawableRow separator_, one_, two_;
};

}  // namespace korvane
