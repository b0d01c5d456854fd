// The row layout every document image is built from: a document is one column of rows drawn one
// under another, each row a list of cells laid out left to right.
//
// How a renderer uses it (the receipt in receipt.cpp, the X/Z report the same way):
//   - build its row templates once per document (document_layout.h has the shared ones),
//   - before each row, set the cells' widths (GetWidth of a percentage), texts, alignments and
//     fonts (SetCells),
//   - draw the row at the pen (TRowPen::Draw), which moves the pen down by the row's height
//     plus the gap the document gives.
// TDrawableRow::Draw measures every cell, gives the row the height of its tallest cell (never
// more than twenty lines of its largest font), paints the cells and returns the rectangle the row
// took. Cell text is trimmed of spaces and control characters at both ends, so a label that
// ends in a line break with an empty value takes one line less.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rendering/canvas/canvas.h"

namespace korvane {

// The height in pixels of the working bitmap and the largest height of a document image.
inline constexpr std::int32_t MaxImageHeight = 8192;

struct TCustomTextSettings {
  TTextAlign HorzAlign = TTextAlign::Leading;
  TTextAlign VertAlign = TTextAlign::Leading;
  TCustomFont Font;
  TAlphaColor FontColor = kColorNull;
  bool WordWrap = false;

  // Leading/Leading, black, word wrap, "Ubuntu Mono" 18 without style.
  void Init();
};

// One cell. Margins are insets (Left, Top, Right, Bottom); TextRect is written by Draw.
struct TDrawableField {
  TAlphaColor BrushColor = kColorNull;  // carried, never painted
  TRect GridRect;                       // carried, unused
  TRectF Margins;
  TAlphaColor StrokeColor = kColorNull;
  std::string Text;
  TRectF TextRect;
  TCustomTextSettings TextSettings;
  std::int32_t Width = 0;
};

using PDrawableField = TDrawableField*;

struct TDrawableRow {
  TAlphaColor FBrushColor = kColorNull;
  TAlphaColor FStrokeColor = kColorNull;
  std::int32_t Width = 0;  // carried, unused
  std::vector<TDrawableField> Fields;

  TDrawableRow() = default;
  TDrawableRow(TAlphaColor brush_color, TAlphaColor stroke_color)
      : FBrushColor(brush_color), FStrokeColor(stroke_color) {}

  // A new cell with default text settings, margins 2 and the row's colours, width 0. The pointer
  // stays valid until the next cell is added.
  PDrawableField AddField();
  // An unchanged copy of `source`.
  PDrawableField AddField(const TDrawableField& source);

  // Lays out and paints the row with its top-left corner at (bounds.Left, bounds.Top) and returns
  // the integer rectangle it took; bounds.Right only goes into the result.
  TRect Draw(TCanvas& canvas, const TRectF& bounds);
};

// Trunc(percent x W / S / 100) with W the canvas's pixel width and S its scale: 384 px at scale 1
// gives 380 for 99, 230 for 60, 149 for 39.
std::int32_t GetWidth(const TCanvas& canvas, std::uint8_t percent);

// Nearest integer, halves to the even neighbour (the row heights).
double RoundHalfEven(double value);

// `text` without the characters U+0020 and below at its start and end.
std::string_view TrimText(std::string_view text);

}  // namespace korvane
