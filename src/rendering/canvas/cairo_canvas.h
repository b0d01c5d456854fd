// The canvas that makes the images: a Cairo image surface with Pango text on the engine's own
// fonts. Text is laid out with absolute font sizes, unhinted metrics and unrounded glyph
// positions, so widths are the same at every scale and a text filled into the rectangle it was
// measured in breaks its lines the same way; glyphs get grey antialiasing and words are never
// hyphenated.
//
// One canvas is one drawing on one thread; it holds its own surface, context and layout.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rendering/canvas/canvas.h"
#include "rendering/canvas/text_engine.h"

struct _cairo;
struct _cairo_surface;
struct _PangoContext;
struct _PangoLayout;
struct _PangoFontDescription;
struct _PangoAttrList;

namespace korvane {

class TCairoCanvas final : public TCanvas {
 public:
  // A transparent surface of width x height pixels (1 to 8192 each) at `scale` pixels per unit.
  // Cairo leaves untouched pixel memory alone, so a tall surface costs only what is drawn.
  TCairoCanvas(TTextEngine& engine, std::int32_t width, std::int32_t height, double scale);
  ~TCairoCanvas() override;
  TCairoCanvas(const TCairoCanvas&) = delete;
  TCairoCanvas& operator=(const TCairoCanvas&) = delete;

  std::int32_t PixelWidth() const override { return width_; }
  std::int32_t PixelHeight() const override { return height_; }
  double Scale() const override { return scale_; }

  // Remembered and laid under the drawing once, when the image is encoded: compositing once
  // costs less than clearing the whole tall surface.
  void Clear(TAlphaColor color) override { background_ = color; }
  void BeginScene() override {}
  // The layouts kept from measuring are painted by the scene's FillText and dropped at its end.
  void EndScene() override { ForgetMeasured(); }

  void SetFont(const TCustomFont& font) override;
  double TextHeight(std::string_view text) override;
  void MeasureText(TRectF& rect, std::string_view text, bool word_wrap, TTextAlign horz,
                   TTextAlign vert) override;
  void FillText(const TRectF& rect, std::string_view text, bool word_wrap, TTextAlign horz,
                TTextAlign vert, TAlphaColor color) override;
  void DrawRect(const TRectF& rect, TAlphaColor color) override;
  void FillRects(std::span<const TRectF> rects, TAlphaColor color) override;

  // The lines `text` is laid out in at `width` units in the current font, as MeasureText and
  // FillText break them, and the widest line's width: what the tests of line breaking read.
  struct TLine {
    std::string text;
    bool starts_paragraph;  // the first line, or the first after a line break in the text
  };
  struct TLines {
    std::vector<TLine> lines;
    double width = 0;
  };
  TLines Lines(std::string_view text, bool word_wrap, double width, TTextAlign horz);

  // The top `height` pixel rows (1 to PixelHeight) on the clear colour, as PNG bytes. A failure to
  // make or write the image fails with code 22 (save_error).
  std::string EncodePNG(std::int32_t height) const;

 private:
  struct TExtents {
    double x = 0, y = 0, width = 0, height = 0;
  };
  // Puts the text into `layout` for the given width and returns its logical extents. A wrapped
  // text breaks neither inside a number (with the letters written together with it) nor before a
  // mark closing a word; a number wider than the line shrinks the text to fit.
  TExtents Layout(_PangoLayout* layout, std::string_view text, bool word_wrap, double width,
                  TTextAlign horz) const;
  _PangoLayout* NewLayout() const;  // in the current font
  void ForgetMeasured();

  TTextEngine::TLease fonts_;
  std::int32_t width_;
  std::int32_t height_;
  double scale_;
  TAlphaColor background_ = kColorNull;
  _cairo_surface* surface_ = nullptr;
  _cairo* cr_ = nullptr;
  _PangoContext* context_ = nullptr;
  _PangoLayout* layout_ = nullptr;
  _PangoFontDescription* font_desc_ = nullptr;
  _PangoAttrList* attrs_ = nullptr;  // no hyphens; underline and strike-out by the style
  TCustomFont font_;
  // A row measures its cells, then paints them: each measured layout is kept for the painting.
  struct TMeasured {
    _PangoLayout* layout;
    TCustomFont font;
    std::string text;
    bool word_wrap;
    TTextAlign horz;
    TExtents extents;
    double left, width;  // the rectangle the text was measured to
  };
  static constexpr std::size_t kMaxMeasured = 16;
  std::vector<TMeasured> measured_;
  struct THeight {
    TCustomFont font;
    std::string text;
    double height;
  };
  std::vector<THeight> heights_;  // TextHeight is asked for "W" in each font of every row
};

}  // namespace korvane
