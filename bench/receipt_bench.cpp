// Receipt images against a bare Cairo program in the same run.
//
// receipt_png_384: DrawTicket of a 3-item sale at 384 px, end to end into PNG bytes, versus a
// bare program that draws the same text lines (one Pango layout each, at the positions the
// receipt gave them) and the same QR code (encoded, its modules filled as one path) on a white
// surface of the final size and writes the PNG with the same encoder. Rounds alternate between the
// two; medians are compared.
//
// zreport_png_384: DrawZXReport of an X report of a shift with 10 sections at 384 px, versus the
// same bare program drawing the same lines (a report has no QR code).
//
// receipt_png_120_items: the time each further item adds, between 30 and 120 items, against the
// time each item adds between 3 and 30: growth is linear when the two are alike.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "rendering/canvas/cairo_canvas.h"
#include "rendering/canvas/document_image.h"
#include "rendering/canvas/png_writer.h"
#include "rendering/canvas/qr_code.h"
#include "rendering/canvas/text_engine.h"
#include "rendering/documents/receipt.h"
#include "rendering/documents/report_image.h"
#include "rendering/testing/receipt_tickets.h"
#include "rendering/testing/report_sample.h"

namespace {

using namespace korvane;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 60;
constexpr int kGrowthRounds = 9;

// The sale of the receipt tests with `items` commodities of its own.
proto::message::TRequest Sale(int items) {
  proto::message::TRequest r = render_test::SaleRequest();
  auto& t = *r.mutable_ticket();
  t.clear_items();
  for (int i = 0; i < items; ++i)
    render_test::AddCommodity(t, "Товар № " + std::to_string(i + 1) + " / Тауар", 1500,
                              i % 2 ? "796" : "116", 100 + i, 0, 150 + i, 0);
  return r;
}

TReceiptContext Context() {
  return render_test::SaleContext();
}

// What the receipt painted: its text lines with their places and fonts, and the QR modules.
struct TPainted {
  struct TText {
    TRectF rect;
    std::string text;
    TCustomFont font;
    bool wrap;
    TTextAlign horz, vert;
    TAlphaColor color;
  };
  std::vector<TText> texts;
  std::vector<TRectF> modules;
  std::int32_t height = 0;
};

// Passes every call on to the real canvas and keeps what was painted.
class TTap final : public TCanvas {
 public:
  explicit TTap(TCanvas& inner) : inner_(inner) {}
  std::int32_t PixelWidth() const override { return inner_.PixelWidth(); }
  std::int32_t PixelHeight() const override { return inner_.PixelHeight(); }
  double Scale() const override { return inner_.Scale(); }
  void Clear(TAlphaColor c) override { inner_.Clear(c); }
  void BeginScene() override { inner_.BeginScene(); }
  void EndScene() override { inner_.EndScene(); }
  void SetFont(const TCustomFont& f) override {
    font_ = f;
    inner_.SetFont(f);
  }
  double TextHeight(std::string_view t) override { return inner_.TextHeight(t); }
  void MeasureText(TRectF& r, std::string_view t, bool w, TTextAlign h, TTextAlign v) override {
    inner_.MeasureText(r, t, w, h, v);
  }
  void FillText(const TRectF& r, std::string_view t, bool w, TTextAlign h, TTextAlign v,
                TAlphaColor c) override {
    if (!t.empty()) painted.texts.push_back({r, std::string(t), font_, w, h, v, c});
    inner_.FillText(r, t, w, h, v, c);
  }
  void DrawRect(const TRectF& r, TAlphaColor c) override { inner_.DrawRect(r, c); }
  void FillRects(std::span<const TRectF> rects, TAlphaColor c) override {
    painted.modules.assign(rects.begin(), rects.end());
    inner_.FillRects(rects, c);
  }
  TPainted painted;

 private:
  TCanvas& inner_;
  TCustomFont font_;
};

TPainted Paint(const proto::message::TRequest& request) {
  TDocumentImage image(384, 1);
  TTap tap(image.Canvas());
  const double y = LayoutTicket(tap, request, Context());
  tap.painted.height = static_cast<std::int32_t>(y);
  return tap.painted;
}

// The X report of the report tests with ten sections of a sale and a refund each.
proto::report::TZXReport TenSections() {
  proto::report::TZXReport r = render_test::XReport();
  r.clear_sections();
  for (int i = 0; i < 10; ++i) {
    auto& s = *r.add_sections();
    s.set_section_code(std::to_string(i + 1));
    render_test::AddOperation(*s.mutable_operations(), proto::common::OPERATION_SELL, 3 + i,
                              1000 + i);
    render_test::AddOperation(*s.mutable_operations(), proto::common::OPERATION_SELL_RETURN, 1,
                              10 + i);
  }
  return r;
}

TPainted PaintReport(const proto::report::TZXReport& report) {
  TDocumentImage image(384, 1);
  TTap tap(image.Canvas());
  const double y =
      LayoutZXReport(tap, report, proto::report::REPORT_X, render_test::XReportContext());
  tap.painted.height = static_cast<std::int32_t>(y);
  return tap.painted;
}

// The floor: the same lines and modules drawn straight with Cairo and Pango, one layout per
// line, on a white surface of the final size, written as PNG.
std::string BarePng(const TPainted& p, const std::string& qr_text, PangoFontMap* fonts) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 384, p.height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  PangoContext* context = pango_font_map_create_context(fonts);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  pango_cairo_update_context(cr, context);
  for (const TPainted::TText& t : p.texts) {
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, t.font.Family.c_str());
    pango_font_description_set_absolute_size(desc, t.font.Size * PANGO_SCALE);
    if (t.font.Style & fsBold) pango_font_description_set_weight(desc, PANGO_WEIGHT_BOLD);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    if (t.wrap) pango_layout_set_width(layout, static_cast<int>(t.rect.Width() * PANGO_SCALE));
    pango_layout_set_text(layout, t.text.data(), static_cast<int>(t.text.size()));
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, t.rect.Left, t.rect.Top);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  }
  g_object_unref(context);
  if (!qr_text.empty() && EncodeQRCode(qr_text).size == 0) throw std::runtime_error("no QR code");
  cairo_new_path(cr);
  for (const TRectF& r : p.modules) cairo_rectangle(cr, r.Left, r.Top, r.Width(), r.Height());
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_fill(cr);
  cairo_destroy(cr);
  std::string png;
  WritePNG(surface, [&](const unsigned char* d, std::size_t n) {
    png.append(reinterpret_cast<const char*>(d), n);
    return true;
  });
  cairo_surface_destroy(surface);
  return png;
}

template <class F>
double TimeMs(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void PrintLine(const char* name, double value, const char* unit, double ref, const char* target,
               bool pass) {
  std::printf("BENCH %s %.2f %s ref=%.2f ratio=%.3f target=%s %s\n", name, value, unit, ref,
              ref > 0 ? value / ref : 0, target, pass ? "PASS" : "MISS");
  std::fflush(stdout);
}

double DrawMs(const proto::message::TRequest& request, const TReceiptContext& context) {
  std::size_t bytes = 0;
  const double ms = TimeMs([&] { bytes = DrawTicket(request, context, 384, 1).size(); });
  if (bytes == 0) throw std::runtime_error("no image");
  return ms;
}

void Receipt384() {
  const auto request = Sale(3);
  const auto context = Context();
  const TPainted painted = Paint(request);
  TTextEngine::TLease fonts = DefaultTextEngine().Acquire();
  std::vector<double> ours, bare;
  for (int i = 0; i < kRounds + 3; ++i) {
    const double a = DrawMs(request, context);
    const double b =
        TimeMs([&] { BarePng(painted, request.ticket().printed_ticket(), fonts.FontMap()); });
    if (i < 3) continue;  // warm-up: fonts and glyph caches
    ours.push_back(a);
    bare.push_back(b);
  }
  const double o = Median(ours), r = Median(bare);
  std::fprintf(stderr, "INFO receipt_png_384 %.2f ms (aim: 20 ms), bare Cairo %.2f ms, %zu lines\n",
               o, r, painted.texts.size());
  PrintLine("receipt_png_384", o, "ms", r, "ratio<=1.5", o <= 1.5 * r);
}

void ZReport384() {
  const auto report = TenSections();
  const auto context = render_test::XReportContext();
  const TPainted painted = PaintReport(report);
  TTextEngine::TLease fonts = DefaultTextEngine().Acquire();
  std::vector<double> ours, bare;
  for (int i = 0; i < kRounds + 3; ++i) {
    std::size_t bytes = 0;
    const double a = TimeMs(
        [&] { bytes = DrawZXReport(report, proto::report::REPORT_X, context, 384, 1).size(); });
    if (bytes == 0) throw std::runtime_error("no image");
    const double b = TimeMs([&] { BarePng(painted, {}, fonts.FontMap()); });
    if (i < 3) continue;  // warm-up: fonts and glyph caches
    ours.push_back(a);
    bare.push_back(b);
  }
  const double o = Median(ours), r = Median(bare);
  std::fprintf(stderr, "INFO zreport_png_384 %.2f ms, bare Cairo %.2f ms, %zu lines\n", o, r,
               painted.texts.size());
  PrintLine("zreport_png_384", o, "ms", r, "ratio<=1.5", o <= 1.5 * r);
}

void Receipt120Items() {
  const auto context = Context();
  const int counts[] = {3, 30, 120};
  std::vector<double> times[3];
  for (int round = 0; round < kGrowthRounds + 1; ++round)
    for (int k = 0; k < 3; ++k) {
      const auto request = Sale(counts[k]);
      const double ms = DrawMs(request, context);
      if (round > 0) times[k].push_back(ms);
    }
  const double t3 = Median(times[0]), t30 = Median(times[1]), t120 = Median(times[2]);
  const double first = (t30 - t3) / 27, later = (t120 - t30) / 90;
  std::fprintf(stderr, "INFO receipt_png_120_items %.2f ms at 3, %.2f at 30, %.2f at 120 items\n",
               t3, t30, t120);
  PrintLine("receipt_png_120_items", later, "ms/item", first, "ratio<=1.50", later <= 1.5 * first);
}

}  // namespace

int main() {
  Receipt384();
  ZReport384();
  Receipt120Items();
}
