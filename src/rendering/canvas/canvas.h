// The drawing surface every document image is laid out on, reduced to the operations the row
// layout and the renderers use. Two canvases implement it: the Cairo/Pango one that makes the PNG
// (cairo_canvas.h) and the recording one of the layout tests, whose metrics are fixed so that
// the tests can pin the geometry.
//
// Coordinates are logical units: one unit is Scale() pixels, and the canvas is
// PixelWidth() / Scale() units wide.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

// ARGB, alpha in the top byte.
using TAlphaColor = std::uint32_t;
inline constexpr TAlphaColor kColorBlack = 0xFF000000;
inline constexpr TAlphaColor kColorWhite = 0xFFFFFFFF;
inline constexpr TAlphaColor kColorGrey = 0xFF808080;
inline constexpr TAlphaColor kColorNull = 0;

// Horizontally: Leading is left; vertically: Leading is top.
enum class TTextAlign : std::uint8_t { Center = 0, Leading = 1, Trailing = 2 };

enum TFontStyle : std::uint8_t {
  fsBold = 1 << 0,
  fsItalic = 1 << 1,
  fsUnderline = 1 << 2,
  fsStrikeOut = 1 << 3,
};

struct TCustomFont {
  std::string Family;
  std::int32_t Size = 0;   // logical units
  std::uint8_t Style = 0;  // TFontStyle bits
  friend bool operator==(const TCustomFont&, const TCustomFont&) = default;
};

struct TRectF {
  double Left = 0, Top = 0, Right = 0, Bottom = 0;
  double Width() const { return Right - Left; }
  double Height() const { return Bottom - Top; }
  friend bool operator==(const TRectF&, const TRectF&) = default;
};

struct TRect {
  std::int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  std::int32_t Width() const { return Right - Left; }
  std::int32_t Height() const { return Bottom - Top; }
  friend bool operator==(const TRect&, const TRect&) = default;
};

// Text passed to a canvas is UTF-8; a canvas repairs invalid sequences itself. "\r" (like "\n")
// breaks a line.
class TCanvas {
 public:
  virtual ~TCanvas() = default;

  virtual std::int32_t PixelWidth() const = 0;
  virtual std::int32_t PixelHeight() const = 0;
  virtual double Scale() const = 0;

  // Fills the whole canvas; the documents clear to white once, before any row.
  virtual void Clear(TAlphaColor color) = 0;
  virtual void BeginScene() = 0;
  virtual void EndScene() = 0;

  virtual void SetFont(const TCustomFont& font) = 0;
  // Height of one line of `text` in the current font.
  virtual double TextHeight(std::string_view text) = 0;
  // Lays `text` out in `rect` and replaces `rect` by the bounding rectangle of the laid-out
  // lines, placed by the two alignments (with vertical Leading the top stays). Widths are kept
  // exact, so filling the same text into the result lays it out the same way.
  virtual void MeasureText(TRectF& rect, std::string_view text, bool word_wrap, TTextAlign horz,
                           TTextAlign vert) = 0;
  virtual void FillText(const TRectF& rect, std::string_view text, bool word_wrap, TTextAlign horz,
                        TTextAlign vert, TAlphaColor color) = 0;
  // Outline of `rect` one unit thick.
  virtual void DrawRect(const TRectF& rect, TAlphaColor color) = 0;
  // All rectangles filled as one shape: edges shared by neighbours leave no seam, whatever the
  // scale (the QR code's modules depend on it).
  virtual void FillRects(std::span<const TRectF> rects, TAlphaColor color) = 0;
};

}  // namespace korvane
