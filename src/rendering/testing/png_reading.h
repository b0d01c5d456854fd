// Reading back the PNGs of the image tests: size, pixels, the copy mark, the QR code through
// zbarimg (an independent decoder) and the comparison with golden files.
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/core/result_codes.h"
#include "foundation/testing/result_code_of.h"

namespace korvane::render_test {

// Width and height from the PNG header.
inline std::pair<std::int32_t, std::int32_t> PngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {-1, -1};
  const auto be = [&](std::size_t at) {
    return static_cast<std::int32_t>(
        static_cast<unsigned char>(png[at]) << 24 | static_cast<unsigned char>(png[at + 1]) << 16 |
        static_cast<unsigned char>(png[at + 2]) << 8 | static_cast<unsigned char>(png[at + 3]));
  };
  return {be(16), be(20)};
}

struct TImage {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // 0xAARRGGBB, row by row
  std::uint32_t At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

inline TImage DecodePng(const std::string& png) {
  struct TReader {
    const std::string* data;
    std::size_t at = 0;
  } reader{&png};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* out, unsigned int length) {
        auto& r = *static_cast<TReader*>(closure);
        if (r.at + length > r.data->size()) return CAIRO_STATUS_READ_ERROR;
        r.data->copy(reinterpret_cast<char*>(out), length, r.at);
        r.at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  TImage img;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    img.width = cairo_image_surface_get_width(s);
    img.height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const bool opaque = cairo_image_surface_get_format(s) == CAIRO_FORMAT_RGB24;
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) {
        std::uint32_t p = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
        img.pixels.push_back(opaque ? (p | 0xFF000000u) : p);
      }
  }
  cairo_surface_destroy(s);
  return img;
}

// The rows [ya, ya + count) of a equal the rows [yb, yb + count) of b, pixel for pixel.
inline bool SameRows(const TImage& a, int ya, const TImage& b, int yb, int count) {
  if (a.width != b.width || ya + count > a.height || yb + count > b.height) return false;
  for (int y = 0; y < count; ++y)
    for (int x = 0; x < a.width; ++x)
      if (a.At(x, ya + y) != b.At(x, yb + y)) return false;
  return true;
}

inline int FirstDifferentRow(const TImage& a, const TImage& b) {
  const int rows = std::min(a.height, b.height);
  for (int y = 0; y < rows; ++y)
    if (!SameRows(a, y, b, y, 1)) return y;
  return rows;
}

inline int DarkPixels(const TImage& img, int y0, int rows) {
  int n = 0;
  for (int y = y0; y < y0 + rows && y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if ((img.At(x, y) & 0xFF) < 0x80) ++n;
  return n;
}

// The copy of a document against its original: the header stays where it was, the mark's row
// comes in above the title (below `header_rows` pixel rows at the least) and everything after it
// moves down by that row.
inline void ExpectCopyMarkRow(const std::string& original_png, const std::string& copy_png,
                              int header_rows) {
  const TImage original = DecodePng(original_png);
  const TImage copy = DecodePng(copy_png);
  ASSERT_EQ(copy.width, original.width);
  const int shift = copy.height - original.height;
  EXPECT_GT(shift, 18);
  EXPECT_LT(shift, 30);
  const int split = FirstDifferentRow(original, copy);
  EXPECT_GT(split, header_rows);
  EXPECT_TRUE(SameRows(original, split, copy, split + shift, original.height - split));
  EXPECT_GT(DarkPixels(copy, split, shift), 100);  // the mark itself
}

inline std::string TempPng(const std::string& png) {
  static std::atomic<int> counter{0};
  const auto path =
      std::filesystem::temp_directory_path() /
      ("korvane_render_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + ".png");
  std::ofstream(path, std::ios::binary) << png;
  return path.string();
}

// The text zbarimg reads from each image's QR code, in one run for all of them (each run costs
// a good part of a second); "[none]" where it reads no code and "[several]" where more than one.
inline std::vector<std::string> DecodeQRs(const std::vector<std::string>& pngs) {
  const std::string zbarimg = KORVANE_ZBARIMG;
  EXPECT_FALSE(zbarimg.empty()) << "zbarimg (zbar-tools) is needed: run scripts/setup";
  std::vector<std::string> out(pngs.size(), "[none]");
  if (zbarimg.empty()) return out;
  std::vector<std::string> paths;
  std::string command = "'" + zbarimg + "' -q --xml";
  for (const std::string& png : pngs) {
    paths.push_back(TempPng(png));
    command += " '" + paths.back() + "'";
  }
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  std::string xml;
  char buf[4096];
  for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) xml.append(buf, n);
  if (p) ::pclose(p);
  for (const std::string& path : paths) std::filesystem::remove(path);
  // <source href='PATH'> ... <data><![CDATA[TEXT]]></data> ... </source>, one per file.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::size_t start = xml.find("<source href='" + paths[i] + "'>");
    if (start == std::string::npos) continue;
    const std::size_t end = xml.find("</source>", start);
    const std::string source = xml.substr(start, end - start);
    const std::string open = "<data><![CDATA[", close = "]]></data>";
    std::vector<std::string> texts;
    for (std::size_t at = source.find(open); at != std::string::npos;
         at = source.find(open, at + 1)) {
      const std::size_t text_end = source.find(close, at);
      texts.push_back(source.substr(at + open.size(), text_end - at - open.size()));
    }
    if (texts.size() == 1) out[i] = texts[0];
    if (texts.size() > 1) out[i] = "[several]";
  }
  return out;
}

inline std::string DecodeQR(const std::string& png) {
  return DecodeQRs({png})[0];
}

// Compares with tests/rendering/<name>: same size, and no more than 0.2 % of the pixels differ
// by more than 24 in a channel (font rasterising may move a few edge pixels). With
// KORVANE_UPDATE_GOLDEN=1 the file is written instead.
inline void ExpectGolden(const std::string& png, const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(KORVANE_RENDERING_TEST_DATA) / name;
  if (const char* update = std::getenv("KORVANE_UPDATE_GOLDEN"); update && *update == '1') {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << png;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "golden image missing: " << path;
  std::stringstream golden_bytes;
  golden_bytes << in.rdbuf();
  const TImage golden = DecodePng(golden_bytes.str());
  const TImage got = DecodePng(png);
  ASSERT_EQ(got.width, golden.width) << name;
  ASSERT_EQ(got.height, golden.height) << name;
  std::size_t off = 0;
  for (std::size_t i = 0; i < got.pixels.size(); ++i) {
    for (int shift = 0; shift < 32; shift += 8) {
      const int a = static_cast<int>(got.pixels[i] >> shift & 0xFF);
      const int b = static_cast<int>(golden.pixels[i] >> shift & 0xFF);
      if (std::abs(a - b) > 24) {
        ++off;
        break;
      }
    }
  }
  EXPECT_LE(off, got.pixels.size() / 500)
      << name << ": " << off << " of " << got.pixels.size() << " pixels differ";
  if (off > got.pixels.size() / 500) TempPng(png);  // left in the temp directory to look at
}

}  // namespace korvane::render_test
