/*
 * Encodes a Cairo RGB24 or ARGB32 image surface as PNG through a caller's sink. WritePNG checks
 * and flushes the surface, reads its pixels in place and lets KindOf pick the narrowest colour
 * type the pixels allow. Encode then drives libpng row by row: FillRow repacks each 32-bit Cairo
 * row into one reused buffer, and OnWrite passes each chunk of output to the sink. A libpng error,
 * including a sink refusal raised in OnWrite, stores its text in TPngJob::error and longjmps back
 * to Encode, and WritePNG turns the false result into a save_error exception.
 */
#include "rendering/canvas/png_writer.h"

#include <cairo.h>
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/core/result_codes.h"

namespace korvane {

namespace {

// Greyscale is one byte per pixel, RGB three and RGBA four; FillRow writes that many bytes for
// each pixel.
enum class TPngKind { kGrey, kRgb, kRgba };

// Everything the encoder touches, kept outside its frame: libpng reports errors by longjmp, which
// must not skip a destructor.
struct TPngJob {
  const unsigned char* data;
  int width, height, stride;
  TPngKind kind;
  const TPngSink* sink;
  unsigned char* row;
  char error[160];
};

void OnError(png_structp png, png_const_charp message) {
  auto* job = static_cast<TPngJob*>(png_get_error_ptr(png));
  // The message is copied because WritePNG reads it only after Encode has destroyed the libpng
  // structures; anything past 159 characters is cut off.
  std::snprintf(job->error, sizeof job->error, "%s", message);
  // png_longjmp does not return; control resumes in Encode's setjmp branch.
  png_longjmp(png, 1);
}

// Warnings are dropped and never fail the encoding.
void OnWarning(png_structp, png_const_charp) {}

void OnWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* job = static_cast<TPngJob*>(png_get_io_ptr(png));
  bool taken = false;
  try {
    taken = (*job->sink)(data, length);
  } catch (...) {
    taken = false;  // an exception must not cross libpng's C frames
  }
  // png_error reaches OnError, so a sink that refuses ends the encoding with this message.
  if (!taken) png_error(png, "the PNG bytes could not be written");
}

// The sink takes whole chunks and has nothing to flush.
void OnFlush(png_structp) {}

TPngKind KindOf(const unsigned char* data, int width, int height, int stride, bool has_alpha) {
  bool grey = true;
  for (int y = 0; y < height; ++y) {
    const auto* p =
        reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      // Cairo keeps each pixel as one native-endian 32-bit value: alpha in the top byte, then red,
      // green and blue. RGB24 leaves the top byte undefined, which is why alpha is read only for
      // ARGB32.
      const std::uint32_t v = p[x];
      // One translucent pixel settles the kind, so the scan returns there.
      if (has_alpha && (v >> 24) != 0xFF) return TPngKind::kRgba;
      const std::uint32_t b = v & 0xFF;
      // Grey needs red = green = blue in every pixel; a single coloured pixel makes the image RGB.
      if (((v >> 8) & 0xFF) != b || ((v >> 16) & 0xFF) != b) grey = false;
    }
  }
  return grey ? TPngKind::kGrey : TPngKind::kRgb;
}

void FillRow(const TPngJob& job, int y) {
  const auto* p =
      reinterpret_cast<const std::uint32_t*>(job.data + static_cast<std::size_t>(y) * job.stride);
  unsigned char* out = job.row;
  for (int x = 0; x < job.width; ++x) {
    const std::uint32_t v = p[x];
    const unsigned a = v >> 24, r = (v >> 16) & 0xFF, g = (v >> 8) & 0xFF, b = v & 0xFF;
    switch (job.kind) {
      case TPngKind::kGrey:
        *out++ = static_cast<unsigned char>(b);
        break;
      case TPngKind::kRgb:
        *out++ = static_cast<unsigned char>(r);
        *out++ = static_cast<unsigned char>(g);
        *out++ = static_cast<unsigned char>(b);
        break;
      case TPngKind::kRgba: {
        // Cairo keeps premultiplied colour.
        const auto un = [a](unsigned c) {
          // Turns premultiplied c back into straight colour, rounded: with a = 128 and c = 64,
          // (16320 + 64) / 128 = 128. A zero alpha gives 0 and avoids dividing by zero.
          return static_cast<unsigned char>(a == 0 ? 0 : (c * 255 + a / 2) / a);
        };
        *out++ = un(r);
        *out++ = un(g);
        *out++ = un(b);
        *out++ = static_cast<unsigned char>(a);
        break;
      }
    }
  }
}

// Only plain data in this frame: see TPngJob.
bool Encode(TPngJob* job) {
  // The job is the error pointer OnError reads, and below it is also the I/O pointer OnWrite
  // reads.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, job, OnError, OnWarning);
  if (!png) {
    std::snprintf(job->error, sizeof job->error, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // setjmp returns nonzero when a later libpng call fails through OnError, which has already
  // written the message. The info struct is passed to destroy only when it exists.
  if (!info || setjmp(png_jmpbuf(png))) {
    if (!info) std::snprintf(job->error, sizeof job->error, "out of memory");
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, job, OnWrite, OnFlush);
  const int colour = job->kind == TPngKind::kGrey  ? PNG_COLOR_TYPE_GRAY
                     : job->kind == TPngKind::kRgb ? PNG_COLOR_TYPE_RGB
                                                   : PNG_COLOR_TYPE_RGB_ALPHA;
  // 8 bits per channel for every kind; the colour type must match the bytes FillRow writes per
  // pixel.
  png_set_IHDR(png, info, static_cast<png_uint_32>(job->width),
               static_cast<png_uint_32>(job->height), 8, colour, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // One fixed filter instead of trying all five per row: text on white gains little from the
  // search, and it costs as much as the compression.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_write_info(png, info);
  // Rows are converted one at a time into job->row, so the encoder needs only one row of extra
  // memory.
  for (int y = 0; y < job->height; ++y) {
    FillRow(*job, y);
    png_write_row(png, job->row);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

void WritePNG(cairo_surface_t* surface, const TPngSink& sink) {
  const cairo_format_t format = cairo_image_surface_get_format(surface);
  // A surface in an error state or in any other format is refused before its data is touched.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
      (format != CAIRO_FORMAT_RGB24 && format != CAIRO_FORMAT_ARGB32))
    throw CreateResultError(rc::save_error, "PNG: not an RGB image surface");
  // Cairo requires a flush before its pixel data is read directly, so any pending drawing reaches
  // the buffer.
  cairo_surface_flush(surface);
  TPngJob job{};
  job.data = cairo_image_surface_get_data(surface);
  job.width = cairo_image_surface_get_width(surface);
  job.height = cairo_image_surface_get_height(surface);
  job.stride = cairo_image_surface_get_stride(surface);
  if (!job.data || job.width <= 0 || job.height <= 0)
    throw CreateResultError(rc::save_error, "PNG: empty image");
  job.kind = KindOf(job.data, job.width, job.height, job.stride, format == CAIRO_FORMAT_ARGB32);
  job.sink = &sink;
  // Sized for RGBA, the widest kind, at 4 bytes a pixel. It lives here, outside Encode's frame, so
  // a longjmp cannot skip its destructor.
  std::vector<unsigned char> row(static_cast<std::size_t>(job.width) * 4);
  job.row = row.data();
  if (!Encode(&job)) throw CreateResultError(rc::save_error, std::string("PNG: ") + job.error);
}

}  // namespace korvane
