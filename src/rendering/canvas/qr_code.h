// The receipt-check QR code: the matrix (error correction Q, versions 1 to 40, the mode chosen
// from the text, one module of quiet zone on every side) and its drawing in an area of a canvas.
#pragma once

#include <string_view>
#include <vector>

#include "rendering/canvas/canvas.h"

namespace korvane {

struct TQRMatrix {
  int size = 0;            // rows = columns, quiet zone included
  std::vector<bool> dark;  // row by row
  bool IsDark(int row, int column) const { return dark[row * size + column]; }
};

// A text too long for any QR version fails with code 29 (operation_failed).
TQRMatrix EncodeQRCode(std::string_view text);

// Modules are whole pixels of the canvas, at least this many: a reader cannot tell modules of
// fractional or single pixels apart.
inline constexpr int kQRLeastModulePixels = 2;

// The side of the code at its smallest modules, in the canvas's units.
double QRCodeLeastSide(const TCanvas& canvas, const TQRMatrix& matrix);

// The matrix centred in `area` with the largest whole-pixel modules that fit (never below
// kQRLeastModulePixels, whatever the area), its corner on a pixel; every dark module filled
// black, all of them as one shape.
void DrawQRCode(TCanvas& canvas, const TRectF& area, const TQRMatrix& matrix);

}  // namespace korvane
