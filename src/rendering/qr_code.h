// The receipt-check QR code: the matrix (error correction Q, versions 1 to 40, the mode chosen
// from the text, one module of quiet zone on every side) and its drawing in an area of a canvas.
#pragma once

#include <string_view>
#include <vector>

#include "rendering/canvas.h"

namespace korvane {

struct TQRMatrix {
  int size = 0;            // rows = columns, quiet zone included
  std::vector<bool> dark;  // row by row
  bool IsDark(int row, int column) const { return dark[row * size + column]; }
};

// A text too long for any QR version fails with code 29 (operation_failed).
TQRMatrix EncodeQRCode(std::string_view text);

// The matrix fitted in `area`: module size min(w, h) / size (not rounded), offsets
// Trunc((w - m x size) / 2) and Trunc((h - m x size) / 2); every dark module filled black, all
// of them as one shape, so no seams show between neighbours at fractional scales.
void DrawQRCode(TCanvas& canvas, const TRectF& area, const TQRMatrix& matrix);

}  // namespace korvane
