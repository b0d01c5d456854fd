/*
 * Lays out a cash-register report as rows on a canvas and turns it into a PNG. DrawZXReport makes
 * a TDocumentImage, and LayoutZXReport runs a TReportLayout over that image's canvas. Finish then
 * takes the pen's final y as the image height. TReportLayout::Draw always emits the same blocks in
 * a fixed order: header, title, sections, VAT, payments, non-nullable sums, shift totals and
 * footer. Pen skips and separators space the blocks apart. Enum values from the message become
 * labels through bounds-checked lookups in fixed tables, so an unknown value prints an empty name.
 */
#include "rendering/documents/report_image.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "cashregister/proto/proto_convert.h"
#include "rendering/canvas/document_image.h"
#include "rendering/documents/document_layout.h"
#include "rendering/documents/text_formats.h"

namespace korvane {

namespace {

using proto::report::TZXReport;

// Entry i is the title of report type value i; the tests show Z, X, sections and cashiers in this
// order, so reordering changes every report's title.
constexpr std::array<std::string_view, 4> kTitles = {"Z-есебі / Z-отчет", "X-есебі / X-отчет",
                                                     "Бөлімдер бойынша есеп / Отчет по секциям",
                                                     "Кассирлер бойынша есеп / Отчет по кассирам"};

// The two refunds are named otherwise than on the receipt.
constexpr std::array<std::string_view, 4> kOperationNames = {
    "Сатып алу / Покупка", "Сатып алуды қайтару / Возврат покупки", "Сатылым / Продажа",
    "Сатуды қайтару / Возврат продажи"};

// Indexed by TPayment::payment(); its size also sets the width of TPaymentGrid, so adding a label
// widens the grid.
constexpr std::array<std::string_view, 5> kPaymentLabels = {
    "Қолма-қол ақшамен / Наличными", "Картамен / Картой", "CREDIT", "TARE", "Мобильді / Мобильный"};

// Returns an empty string for a value outside the table, e.g. Name(kTitles, 4) gives "", so the
// row is still drawn, just without a label.
template <std::size_t N>
std::string Name(const std::array<std::string_view, N>& names, int value) {
  if (value < 0 || value >= static_cast<int>(N)) return {};
  return std::string(names[value]);
}

// The money is converted to a currency value in ten-thousandths and printed with two decimals,
// rounded half to even.
std::string Amount(const proto::common::TMoney& m) {
  return FormatAmount(ProtoMoneyToCurrency(m));
}

// For example Counted("Сатылым / Продажа", 3) gives "Сатылым / Продажа [3]".
std::string Counted(std::string_view name, std::uint64_t count) {
  return fmt::format("{} [{}]", name, count);
}

// One cell of the payment grid, zeroed by the grid's value-initialisation before SumPayments adds
// into it.
struct TGridCell {
  std::int64_t sum = 0;  // ten-thousandths
  std::uint64_t count = 0;
};

// Sums and counts of every payment by the ticket operation and the means of payment.
using TPaymentGrid =
    std::array<std::array<TGridCell, kPaymentLabels.size()>, kOperationNames.size()>;

// Folds every payment of every ticket operation into grid[operation][payment]. An operation listed
// more than once adds to the same cells, and indices outside either table are skipped without
// being counted.
TPaymentGrid SumPayments(const TZXReport& report) {
  TPaymentGrid grid{};
  for (const proto::report::TTicketOperation& op : report.ticket_operations()) {
    const int o = op.operation();
    if (o < 0 || o >= static_cast<int>(grid.size())) continue;
    for (const proto::report::TPayment& p : op.payments()) {
      const int k = p.payment();
      if (k < 0 || k >= static_cast<int>(grid[o].size())) continue;
      // The sum is taken in ten-thousandths, the same unit FormatAmount reads back in Payments.
      grid[o][k].sum += ProtoMoneyToCurrency(p.sum()).value;
      grid[o][k].count += p.count();
    }
  }
  return grid;
}

class TReportLayout : public TDocumentRows {
 public:
  // The base starts the pen at x 1, y 10; the tests check the first row's top at 10 and every
  // row's left at 1.
  explicit TReportLayout(TCanvas& canvas) : TDocumentRows(canvas, 1, 10) {}

  void Draw(const TZXReport& report, proto::report::TReportTypeEnum type,
            const TReportContext& context);

 private:
  using TDocumentRows::Two;
  // Bold, left-aligned and 99 % wide; the using-declaration above keeps the base's cell-taking Two
  // visible beside this string overload.
  void Heading(std::string_view text, double gap) {
    One({W(99), std::string(text), L, L, fsBold}, gap);
  }
  // A label on the left, a value on the right.
  void Two(std::string label, std::string value, double gap, std::uint8_t value_style = 0) {
    // With the 384-unit canvas these widths come out as 230 and 149 units, the values
    // right-aligned.
    Two({W(60), std::move(label)}, {W(39), std::move(value), R, L, value_style}, gap);
  }

  void Sections(const TZXReport& report);
  void Taxes(const TZXReport& report);
  void Payments(const TZXReport& report);
};

void TReportLayout::Draw(const TZXReport& report, proto::report::TReportTypeEnum type,
                         const TReportContext& context) {
  const TRegInfoRecord& reg = context.reg_info;
  // Always false, whatever context.is_copy holds, so a copy's image matches its original's byte
  // for byte.
  Head(reg, 0, /*is_copy*/ false);  // a report's copy looks like its original
  // A report type outside kTitles still draws this row, empty.
  One({W(99), Name(kTitles, type), C, L, fsBold}, 0);
  Separator(15);
  Sections(report);
  Heading("ҚҚС бойынша қорытынды / Итог по НДС", 10);
  Taxes(report);
  // With the last row's own 10 this leaves 25 units before the next heading.
  pen_.Skip(15);
  Heading("Төлемдер түрі бойынша барлығы / Итого по типам платежей", 10);
  Payments(report);
  pen_.Skip(15);
  Heading("Ауысым басындағы қалпына келтірмейтін сома / Необнуляемые суммы на начало смены", 10);
  for (const proto::report::TNonNullableSum& s : report.start_shift_non_nullable_sums())
    Two(Name(kOperationNames, s.operation()), Amount(s.sum()), 10);
  pen_.Skip(15);
  Heading("Қалпына келтірмейтін сома / Необнуляемые суммы", 10);
  for (const proto::report::TNonNullableSum& s : report.non_nullable_sums())
    Two(Name(kOperationNames, s.operation()), Amount(s.sum()), 10);
  pen_.Skip(15);
  Heading("Ауысым қорытындысы / Сменный итог", 10);
  for (const proto::report::TOperation& op : report.total_result())
    Two(Counted(Name(kOperationNames, op.operation()), op.count()), Amount(op.sum()), 10);
  Two("Кассадағы қолма-қол ақша / Наличные в кассе", Amount(report.cash_sum()), 10, fsBold);
  // The minus comes only from is_negative; the sum is formatted as given, so a flagged revenue of
  // 5 prints "-5.00 ₸".
  Two("Кіріс / Выручка",
      (report.revenue().is_negative() ? "-" : "") + Amount(report.revenue().sum()), 10, fsBold);
  Separator(15);
  // The '\r' is passed to FormatDateTime too, so the date and time split the same way as the label
  // and number.
  Two("Ауысым / Смена \r№ " + std::to_string(report.shift_number()),
      FormatDateTime(ProtoDateTimeToDateTime(report.date_time()), "\r"), 15);
  Two("МЗН / ЗНМ\r" + reg.kkm.serial_number, "МТН / РНМ\r" + reg.kkm.fns_kkm_id, 15);
}

void TReportLayout::Sections(const TZXReport& report) {
  // Sections are numbered 1, 2, … in message order; the section's own code goes in the right
  // column instead.
  int n = 0;
  for (const proto::report::TSection& section : report.sections()) {
    ++n;
    Two({W(60), fmt::format("№{0} бөлім / Секция №{0}", n), L, L, fsBold},
        {W(39), section.section_code(), R}, 0);
    for (const proto::report::TOperation& op : section.operations()) {
      // Each operation row sits 5 units below the row before it, on top of that row's gap.
      pen_.Skip(5);
      Two(Counted(Name(kOperationNames, op.operation()), op.count()), Amount(op.sum()), 10);
    }
    Separator(5);
  }
}

void TReportLayout::Taxes(const TZXReport& report) {
  for (const proto::report::TTax& tax : report.taxes()) {
    // percent() is in thousandths and the division truncates: 12500 gives 12, so a 12.5 % rate is
    // titled "12%".
    Heading(fmt::format("ҚҚС {0}% / НДС {0}%", tax.percent() / 1000), 10);
    for (const proto::report::TTaxOperation& op : tax.operations()) {
      Heading(Name(kOperationNames, op.operation()), 10);
      Two("ҚҚС бойынша айналым / Оборот по НДС", Amount(op.turnover()), 10);
      Two("ҚҚС / НДС", Amount(op.sum()), 10);
    }
  }
}

void TReportLayout::Payments(const TZXReport& report) {
  const TPaymentGrid grid = SumPayments(report);
  for (std::size_t o = 0; o < grid.size(); ++o) {
    std::uint64_t count = 0;
    for (const TGridCell& cell : grid[o]) count += cell.count;
    // An operation without counted payments prints nothing, even with sums.
    if (count == 0) continue;
    Heading(kOperationNames[o], 10);
    for (std::size_t p = 0; p < grid[o].size(); ++p) {
      const TGridCell& cell = grid[o][p];
      // A cell is skipped only when it has neither a count nor a positive sum; a positive sum with
      // count 0 still prints with "[0]".
      if (cell.count == 0 && cell.sum <= 0) continue;
      // The raw ten-thousandths go straight into TMoney for FormatAmount.
      Two(Counted(kPaymentLabels[p], cell.count), FormatAmount({cell.sum}), 10);
    }
  }
}

}  // namespace

double LayoutZXReport(TCanvas& canvas, const TZXReport& report, proto::report::TReportTypeEnum type,
                      const TReportContext& context) {
  TReportLayout layout(canvas);
  layout.Draw(report, type, context);
  // The pen's y after the last row, which DrawZXReport uses as the image height.
  return layout.Y();
}

std::string DrawZXReport(const TZXReport& report, proto::report::TReportTypeEnum type,
                         const TReportContext& context, std::int32_t width, float scale) {
  TDocumentImage image(width, scale);
  // The layout runs first because Finish needs its final height; a refused width or scale fails in
  // the constructor before anything is drawn.
  return image.Finish(LayoutZXReport(image.Canvas(), report, type, context));
}

}  // namespace korvane
