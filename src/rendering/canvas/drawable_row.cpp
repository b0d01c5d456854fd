#include "rendering/canvas/drawable_row.h"

#include <algorithm>
#include <cmath>

namespace korvane {

void TCustomTextSettings::Init() {
  HorzAlign = TTextAlign::Leading;
  VertAlign = TTextAlign::Leading;
  FontColor = kColorBlack;
  WordWrap = true;
  Font.Style = 0;
  Font.Size = 18;
  Font.Family = "Ubuntu Mono";
}

PDrawableField TDrawableRow::AddField() {
  TDrawableField& f = Fields.emplace_back();
  f.TextSettings.Init();
  f.Margins = {2, 2, 2, 2};
  f.BrushColor = FBrushColor;
  f.StrokeColor = FStrokeColor;
  return &f;
}

PDrawableField TDrawableRow::AddField(const TDrawableField& source) {
  return &Fields.emplace_back(source);
}

TRect TDrawableRow::Draw(TCanvas& canvas, const TRectF& bounds) {
  // Pass 1: no row is taller than twenty lines of its largest font.
  double cap = 0;
  for (const TDrawableField& f : Fields) {
    canvas.SetFont(f.TextSettings.Font);
    const double h = canvas.TextHeight("W");
    cap = std::max(cap, RoundHalfEven(h * 20 + f.Margins.Top + f.Margins.Bottom));
  }

  // Pass 2: measure. A cell's text rectangle gets the height the row has reached after it.
  TRect result{static_cast<std::int32_t>(std::trunc(bounds.Left)),
               static_cast<std::int32_t>(std::trunc(bounds.Top)),
               static_cast<std::int32_t>(std::trunc(bounds.Right)),
               static_cast<std::int32_t>(std::trunc(bounds.Top))};
  double height = 0;
  double x = 0;
  for (TDrawableField& f : Fields) {
    const std::string_view text = TrimText(f.Text);
    canvas.SetFont(f.TextSettings.Font);
    // The right edge takes off the left margin too: the text area of a default cell runs from 2
    // to Width - 4.
    TRectF r{std::trunc(x + bounds.Left + f.Margins.Left), std::trunc(bounds.Top + f.Margins.Top),
             std::trunc(x + bounds.Left + f.Width - f.Margins.Right - f.Margins.Left),
             std::trunc(bounds.Top + cap)};
    canvas.MeasureText(r, text, f.TextSettings.WordWrap, f.TextSettings.HorzAlign,
                       TTextAlign::Leading);
    const double m = RoundHalfEven(r.Height() + f.Margins.Bottom + f.Margins.Top);
    height = std::min(cap, std::max(height, m));
    result.Bottom = result.Top + static_cast<std::int32_t>(height);
    r.Bottom = r.Top + height;
    f.TextRect = r;
    x += f.Width;
  }

  // Pass 3: paint.
  canvas.BeginScene();
  x = 0;
  for (const TDrawableField& f : Fields) {
    const std::string_view text = TrimText(f.Text);
    canvas.DrawRect({x + bounds.Left, bounds.Top, x + bounds.Left + f.Width, bounds.Top + height},
                    f.StrokeColor);
    canvas.SetFont(f.TextSettings.Font);
    canvas.FillText(f.TextRect, text, f.TextSettings.WordWrap, f.TextSettings.HorzAlign,
                    f.TextSettings.VertAlign, f.TextSettings.FontColor);
    x += f.Width;
  }
  canvas.EndScene();
  return result;
}

std::int32_t GetWidth(const TCanvas& canvas, std::uint8_t percent) {
  const std::int64_t product = static_cast<std::int64_t>(percent) * canvas.PixelWidth();
  return static_cast<std::int32_t>(
      std::trunc(static_cast<double>(product) / canvas.Scale() / 100.0));
}

double RoundHalfEven(double value) {
  // Independent of the floating-point rounding mode.
  if (std::fabs(value - std::trunc(value)) == 0.5) return 2.0 * std::round(value / 2.0);
  return std::round(value);
}

std::string_view TrimText(std::string_view text) {
  // Bytes of multi-byte UTF-8 sequences are all 0x80 or above, so trimming bytes is exact.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  return text;
}

}  // namespace korvane
