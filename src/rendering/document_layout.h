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

#include "rendering/drawable_row.h"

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

}  // namespace korvane
