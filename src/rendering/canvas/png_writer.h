// PNG encoding of Cairo image surfaces. Documents are black and grey on white, so an image whose
// pixels are all opaque greys is written as 8-bit greyscale: a third of the data to filter and
// compress, and the same picture. Any other image is written as RGB (opaque) or RGBA.
#pragma once

#include <cstddef>
#include <functional>

struct _cairo_surface;

namespace korvane {

using TPngSink = std::function<bool(const unsigned char* data, std::size_t length)>;

// Writes the image surface (RGB24 or ARGB32) through `sink`, which returns false when it cannot
// take the bytes. A failure anywhere (the sink's, the encoder's, a surface of another format)
// fails with code 22 (save_error).
void WritePNG(_cairo_surface* surface, const TPngSink& sink);

}  // namespace korvane
