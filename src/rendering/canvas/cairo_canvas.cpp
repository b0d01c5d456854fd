#include "rendering/canvas/cairo_canvas.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>
#include <vector>

#include "foundation/core/result_codes.h"
#include "rendering/canvas/png_writer.h"

namespace korvane {

namespace {

void SetSource(cairo_t* cr, TAlphaColor c) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                        (c & 0xFF) / 255.0, ((c >> 24) & 0xFF) / 255.0);
}

int ToPango(double units) {
  return static_cast<int>(std::llround(units * PANGO_SCALE));
}

double FromPango(int value) {
  return static_cast<double>(value) / PANGO_SCALE;
}

// Left (or top) of an extent of `size` placed in [start, start + room).
double Align(double start, double room, double size, TTextAlign align) {
  switch (align) {
    case TTextAlign::Center:
      return start + (room - size) / 2;
    case TTextAlign::Trailing:
      return start + room - size;
    case TTextAlign::Leading:
      break;
  }
  return start;
}

// Byte ranges of `text` a line may not break inside:
//  - its numbers (a run of digits with its decimal point or comma, a leading minus, and a tenge or
//    percent sign after it, spaces between them included), widened to the letters written
//    together with it: "150.00 ₸" never becomes "150.0" over "0 ₸", and a serial number keeps
//    its letters ("TLMS1000000001000", not "TLMS" over "1000000001000");
//  - a mark that closes a word, with the character before it: a date keeps its comma
//    ("01.05.2024," over "13:45:10", not "01.05.2024" over ", 13:45:10"), and a word too long for
//    its line is broken between letters, never as "Абая" over ", 150".
std::vector<std::pair<int, int>> KeptTogether(std::string_view text) {
  constexpr std::string_view kTenge = "\u20B8", kNoBreakSpace = "\u00A0";
  const auto digit = [&](std::size_t i) {
    return i < text.size() && text[i] >= '0' && text[i] <= '9';
  };
  std::vector<std::pair<int, int>> runs;
  for (std::size_t i = 0; i < text.size();) {
    if (!digit(i) && !(text[i] == '-' && digit(i + 1))) {
      ++i;
      continue;
    }
    const std::size_t start = i++;
    while (i < text.size() && (digit(i) || ((text[i] == '.' || text[i] == ',') && digit(i + 1))))
      ++i;
    std::size_t end = i;
    // A sign after the number, spaces between.
    std::size_t j = i;
    while (true) {
      if (j < text.size() && text[j] == ' ') {
        ++j;
      } else if (text.substr(j).starts_with(kNoBreakSpace)) {
        j += kNoBreakSpace.size();
      } else {
        break;
      }
    }
    if (text.substr(j).starts_with(kTenge))
      end = j + kTenge.size();
    else if (j < text.size() && text[j] == '%')
      end = j + 1;
    // The letters and digits the number is written together with (bytes of multi-byte characters
    // count as letters); punctuation within a word stays a place to break at.
    const auto letter = [&](std::size_t at) {
      const auto c = static_cast<unsigned char>(text[at]);
      return c >= 0x80 || std::isalnum(c) != 0;
    };
    std::size_t from = start;
    while (from > 0 && letter(from - 1)) --from;
    while (end < text.size() && letter(end)) ++end;
    runs.emplace_back(static_cast<int>(from), static_cast<int>(end));
    i = end;
  }
  const auto ends_word = [&](std::size_t at) {
    return at >= text.size() || static_cast<unsigned char>(text[at]) <= 0x20;
  };
  for (std::size_t i = 1; i < text.size(); ++i) {
    for (std::string_view mark : {",", ".", ";", ":", "!", "?", ")", "\u00BB", "%"}) {
      if (!text.substr(i).starts_with(mark) || !ends_word(i + mark.size())) continue;
      std::size_t before = i - 1;  // the first byte of the character before the mark
      while (before > 0 && (static_cast<unsigned char>(text[before]) & 0xC0) == 0x80) --before;
      if (static_cast<unsigned char>(text[before]) > 0x20)
        runs.emplace_back(static_cast<int>(before), static_cast<int>(i + mark.size()));
      break;
    }
  }
  return runs;
}

[[noreturn]] void FailCairo(const char* what, cairo_status_t status) {
  throw CreateResultError(rc::operation_failed,
                          std::string(what) + ": " + cairo_status_to_string(status));
}

}  // namespace

TCairoCanvas::TCairoCanvas(TTextEngine& engine, std::int32_t width, std::int32_t height,
                           double scale)
    : fonts_(engine.Acquire()), width_(width), height_(height), scale_(scale) {
  surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (const cairo_status_t s = cairo_surface_status(surface_); s != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface_);
    FailCairo("working bitmap", s);
  }
  cr_ = cairo_create(surface_);
  cairo_scale(cr_, scale, scale);
  cairo_set_line_width(cr_, 1);

  context_ = pango_font_map_create_context(fonts_.FontMap());
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(context_, options);
  cairo_font_options_destroy(options);
  pango_context_set_round_glyph_positions(context_, FALSE);
  pango_cairo_update_context(cr_, context_);

  font_desc_ = pango_font_description_new();
  layout_ = NewLayout();
  SetFont({"Ubuntu Mono", 18, 0});
}

TCairoCanvas::~TCairoCanvas() {
  ForgetMeasured();
  if (attrs_) pango_attr_list_unref(attrs_);
  pango_font_description_free(font_desc_);
  g_object_unref(layout_);
  g_object_unref(context_);
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

PangoLayout* TCairoCanvas::NewLayout() const {
  PangoLayout* layout = pango_layout_new(context_);
  pango_layout_set_auto_dir(layout, FALSE);
  pango_layout_set_font_description(layout, font_desc_);
  if (attrs_) pango_layout_set_attributes(layout, attrs_);
  return layout;
}

void TCairoCanvas::ForgetMeasured() {
  for (TMeasured& m : measured_) g_object_unref(m.layout);
  measured_.clear();
}

void TCairoCanvas::SetFont(const TCustomFont& font) {
  if (font == font_) return;
  font_ = font;
  pango_font_description_set_family(font_desc_, font.Family.c_str());
  pango_font_description_set_absolute_size(font_desc_, std::max(1, font.Size) * PANGO_SCALE);
  pango_font_description_set_weight(font_desc_,
                                    font.Style & fsBold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(font_desc_,
                                   font.Style & fsItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_layout_set_font_description(layout_, font_desc_);

  if (attrs_) pango_attr_list_unref(attrs_);
  attrs_ = pango_attr_list_new();
  pango_attr_list_insert(attrs_, pango_attr_insert_hyphens_new(FALSE));
  if (font.Style & fsUnderline)
    pango_attr_list_insert(attrs_, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
  if (font.Style & fsStrikeOut) pango_attr_list_insert(attrs_, pango_attr_strikethrough_new(TRUE));
  pango_layout_set_attributes(layout_, attrs_);
}

TCairoCanvas::TExtents TCairoCanvas::Layout(PangoLayout* layout, std::string_view text,
                                            bool word_wrap, double width, TTextAlign horz) const {
  // Pango takes valid UTF-8 only; broken sequences become U+FFFD.
  const gchar* end = nullptr;
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &end)) {
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  } else {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    pango_layout_set_text(layout, valid, -1);
    g_free(valid);
  }
  PangoAttrList* attrs = attrs_ ? pango_attr_list_copy(attrs_) : pango_attr_list_new();
  if (word_wrap)
    for (const auto& [from, to] : KeptTogether(pango_layout_get_text(layout))) {
      PangoAttribute* keep = pango_attr_allow_breaks_new(FALSE);
      keep->start_index = static_cast<guint>(from);
      keep->end_index = static_cast<guint>(to);
      pango_attr_list_insert(attrs, keep);
    }
  pango_layout_set_attributes(layout, attrs);
  if (word_wrap) {
    pango_layout_set_width(layout, std::max(0, ToPango(width)));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout, horz == TTextAlign::Center     ? PANGO_ALIGN_CENTER
                                       : horz == TTextAlign::Trailing ? PANGO_ALIGN_RIGHT
                                                                      : PANGO_ALIGN_LEFT);
  } else {
    // Unwrapped lines are placed by the caller; Pango aligns only within a wrapping width.
    pango_layout_set_width(layout, -1);
    pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
  }
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  // A number wider than the line is not split: the text is made smaller until its lines fit. A
  // rectangle without width (a cell its margins fill) has room for next to nothing, not for the
  // whole text painted over the next cell.
  const int room = std::max(1, ToPango(width));
  double factor = 1;
  for (int i = 0; word_wrap && logical.width > room && i < 4; ++i) {
    factor *= 0.98 * room / logical.width;
    PangoAttrList* smaller = pango_attr_list_copy(attrs);
    pango_attr_list_insert(smaller, pango_attr_scale_new(factor));
    pango_layout_set_attributes(layout, smaller);
    pango_attr_list_unref(smaller);
    pango_layout_get_extents(layout, nullptr, &logical);
  }
  pango_attr_list_unref(attrs);
  return {FromPango(logical.x), FromPango(logical.y), FromPango(logical.width),
          FromPango(logical.height)};
}

double TCairoCanvas::TextHeight(std::string_view text) {
  for (const THeight& h : heights_)
    if (h.font == font_ && h.text == text) return h.height;
  const double height = Layout(layout_, text, false, 0, TTextAlign::Leading).height;
  heights_.push_back({font_, std::string(text), height});
  return height;
}

void TCairoCanvas::MeasureText(TRectF& rect, std::string_view text, bool word_wrap, TTextAlign horz,
                               TTextAlign vert) {
  if (text.empty()) {
    // No lines: an empty rectangle where the text would start.
    const double x = Align(rect.Left, rect.Width(), 0, horz);
    const double y = Align(rect.Top, rect.Height(), 0, vert);
    rect = {x, y, x, y};
    return;
  }
  PangoLayout* layout = NewLayout();
  const TExtents e = Layout(layout, text, word_wrap, rect.Width(), horz);
  const double x = word_wrap ? rect.Left + e.x : Align(rect.Left, rect.Width(), e.width, horz);
  const double y = Align(rect.Top, rect.Height(), e.height, vert);
  rect = {x, y, x + e.width, y + e.height};
  if (measured_.size() >= kMaxMeasured) {
    g_object_unref(measured_.front().layout);
    measured_.erase(measured_.begin());
  }
  measured_.push_back({layout, font_, std::string(text), word_wrap, horz, e, rect.Left, e.width});
}

void TCairoCanvas::FillText(const TRectF& rect, std::string_view text, bool word_wrap,
                            TTextAlign horz, TTextAlign vert, TAlphaColor color) {
  if (text.empty() || (color >> 24) == 0) return;
  // The layout made when this text was measured into this rectangle is painted as it stands, its
  // lines placed where they were measured; any other text is laid out here.
  PangoLayout* layout = layout_;
  TExtents e;
  double x = 0;
  const auto same = [&](const TMeasured& m) {
    return m.left == rect.Left && m.width == rect.Width() && m.word_wrap == word_wrap &&
           m.horz == horz && m.font == font_ && m.text == text;
  };
  if (const auto it = std::find_if(measured_.begin(), measured_.end(), same);
      it != measured_.end()) {
    layout = it->layout;
    e = it->extents;
    x = rect.Left - e.x;
  } else {
    e = Layout(layout_, text, word_wrap, rect.Width(), horz);
    x = word_wrap ? rect.Left : Align(rect.Left, rect.Width(), e.width, horz) - e.x;
  }
  // A text taller than its rectangle (a row holds twenty lines at most) keeps the whole lines
  // that fit, the last ending in an ellipsis, so it never covers the rows below.
  PangoLayout* cut = nullptr;
  if (e.height > rect.Height() && rect.Height() > 0) {
    cut = pango_layout_copy(layout);
    pango_layout_set_height(cut, ToPango(rect.Height()));
    pango_layout_set_ellipsize(cut, PANGO_ELLIPSIZE_END);
    PangoRectangle logical;
    pango_layout_get_extents(cut, nullptr, &logical);
    e.y = FromPango(logical.y);
    e.height = FromPango(logical.height);
    layout = cut;
  }
  const double y = Align(rect.Top, rect.Height(), e.height, vert) - e.y;
  // Painted within the rectangle's rows; across, the text keeps to its cell by its wrapping (a
  // number shrinks rather than runs over).
  cairo_save(cr_);
  cairo_rectangle(cr_, 0, rect.Top, width_ / scale_, rect.Height());
  cairo_clip(cr_);
  SetSource(cr_, color);
  cairo_move_to(cr_, x, y);
  pango_cairo_show_layout(cr_, layout);
  cairo_restore(cr_);
  if (cut) g_object_unref(cut);
}

TCairoCanvas::TLines TCairoCanvas::Lines(std::string_view text, bool word_wrap, double width,
                                         TTextAlign horz) {
  PangoLayout* layout = NewLayout();
  TLines out;
  out.width = Layout(layout, text, word_wrap, width, horz).width;
  const char* all = pango_layout_get_text(layout);
  for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next) {
    const auto* line = static_cast<const PangoLayoutLine*>(l->data);
    out.lines.push_back(
        {std::string(all + line->start_index, static_cast<std::size_t>(line->length)),
         line->is_paragraph_start != 0});
  }
  g_object_unref(layout);
  return out;
}

void TCairoCanvas::DrawRect(const TRectF& rect, TAlphaColor color) {
  if ((color >> 24) == 0) return;  // a transparent outline changes no pixel
  SetSource(cr_, color);
  cairo_rectangle(cr_, rect.Left, rect.Top, rect.Width(), rect.Height());
  cairo_stroke(cr_);
}

void TCairoCanvas::FillRects(std::span<const TRectF> rects, TAlphaColor color) {
  cairo_new_path(cr_);
  for (const TRectF& r : rects) cairo_rectangle(cr_, r.Left, r.Top, r.Width(), r.Height());
  SetSource(cr_, color);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  cairo_fill(cr_);
}

std::string TCairoCanvas::EncodePNG(std::int32_t height) const {
  height = std::clamp(height, 1, height_);
  cairo_surface_flush(surface_);
  const bool opaque = (background_ >> 24) == 0xFF;
  cairo_surface_t* out =
      cairo_image_surface_create(opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32, width_, height);
  if (const cairo_status_t s = cairo_surface_status(out); s != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(out);
    throw CreateResultError(rc::save_error, std::string("image: ") + cairo_status_to_string(s));
  }
  cairo_t* cr = cairo_create(out);
  SetSource(cr, background_);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_surface(cr, surface_, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);

  std::string png;
  try {
    cairo_surface_flush(out);
    WritePNG(out, [&](const unsigned char* data, std::size_t length) {
      png.append(reinterpret_cast<const char*>(data), length);
      return true;
    });
  } catch (...) {
    cairo_surface_destroy(out);
    throw;
  }
  cairo_surface_destroy(out);
  return png;
}

}  // namespace korvane
