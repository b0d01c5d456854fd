// A canvas for the layout tests: every character advances 9 units and every line is 18 high,
// whatever the font, so row heights, wrapping and positions can be worked out by hand. It
// records every call, and for each filled text also where the text was placed.
#pragma once

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "rendering/canvas/canvas.h"

namespace korvane {
inline void PrintTo(const TRectF& r, std::ostream* os) {
  *os << "(" << r.Left << ", " << r.Top << ", " << r.Right << ", " << r.Bottom << ")";
}
inline void PrintTo(const TRect& r, std::ostream* os) {
  *os << "(" << r.Left << ", " << r.Top << ", " << r.Right << ", " << r.Bottom << ")";
}
}  // namespace korvane

namespace korvane::render_test {

inline constexpr double kAdvance = 9;
inline constexpr double kLine = 18;

// Code points of UTF-8 text.
inline std::size_t Chars(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Bytes of the first code point of `s`.
inline std::size_t FirstChar(std::string_view s) {
  std::size_t n = 1;
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return n;
}

// Lines of `text`: broken at "\r", "\n" and "\r\n"; with word wrap also greedily at spaces to
// fit `width`, and a word wider than that broken between characters.
inline std::vector<std::string> WrapLines(std::string_view text, bool word_wrap, double width) {
  std::vector<std::string> paragraphs(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      paragraphs.emplace_back();
    } else {
      paragraphs.back() += text[i];
    }
  }
  if (!word_wrap) return paragraphs;
  const auto fits = [&](std::string_view s) { return Chars(s) * kAdvance <= width; };
  std::vector<std::string> lines;
  for (const std::string& p : paragraphs) {
    std::string line;
    std::size_t start = 0;
    while (start < p.size()) {
      std::size_t end = std::min(p.find(' ', start), p.size());
      std::string word = p.substr(start, end - start);
      start = end + 1;
      if (word.empty()) continue;
      const std::string candidate = line.empty() ? word : line + " " + word;
      if (fits(candidate)) {
        line = candidate;
        continue;
      }
      if (!line.empty()) lines.push_back(line);
      while (!fits(word) && Chars(word) > 1) {
        std::size_t cut = FirstChar(word);
        while (cut < word.size() && fits(std::string_view(word).substr(
                                        0, cut + FirstChar(std::string_view(word).substr(cut)))))
          cut += FirstChar(std::string_view(word).substr(cut));
        lines.push_back(word.substr(0, cut));
        word.erase(0, cut);
      }
      line = word;
    }
    lines.push_back(line);
  }
  return lines;
}

inline double Align(double start, double room, double size, TTextAlign a) {
  if (a == TTextAlign::Center) return start + (room - size) / 2;
  if (a == TTextAlign::Trailing) return start + room - size;
  return start;
}

struct TCall {
  enum Kind { kClear, kBegin, kEnd, kFont, kHeight, kMeasure, kFill, kRect, kFillRects } kind;
  TRectF rect = {};    // kMeasure: the rectangle given; kFill and kRect: the rectangle
  TRectF placed = {};  // kMeasure: the result; kFill: where the text's lines stand
  std::string text = {};
  TCustomFont font = {};  // the font in force
  bool word_wrap = false;
  TTextAlign horz = TTextAlign::Leading, vert = TTextAlign::Leading;
  TAlphaColor color = 0;
  std::vector<TRectF> rects = {};  // kFillRects
  std::size_t lines = 0;           // kMeasure and kFill
};

class TRecordingCanvas : public TCanvas {
 public:
  // `line` other than 18 lets a test reach the rounding of row heights.
  TRecordingCanvas(std::int32_t width, std::int32_t height, double scale, double line = kLine)
      : width_(width), height_(height), scale_(scale), line_(line) {}

  std::int32_t PixelWidth() const override { return width_; }
  std::int32_t PixelHeight() const override { return height_; }
  double Scale() const override { return scale_; }

  void Clear(TAlphaColor color) override { Add({.kind = TCall::kClear, .color = color}); }
  void BeginScene() override { Add({.kind = TCall::kBegin}); }
  void EndScene() override { Add({.kind = TCall::kEnd}); }
  void SetFont(const TCustomFont& font) override {
    font_ = font;
    Add({.kind = TCall::kFont});
  }
  double TextHeight(std::string_view text) override {
    Add({.kind = TCall::kHeight, .text = std::string(text)});
    return line_;
  }
  void MeasureText(TRectF& rect, std::string_view text, bool word_wrap, TTextAlign horz,
                   TTextAlign vert) override {
    TCall c{.kind = TCall::kMeasure,
            .rect = rect,
            .text = std::string(text),
            .word_wrap = word_wrap,
            .horz = horz,
            .vert = vert};
    c.placed = Place(rect, text, word_wrap, horz, vert, c.lines);
    rect = c.placed;
    Add(std::move(c));
  }
  void FillText(const TRectF& rect, std::string_view text, bool word_wrap, TTextAlign horz,
                TTextAlign vert, TAlphaColor color) override {
    TCall c{.kind = TCall::kFill,
            .rect = rect,
            .text = std::string(text),
            .word_wrap = word_wrap,
            .horz = horz,
            .vert = vert,
            .color = color};
    c.placed = Place(rect, text, word_wrap, horz, vert, c.lines);
    Add(std::move(c));
  }
  void DrawRect(const TRectF& rect, TAlphaColor color) override {
    Add({.kind = TCall::kRect, .rect = rect, .color = color});
  }
  void FillRects(std::span<const TRectF> rects, TAlphaColor color) override {
    Add({.kind = TCall::kFillRects,
         .color = color,
         .rects = std::vector<TRectF>(rects.begin(), rects.end())});
  }

  std::vector<TCall> calls;

  std::vector<TCall> Of(TCall::Kind kind) const {
    std::vector<TCall> out;
    for (const TCall& c : calls)
      if (c.kind == kind) out.push_back(c);
    return out;
  }

 private:
  void Add(TCall c) {
    c.font = font_;
    calls.push_back(std::move(c));
  }
  // An empty text has no lines and no size.
  TRectF Place(const TRectF& r, std::string_view text, bool word_wrap, TTextAlign horz,
               TTextAlign vert, std::size_t& line_count) {
    double w = 0, h = 0;
    line_count = 0;
    if (!text.empty()) {
      const auto lines = WrapLines(text, word_wrap, r.Width());
      for (const auto& l : lines) w = std::max(w, Chars(l) * kAdvance);
      line_count = lines.size();
      h = static_cast<double>(lines.size()) * line_;
    }
    const double x = Align(r.Left, r.Width(), w, horz);
    const double y = Align(r.Top, r.Height(), h, vert);
    return {x, y, x + w, y + h};
  }

  std::int32_t width_, height_;
  double scale_;
  double line_;
  TCustomFont font_;
};

// The cells of one drawn row as the layout tests read them.
struct TCellSeen {
  TRectF outline;
  std::string text;
  TTextAlign horz, vert;
  TCustomFont font;
  TAlphaColor color;
  bool word_wrap;
};

struct TRowSeen {
  std::vector<TCellSeen> cells;  // empty for the QR code's scene
  std::vector<TRectF> modules;
  double Top() const { return cells.empty() ? 0 : cells[0].outline.Top; }
  double Height() const { return cells.empty() ? 0 : cells[0].outline.Height(); }
  const std::string& Text(std::size_t i = 0) const { return cells.at(i).text; }
};

// What a layout drew, one entry per drawing scene: a row's cells (outline and filled text) or the
// QR code.
inline std::vector<TRowSeen> Scenes(const TRecordingCanvas& canvas) {
  std::vector<TRowSeen> rows;
  for (const TCall& c : canvas.calls) {
    switch (c.kind) {
      case TCall::kBegin:
        rows.emplace_back();
        break;
      case TCall::kRect:
        rows.back().cells.push_back(
            {c.rect, "", TTextAlign::Leading, TTextAlign::Leading, {}, 0, false});
        break;
      case TCall::kFill: {
        TCellSeen& cell = rows.back().cells.back();
        cell.text = c.text;
        cell.horz = c.horz;
        cell.vert = c.vert;
        cell.font = c.font;
        cell.color = c.color;
        cell.word_wrap = c.word_wrap;
        break;
      }
      case TCall::kFillRects:
        rows.back().modules = c.rects;
        break;
      default:
        break;
    }
  }
  return rows;
}

}  // namespace korvane::render_test
