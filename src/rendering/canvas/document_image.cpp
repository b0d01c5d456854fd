/*
 * Checks the requested width and scale, then keeps a canvas of the full working height cleared to
 * white; Finish cuts it at the pen into PNG bytes.
 */
#include "rendering/canvas/document_image.h"

#include <cmath>

#include "foundation/core/result_codes.h"

namespace korvane {

TImageSize CheckImageSize(std::int32_t width, float scale) {
  if (width < 0 || width > kMaxImageWidth || !std::isfinite(scale))
    throw CreateResultError(rc::invalid_fields);
  TImageSize size;
  size.width = width == 0 ? 384 : width;
  // A scale of zero or below becomes 1 before the range check, so -3 passes as 1.
  size.scale = scale > 0 ? static_cast<double>(scale) : 1.0;
  // Compared as floats, so that a caller's 0.1f and 10.0f are inside.
  const float s = static_cast<float>(size.scale);
  if (s < 0.1f || s > 10.0f) throw CreateResultError(rc::invalid_fields);
  return size;
}

TDocumentImage::TDocumentImage(std::int32_t width, float scale, TTextEngine& engine)
    : size_(CheckImageSize(width, scale)),
      canvas_(engine, size_.width, MaxImageHeight, size_.scale) {
  canvas_.Clear(kColorWhite);
}

std::string TDocumentImage::Finish(double pen_y) {
  // Example: scale 2 and pen_y 100.6 give trunc(201.2) = 201 rows; EncodePNG raises a height of 0
  // to 1.
  const double height = std::min(std::trunc(size_.scale * pen_y), double{MaxImageHeight});
  return canvas_.EncodePNG(static_cast<std::int32_t>(height));
}

}  // namespace korvane
