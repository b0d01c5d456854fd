// The report image: its rows, their order and the gaps between them on the recording canvas
// (every character 9 units wide, every line 18 high), and real PNGs of it.
#include <gtest/gtest.h>

#include <cmath>

#include "foundation/core/result_codes.h"
#include "rendering/canvas/document_image.h"
#include "rendering/documents/report_image.h"
#include "rendering/testing/png_reading.h"
#include "rendering/testing/recording_canvas.h"
#include "rendering/testing/report_sample.h"

namespace korvane {
namespace {

using namespace render_test;
using proto::report::REPORT_X;
using proto::report::REPORT_Z;
using TA = TTextAlign;

struct TLaidOut {
  std::vector<TRowSeen> rows;
  double end_y;
};

TLaidOut Lay(const proto::report::TZXReport& report, proto::report::TReportTypeEnum type,
             const TReportContext& context) {
  TRecordingCanvas canvas(384, MaxImageHeight, 1);
  const double y = LayoutZXReport(canvas, report, type, context);
  return {Scenes(canvas), y};
}

std::vector<std::string> FirstTexts(const std::vector<TRowSeen>& rows) {
  std::vector<std::string> out;
  for (const TRowSeen& r : rows) out.push_back(r.Text());
  return out;
}

const std::string kLine(100, '_');

TEST(ZXReportLayout, RowsInOrderWithTheirGaps) {
  const TLaidOut out = Lay(XReport(), REPORT_X, XReportContext());
  // First cell's text, second cell's text, and the room between the row's bottom and the next
  // row's top (the gap, or the pen's own moves).
  const struct {
    std::string text, value;
    double gap;
  } expected[] = {
      {"ТОО «Береке Маркет»", "", 0},
      {"г. Алматы, пр. Абая, 150", "", 0},
      {"ЖСН (БСН) / ИИН (БИН)\r180740012345", "", 0},
      {kLine, "", 0},
      {"X-есебі / X-отчет", "", 0},
      {kLine, "", 15},
      {"№1 бөлім / Секция №1", "7", 5},  // the pen moves down 5 before each operation
      {"Сатылым / Продажа [3]", "1200.00 ₸", 10},
      {kLine, "", 5},
      {"№2 бөлім / Секция №2", "3", 5},
      {"Сатып алу / Покупка [1]", "40.00 ₸", 10},
      {kLine, "", 5},
      {"ҚҚС бойынша қорытынды / Итог по НДС", "", 10},
      {"ҚҚС 12% / НДС 12%", "", 10},  // 12.5 % is titled 12
      {"Сатылым / Продажа", "", 10},
      {"ҚҚС бойынша айналым / Оборот по НДС", "1200.00 ₸", 10},
      {"ҚҚС / НДС", "133.33 ₸", 25},
      {"Төлемдер түрі бойынша барлығы / Итого по типам платежей", "", 10},
      // The purchase paid without a count prints nothing; the empty mobile cells neither.
      {"Сатылым / Продажа", "", 10},
      {"Қолма-қол ақшамен / Наличными [1]", "900.00 ₸", 10},
      {"Картамен / Картой [3]", "300.00 ₸", 25},
      {"Ауысым басындағы қалпына келтірмейтін сома / Необнуляемые суммы на начало смены", "", 10},
      {"Сатылым / Продажа", "10000.00 ₸", 25},
      {"Қалпына келтірмейтін сома / Необнуляемые суммы", "", 10},
      {"Сатылым / Продажа", "11200.00 ₸", 25},
      {"Ауысым қорытындысы / Сменный итог", "", 10},
      {"Сатылым / Продажа [3]", "1200.00 ₸", 10},
      {"Кассадағы қолма-қол ақша / Наличные в кассе", "860.00 ₸", 10},
      {"Кіріс / Выручка", "-5.00 ₸", 10},
      {kLine, "", 15},
      {"Ауысым / Смена \r№ 12", "01.05.2024\r18:05:09", 15},
      {"МЗН / ЗНМ\rTLMS1000000001000", "МТН / РНМ\r010102360128", 15},
  };
  ASSERT_EQ(out.rows.size(), std::size(expected)) << ::testing::PrintToString(FirstTexts(out.rows));
  EXPECT_EQ(out.rows[0].Top(), 10);
  for (std::size_t i = 0; i < out.rows.size(); ++i) {
    const TRowSeen& row = out.rows[i];
    EXPECT_EQ(row.Text(), expected[i].text) << "row " << i;
    EXPECT_EQ(row.cells.size() > 1 ? row.Text(1) : "", expected[i].value) << "row " << i;
    EXPECT_EQ(row.cells[0].outline.Left, 1) << "row " << i;
    const double next = i + 1 < out.rows.size() ? out.rows[i + 1].Top() : out.end_y;
    EXPECT_EQ(next - row.cells[0].outline.Bottom, expected[i].gap)
        << "row " << i << " " << row.Text();
  }
}

TEST(ZXReportLayout, CellWidthsAlignmentsAndFonts) {
  const auto rows = Lay(XReport(), REPORT_X, XReportContext()).rows;
  const TCustomFont regular{"Ubuntu Mono", 18, 0}, bold{"Ubuntu Mono", 18, fsBold};
  const auto cell = [&](std::size_t r, std::size_t c) -> const TCellSeen& {
    return rows.at(r).cells.at(c);
  };
  // Header centred in 99 %; the title bold; headings bold on the left.
  EXPECT_EQ(cell(0, 0).outline.Width(), 380);
  EXPECT_EQ(cell(0, 0).horz, TA::Center);
  EXPECT_EQ(cell(0, 0).font, regular);
  EXPECT_EQ(cell(3, 0).color, kColorGrey);
  EXPECT_FALSE(cell(3, 0).word_wrap);
  EXPECT_EQ(cell(4, 0).font, bold);
  EXPECT_EQ(cell(4, 0).horz, TA::Center);
  EXPECT_EQ(cell(12, 0).font, bold);
  EXPECT_EQ(cell(12, 0).horz, TA::Leading);
  EXPECT_EQ(cell(14, 0).font, bold);  // the operation inside a VAT rate
  // Two columns: 60 % and 39 % on the right; a section title bold, its code not.
  EXPECT_EQ(cell(6, 0).outline.Width(), 230);
  EXPECT_EQ(cell(6, 1).outline.Width(), 149);
  EXPECT_EQ(cell(6, 1).horz, TA::Trailing);
  EXPECT_EQ(cell(6, 0).font, bold);
  EXPECT_EQ(cell(6, 1).font, regular);
  EXPECT_EQ(cell(7, 0).font, regular);
  EXPECT_EQ(cell(7, 1).font, regular);
  // Cash in the drawer and the revenue: the amounts bold.
  EXPECT_EQ(cell(27, 0).font, regular);
  EXPECT_EQ(cell(27, 1).font, bold);
  EXPECT_EQ(cell(28, 1).font, bold);
  EXPECT_EQ(cell(30, 1).font, regular);
}

TEST(ZXReportLayout, TitlesNoCopyMarkAndAnEmptyReport) {
  proto::report::TZXReport empty;
  empty.set_shift_number(1);
  const TReportContext context = XReportContext();
  const auto texts = FirstTexts(Lay(empty, REPORT_Z, context).rows);
  // Every heading, the cash and revenue rows and the footer, with nothing between.
  const std::vector<std::string> expected = {
      "ТОО «Береке Маркет»",
      "г. Алматы, пр. Абая, 150",
      "ЖСН (БСН) / ИИН (БИН)\r180740012345",
      kLine,
      "Z-есебі / Z-отчет",
      kLine,
      "ҚҚС бойынша қорытынды / Итог по НДС",
      "Төлемдер түрі бойынша барлығы / Итого по типам платежей",
      "Ауысым басындағы қалпына келтірмейтін сома / Необнуляемые суммы на начало смены",
      "Қалпына келтірмейтін сома / Необнуляемые суммы",
      "Ауысым қорытындысы / Сменный итог",
      "Кассадағы қолма-қол ақша / Наличные в кассе",
      "Кіріс / Выручка",
      kLine,
      "Ауысым / Смена \r№ 1",
      "МЗН / ЗНМ\rTLMS1000000001000"};
  EXPECT_EQ(texts, expected);

  EXPECT_EQ(Lay(empty, proto::report::REPORT_SECTIONS, context).rows[4].Text(),
            "Бөлімдер бойынша есеп / Отчет по секциям");
  EXPECT_EQ(Lay(empty, proto::report::REPORT_OPERATORS, context).rows[4].Text(),
            "Кассирлер бойынша есеп / Отчет по кассирам");

  // A copy is laid out as the original: no copy mark, as a receipt's copy has.
  TReportContext copy = context;
  copy.is_copy = true;
  const auto copied = Lay(empty, REPORT_Z, copy);
  EXPECT_EQ(FirstTexts(copied.rows), expected);
  EXPECT_EQ(copied.end_y, Lay(empty, REPORT_Z, context).end_y);
}

TEST(ZXReportImage, SizeCopyAsOriginalAndRefusedSizes) {
  const auto report = XReport();
  const auto context = XReportContext();
  const struct {
    std::int32_t width;
    float scale;
    std::int32_t png_width;
  } cases[] = {{0, 0, 384}, {576, 1, 576}, {768, 2, 768}};
  for (const auto& c : cases) {
    TDocumentImage image(c.width, c.scale);
    const double y = LayoutZXReport(image.Canvas(), report, REPORT_X, context);
    EXPECT_EQ(PngSize(image.Finish(y)),
              std::make_pair(c.png_width,
                             static_cast<std::int32_t>(std::trunc(c.scale > 0 ? c.scale * y : y))))
        << c.width;
    EXPECT_GT(y, 900);
  }
  EXPECT_EQ(DrawZXReport(report, REPORT_X, context, 0, 0),
            DrawZXReport(report, REPORT_X, context, 384, 1));

  TReportContext copy_context = context;
  copy_context.is_copy = true;
  EXPECT_EQ(DrawZXReport(report, REPORT_X, copy_context, 384, 1),
            DrawZXReport(report, REPORT_X, context, 384, 1))
      << "a report's copy is drawn as its original";

  for (const auto& [width, scale] : std::vector<std::pair<std::int32_t, float>>{
           {-1, 1}, {8193, 1}, {384, 0.05f}, {384, 11}, {384, std::nanf("")}})
    // Named in the capture: clang before 16 cannot capture a structured binding.
    EXPECT_EQ(CodeOf([&, &width = width, &scale = scale] {
                DrawZXReport(report, REPORT_X, context, width, scale);
              }),
              rc::invalid_fields)
        << width << " " << scale;
}

}  // namespace
}  // namespace korvane
