// Real receipt images: their size, their QR code read back by zbarimg, golden images, the copy
// mark, the refused sizes and the failures of the text engine and the PNG writer.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "foundation/core/result_codes.h"
#include "rendering/canvas/document_image.h"
#include "rendering/canvas/png_writer.h"
#include "rendering/documents/receipt.h"
#include "rendering/testing/png_reading.h"
#include "rendering/testing/receipt_tickets.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace render_test;

// The image and the pen position it was cut at.
struct TDrawn {
  std::string png;
  double y;
};

TDrawn Draw(const proto::message::TRequest& request, const TReceiptContext& context,
            std::int32_t width, float scale) {
  TDocumentImage image(width, scale);
  const double y = LayoutTicket(image.Canvas(), request, context);
  return {image.Finish(y), y};
}

TEST(ReceiptImage, SizeIsTheWidthByThePenAtTheScale) {
  const auto request = SaleRequest();
  const auto context = SaleContext();
  const struct {
    std::int32_t width;
    float scale;
    std::int32_t png_width;
  } cases[] = {{0, 1, 384}, {384, 2, 384}, {576, 1.5f, 576}, {288, 0.75f, 288}, {100, 1, 100}};
  for (const auto& c : cases) {
    const TDrawn d = Draw(request, context, c.width, c.scale);
    EXPECT_EQ(PngSize(d.png),
              std::make_pair(c.png_width, static_cast<std::int32_t>(std::trunc(c.scale * d.y))))
        << c.width << " px at " << c.scale;
  }
  // Width 0 is 384 and a scale not above 0 is 1: the same image.
  const std::string plain = DrawTicket(request, context, 384, 1);
  EXPECT_EQ(DrawTicket(request, context, 0, 0), plain);
  EXPECT_EQ(DrawTicket(request, context, 0, -1), plain);
}

TEST(ReceiptImage, WidthsAreExactSoTheLayoutIsTheSameAtEveryScale) {
  // The same logical width at several resolutions: unhinted metrics give the same rows, and so
  // the same pen position.
  const auto request = SaleRequest();
  const auto context = SaleContext();
  const double y = Draw(request, context, 384, 1).y;
  EXPECT_EQ(Draw(request, context, 288, 0.75f).y, y);
  EXPECT_EQ(Draw(request, context, 576, 1.5f).y, y);
  EXPECT_EQ(Draw(request, context, 1152, 3).y, y);
}

// A commodity name of `words` words (220 make 1979 characters), far beyond its row's twenty lines.
std::string LongText(int words) {
  std::string text;
  for (int i = 0; i < words; ++i) text += i == 0 ? "Сливки" : i % 2 ? " пастер." : " 33% ж/м";
  return text;
}

TEST(ReceiptImage, QRCodeReadsBackExactlyAtEveryScale) {
  auto online = SaleRequest();
  auto offline = SaleRequest();
  offline.mutable_ticket()->set_offline_ticket_number(1001);
  offline.mutable_ticket()->set_printed_document_number_old("1001");
  offline.mutable_ticket()->set_printed_ticket(
      "http://check.example/?&i=1001&f=FNS-77&s=900.75&t=20240501T134510");
  // Cut, a name longer than its row covers neither the totals nor the code.
  auto long_name = SaleRequest();
  AddCommodity(*long_name.mutable_ticket(), LongText(220), 1000, "796", 5, 0, 5, 0);
  const struct {
    std::int32_t width;
    float scale;
  } sizes[] = {{288, 0.75f}, {384, 0.75f}, {384, 1}, {576, 1.5f}, {384, 1.5f}, {768, 2},
               {384, 2},     {1152, 3},    {384, 3}, {120, 0.5f}, {120, 1},    {120, 2},
               {384, 0.5f},  {576, 0.5f},  {576, 1}, {576, 2}};
  std::vector<std::string> pngs, expected, labels;
  for (const auto* request : {&online, &offline, &long_name}) {
    for (const auto& s : sizes) {
      pngs.push_back(DrawTicket(*request, SaleContext(), s.width, s.scale));
      expected.push_back(request->ticket().printed_ticket());
      labels.push_back(std::to_string(s.width) + " px at " + std::to_string(s.scale) +
                       (request == &long_name ? ", long name" : ""));
    }
  }
  const std::vector<std::string> decoded = DecodeQRs(pngs);
  for (std::size_t i = 0; i < pngs.size(); ++i) EXPECT_EQ(decoded[i], expected[i]) << labels[i];
}

// A text beyond its row's twenty lines is cut there, ending in an ellipsis, and nothing of it is
// painted over the rows below: twice as long a text gives the very same image.
TEST(ReceiptImage, TextBeyondItsRowIsCutAndNeverPaintedOverTheRowsBelow) {
  const auto with_name = [](int words) {
    auto request = SaleRequest();
    AddCommodity(*request.mutable_ticket(), LongText(words), 1000, "796", 5, 0, 5, 0);
    return DrawTicket(request, SaleContext(), 384, 1);
  };
  // The OFD's advertisement rows are drawn the same way; the row after the long one is the check.
  const auto with_ad = [](int words) {
    TReceiptContext context = SaleContext();
    context.ads.insert(context.ads.begin(), TSimpleTicketAD{});
    context.ads.front().Text = LongText(words);
    return DrawTicket(SaleRequest(), context, 384, 1);
  };
  const struct {
    const char* what;
    std::function<std::string(int)> draw;
  } cases[] = {{"commodity name", with_name}, {"advertisement", with_ad}};
  for (const auto& c : cases) {
    const TImage cut = DecodePng(c.draw(220));
    const TImage longer = DecodePng(c.draw(440));
    ASSERT_EQ(cut.height, longer.height) << c.what;
    EXPECT_EQ(FirstDifferentRow(cut, longer), cut.height) << c.what;
  }
}

// On the canvas: a text cut to the three lines its rectangle holds shows their first two as a
// taller rectangle shows them, ends the third in an ellipsis and paints nothing below.
TEST(ReceiptImage, CutTextEndsInAnEllipsisWithinItsRectangle) {
  const auto paint = [](double lines) {
    TCairoCanvas canvas(DefaultTextEngine(), 200, 400, 1);
    canvas.Clear(kColorWhite);
    canvas.SetFont({"Ubuntu Mono", 18, 0});
    const double line = canvas.TextHeight("W");
    canvas.FillText({0, 0, 200, lines * line}, LongText(40), true, TTextAlign::Leading,
                    TTextAlign::Leading, kColorBlack);
    return std::make_pair(DecodePng(canvas.EncodePNG(400)), line);
  };
  const auto [cut, line] = paint(3);
  const TImage whole = paint(10).first;
  const int two = static_cast<int>(std::floor(2 * line)),
            bottom = static_cast<int>(std::ceil(3 * line));
  EXPECT_TRUE(SameRows(cut, 0, whole, 0, two));
  EXPECT_FALSE(SameRows(cut, two, whole, two, bottom - two)) << "no ellipsis on the last line";
  EXPECT_GT(DarkPixels(whole, bottom, 400 - bottom), 0);
  EXPECT_EQ(DarkPixels(cut, bottom, 400 - bottom), 0) << "painted below its rectangle";
}

// A number keeps its digits, its decimal point and its tenge sign on one line: a cell too
// narrow for it makes it smaller instead of splitting it.
TEST(ReceiptImage, NumbersAreNeverBrokenAcrossLines) {
  TCairoCanvas canvas(DefaultTextEngine(), 384, 200, 2);
  canvas.SetFont({"Ubuntu Mono", 18, 0});
  const double line = canvas.TextHeight("W");
  const struct {
    const char* text;
    double width;  // units
    int lines;
  } cases[] = {
      {"150.00 ₸", 53, 1},
      {"161.25 ₸", 53, 1},
      {"ФБ / ФП 100000000002", 99, 2},
      {"1 дана/шт x 150.5 ₸", 99, 2},
      {"-12345678.90 ₸ 12 %", 40, 2},
  };
  for (const auto& c : cases) {
    TRectF r{0, 0, c.width, 1000};
    canvas.MeasureText(r, c.text, true, TTextAlign::Trailing, TTextAlign::Leading);
    EXPECT_LT(r.Height(), (c.lines + 0.5) * line) << c.text;
    EXPECT_LE(r.Width(), c.width + 1e-6) << c.text;
  }
  canvas.EndScene();
}

// Hands every call to the real canvas and keeps, for each cell of a row, its outline, where its
// text was measured to stand and the lines the text engine broke the text into.
class TCellWatch final : public TCanvas {
 public:
  struct TCellText {
    std::string text;
    bool word_wrap;
    TRectF placed, outline;
    std::vector<TCairoCanvas::TLine> lines;
  };
  explicit TCellWatch(TCairoCanvas& canvas) : canvas_(canvas) {}

  std::int32_t PixelWidth() const override { return canvas_.PixelWidth(); }
  std::int32_t PixelHeight() const override { return canvas_.PixelHeight(); }
  double Scale() const override { return canvas_.Scale(); }
  void Clear(TAlphaColor color) override { canvas_.Clear(color); }
  void BeginScene() override { canvas_.BeginScene(); }
  void EndScene() override {
    canvas_.EndScene();
    measured_.clear();
    next_ = 0;
  }
  void SetFont(const TCustomFont& font) override { canvas_.SetFont(font); }
  double TextHeight(std::string_view text) override { return canvas_.TextHeight(text); }
  void MeasureText(TRectF& rect, std::string_view text, bool word_wrap, TTextAlign horz,
                   TTextAlign vert) override {
    TCellText cell{std::string(text), word_wrap, {}, {}, {}};
    if (!text.empty()) cell.lines = canvas_.Lines(text, word_wrap, rect.Width(), horz).lines;
    canvas_.MeasureText(rect, text, word_wrap, horz, vert);
    cell.placed = rect;
    measured_.push_back(std::move(cell));
  }
  void FillText(const TRectF& rect, std::string_view text, bool word_wrap, TTextAlign horz,
                TTextAlign vert, TAlphaColor color) override {
    canvas_.FillText(rect, text, word_wrap, horz, vert, color);
  }
  // A row outlines its cells in the order it measured them.
  void DrawRect(const TRectF& rect, TAlphaColor color) override {
    canvas_.DrawRect(rect, color);
    if (next_ < measured_.size()) {
      measured_[next_].outline = rect;
      cells.push_back(measured_[next_++]);
    }
  }
  void FillRects(std::span<const TRectF> rects, TAlphaColor color) override {
    canvas_.FillRects(rects, color);
  }

  std::vector<TCellText> cells;

 private:
  TCairoCanvas& canvas_;
  std::vector<TCellText> measured_;
  std::size_t next_ = 0;
};

// ", " and the like: a mark that closes the word before it, then the space the line should have
// been broken at.
bool StartsWithClosingMark(std::string_view line) {
  for (std::string_view mark : {",", ".", ";", ":", "!", "?", ")", "»", "%"})
    if (line.starts_with(mark) && line.substr(mark.size()).starts_with(" ")) return true;
  return false;
}

bool HasDigit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A letter or a digit (any byte of a multi-byte character counts as a letter).
bool IsLetter(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c));
}

// At every size, down to a cell its margins fill, a cell's text stands within the cell, no line
// starts with the mark that closes the word before it (the date keeps its comma), and no line
// break parts a number from the letters written together with it (a serial number).
TEST(ReceiptImage, TextKeepsToItsCellAndItsWordsAtEverySize) {
  auto request = SaleRequest();
  request.mutable_ticket()->mutable_extension_options()->set_customer_iin_or_bin("900101300123");
  const struct {
    std::int32_t width;
    float scale;
  } sizes[] = {{384, 1}, {384, 2}, {288, 0.75f}, {200, 1}, {150, 1},
               {120, 1}, {120, 2}, {100, 1},     {120, 3}, {200, 2}};
  for (const auto& size : sizes) {
    const std::string where = std::to_string(size.width) + " px at " + std::to_string(size.scale);
    TDocumentImage image(size.width, size.scale);
    TCellWatch watch(static_cast<TCairoCanvas&>(image.Canvas()));
    LayoutTicket(watch, request, SaleContext());
    ASSERT_GT(watch.cells.size(), 40u) << where;
    for (const auto& cell : watch.cells) {
      if (!cell.word_wrap || cell.text.empty()) continue;  // the separators run on unwrapped
      EXPECT_GE(cell.placed.Left, cell.outline.Left - 1e-6) << where << ": " << cell.text;
      EXPECT_LE(cell.placed.Right, cell.outline.Right + 1e-6) << where << ": " << cell.text;
      for (std::size_t i = 0; i < cell.lines.size(); ++i) {
        const std::string& line = cell.lines[i].text;
        EXPECT_FALSE(StartsWithClosingMark(line))
            << where << ": " << cell.text << " has a line \"" << line << "\"";
        if (i == 0 || cell.lines[i].starts_paragraph) continue;
        const std::string& before = cell.lines[i - 1].text;
        if (before.empty() || line.empty() || !IsLetter(before.back()) || !IsLetter(line.front()))
          continue;
        const std::string head = before.substr(before.rfind(' ') + 1);
        const std::string tail = line.substr(0, line.find(' '));
        EXPECT_FALSE(HasDigit(head + tail))
            << where << ": " << cell.text << " breaks \"" << head << "\" from \"" << tail << "\"";
      }
    }
  }
}

TEST(ReceiptImage, MatchesTheGoldenImages) {
  auto offline_copy = SaleRequest();
  offline_copy.mutable_ticket()->set_offline_ticket_number(1001);
  offline_copy.mutable_ticket()->set_printed_ticket(
      "http://check.example/?&i=1001&f=FNS-77&s=900.75&t=20240501T134510");
  TReceiptContext copy = SaleContext();
  copy.is_copy = true;
  ExpectGolden(DrawTicket(SaleRequest(), SaleContext(), 384, 1), "receipt_sale_384.png");
  ExpectGolden(DrawTicket(offline_copy, copy, 576, 1.5f), "receipt_offline_copy_576.png");
}

TEST(ReceiptImage, CopyMarkInsertsOneRowAndMovesTheRestDown) {
  TReceiptContext context = SaleContext();
  const std::string original = DrawTicket(SaleRequest(), context, 384, 1);
  context.is_copy = true;
  ExpectCopyMarkRow(original, DrawTicket(SaleRequest(), context, 384, 1), 100);
}

TEST(ReceiptImage, RefusedSizesFailWithInvalidFields) {
  const auto request = SaleRequest();
  const auto context = SaleContext();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    std::int32_t width;
    float scale;
  } refused[] = {{8193, 1},    {-1, 1},       {std::numeric_limits<std::int32_t>::max(), 1},
                 {384, nan},   {384, inf},    {384, -inf},
                 {384, 0.09f}, {384, 10.01f}, {384, 1e30f}};
  for (const auto& r : refused)
    EXPECT_EQ(CodeOf([&] { DrawTicket(request, context, r.width, r.scale); }), rc::invalid_fields)
        << r.width << " px at " << r.scale;
  // The limits themselves are drawn; at scale 10 the receipt is taller than the largest image
  // and is cut there.
  EXPECT_EQ(PngSize(DrawTicket(request, context, 384, 10)).second, MaxImageHeight);
  EXPECT_EQ(PngSize(DrawTicket(request, context, 384, 0.1f)).first, 384);
}

TEST(ReceiptImage, ReceiptBeyondTheLargestHeightIsCut) {
  auto request = SaleRequest();
  for (int i = 0; i < 200; ++i)
    AddCommodity(*request.mutable_ticket(), "Товар", 1000, "796", 1, 0, 1, 0);
  const TDrawn d = Draw(request, SaleContext(), 384, 1);
  EXPECT_GT(d.y, MaxImageHeight);
  EXPECT_EQ(PngSize(d.png), std::make_pair(384, MaxImageHeight));
}

TEST(ReceiptImage, DrawingsOnSeveralThreadsGiveTheSameImage) {
  const std::string expected = DrawTicket(SaleRequest(), SaleContext(), 384, 1);
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 3; ++k) got[i] = DrawTicket(SaleRequest(), SaleContext(), 384, 1);
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_TRUE(g == expected);
}

TEST(ReceiptImage, TextEngineNeedsUbuntuMono) {
  EXPECT_NO_THROW(DefaultTextEngine().Check());
  std::vector<std::string> fallback_only;
  for (const std::string& f : DefaultFontFiles())
    if (f.find("DejaVu") != std::string::npos) fallback_only.push_back(f);
  ASSERT_EQ(fallback_only.size(), 2u);
  const TTextEngine without(fallback_only);
  try {
    without.Check();
    ADD_FAILURE() << "an engine without Ubuntu Mono passed its check";
  } catch (const EResultError& e) {
    EXPECT_EQ(e.HelpContext(), rc::operation_failed);
    EXPECT_NE(std::string(e.what()).find("Ubuntu Mono"), std::string::npos) << e.what();
  }
  const TTextEngine missing({"/nonexistent/UbuntuMono-Regular.ttf"});
  try {
    missing.Check();
    ADD_FAILURE() << "a missing font file passed the check";
  } catch (const EResultError& e) {
    EXPECT_EQ(e.HelpContext(), rc::operation_failed);
    EXPECT_NE(std::string(e.what()).find("/nonexistent/UbuntuMono-Regular.ttf"), std::string::npos);
  }
  // Nothing is drawn with it either.
  EXPECT_EQ(CodeOf([&] { TCairoCanvas canvas(const_cast<TTextEngine&>(without), 10, 10, 1); }),
            rc::operation_failed);
}

// The fonts come from the first folder that holds every Ubuntu Mono file; when none does, the
// engine's check names each folder tried, in order.
TEST(ReceiptImage, FontsComeFromTheFirstFolderThatHoldsThemAll) {
  namespace fs = std::filesystem;
  ASSERT_FALSE(DefaultFontFiles().empty());
  const fs::path real = fs::path(DefaultFontFiles().front()).parent_path();
  const fs::path root =
      fs::temp_directory_path() / ("korvane_font_folders_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path empty = root / "empty", partial = root / "partial";
  fs::create_directories(empty);
  fs::create_directories(partial);
  fs::copy_file(real / "UbuntuMono-Regular.ttf", partial / "UbuntuMono-Regular.ttf");

  const TFontFiles found =
      FindFontFiles({(root / "missing").string(), empty.string(), partial.string(), real.string()});
  EXPECT_EQ(found.error, "");
  ASSERT_EQ(found.files.size(), 10u);
  EXPECT_EQ(found.files.front(), real.string() + "/UbuntuMono-Regular.ttf");
  EXPECT_NO_THROW(TTextEngine(found).Check());

  const TFontFiles none = FindFontFiles({empty.string(), partial.string()});
  EXPECT_TRUE(none.files.empty());
  const std::string folders = "\"" + empty.string() + "\", \"" + partial.string() + "\"";
  const TTextEngine without(none);
  try {
    without.Check();
    ADD_FAILURE() << "an engine without its fonts passed its check";
  } catch (const EResultError& e) {
    EXPECT_EQ(e.HelpContext(), rc::operation_failed);
    EXPECT_NE(std::string(e.what()).find("folders tried"), std::string::npos) << e.what();
    EXPECT_TRUE(std::string(e.what()).ends_with(": " + folders)) << e.what();
  }
  fs::remove_all(root);
}

// KORVANE_FONT_DIR first, then the installed tree beside the binary, then (for a binary inside
// the build tree, as this test is) the folder the build found.
TEST(ReceiptImage, FontFoldersAreTheSettingThenBesideTheBinaryThenTheBuilds) {
  namespace fs = std::filesystem;
  const fs::path binary = fs::read_symlink("/proc/self/exe");
  const std::string beside = (binary.parent_path().parent_path() / "share/korvane/fonts").string();
  const std::string build = fs::path(DefaultFontFiles().front()).parent_path().string();
  ::setenv("KORVANE_FONT_DIR", "/opt/fonts", 1);
  EXPECT_EQ(FontFolders(), (std::vector<std::string>{"/opt/fonts", beside, build}));
  ::unsetenv("KORVANE_FONT_DIR");
  EXPECT_EQ(FontFolders(), (std::vector<std::string>{beside, build}));
}

// Greys only: greyscale; colour: RGB; translucent: RGBA. The pixels come back as they were.
TEST(ReceiptImage, PngKeepsThePixelsInTheSmallestColourType) {
  const struct {
    cairo_format_t format;
    std::uint32_t pixel;  // premultiplied, as Cairo keeps it
    int colour_type;      // PNG header byte 25
  } cases[] = {{CAIRO_FORMAT_RGB24, 0xFF7F7F7F, 0},
               {CAIRO_FORMAT_RGB24, 0xFF102030, 2},
               {CAIRO_FORMAT_ARGB32, 0xFF808080, 0},
               {CAIRO_FORMAT_ARGB32, 0x80402010, 6}};
  for (const auto& c : cases) {
    cairo_surface_t* surface = cairo_image_surface_create(c.format, 3, 2);
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x)
        reinterpret_cast<std::uint32_t*>(data + y * stride)[x] = x == 1 ? c.pixel : 0xFFFFFFFF;
    cairo_surface_mark_dirty(surface);
    std::string png;
    WritePNG(surface, [&](const unsigned char* d, std::size_t n) {
      png.append(reinterpret_cast<const char*>(d), n);
      return true;
    });
    cairo_surface_destroy(surface);
    ASSERT_GT(png.size(), 26u);
    EXPECT_EQ(png[25], c.colour_type) << std::hex << c.pixel;
    const TImage back = DecodePng(png);
    ASSERT_EQ(back.width, 3);
    EXPECT_EQ(back.At(1, 1), c.pixel) << std::hex << c.pixel;
    EXPECT_EQ(back.At(0, 0), 0xFFFFFFFFu);
  }
}

TEST(ReceiptImage, PngThatCannotBeWrittenFailsWithSaveError) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 10, 10);
  EXPECT_EQ(
      CodeOf([&] { WritePNG(surface, [](const unsigned char*, std::size_t) { return false; }); }),
      22);
  EXPECT_EQ(CodeOf([&] {
              WritePNG(surface,
                       [](const unsigned char*, std::size_t) -> bool { throw std::bad_alloc(); });
            }),
            22);
  std::string bytes;
  WritePNG(surface, [&](const unsigned char* d, std::size_t n) {
    bytes.append(reinterpret_cast<const char*>(d), n);
    return true;
  });
  EXPECT_EQ(PngSize(bytes), std::make_pair(10, 10));
  cairo_surface_destroy(surface);
}

}  // namespace
}  // namespace korvane
