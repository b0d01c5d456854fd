// The image a document is drawn into, shared by the receipt and the report renderers: the size
// rules, the working bitmap (the image's width x 8192 pixels at the scale, cleared white) and
// the final cut at the pen into PNG bytes.
#pragma once

#include <cstdint>
#include <string>

#include "rendering/canvas/cairo_canvas.h"
#include "rendering/canvas/drawable_row.h"
#include "rendering/canvas/text_engine.h"

namespace korvane {

// The widest image drawn.
inline constexpr std::int32_t kMaxImageWidth = 8192;

struct TImageSize {
  std::int32_t width = 0;
  double scale = 1;
};

// Width 0 means 384 and a scale not above 0 means 1. A width below 0 or above 8192, and a scale
// that is not finite or lies outside 0.1 to 10, fail with code 2 (invalid_fields): a wider image
// would need a working bitmap beyond 268 MB.
TImageSize CheckImageSize(std::int32_t width, float scale);

class TDocumentImage {
 public:
  // CheckImageSize first: nothing is made for a refused size.
  TDocumentImage(std::int32_t width, float scale, TTextEngine& engine = DefaultTextEngine());

  TCanvas& Canvas() { return canvas_; }
  const TImageSize& Size() const { return size_; }

  // The image cut at min(Trunc(scale x pen_y), 8192) pixels, as PNG bytes.
  std::string Finish(double pen_y);

 private:
  TImageSize size_;
  TCairoCanvas canvas_;
};

}  // namespace korvane
