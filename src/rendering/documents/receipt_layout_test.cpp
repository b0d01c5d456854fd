// The receipt's geometry on the recording canvas (every character 9 units wide, every line 18
// high): which rows are drawn, in which order, where, how wide and how their cells are set.
#include <gtest/gtest.h>

#include "rendering/canvas/drawable_row.h"
#include "rendering/canvas/qr_code.h"
#include "rendering/documents/receipt.h"
#include "rendering/testing/receipt_tickets.h"
#include "rendering/testing/recording_canvas.h"

namespace korvane {
namespace {

using render_test::Scenes;
using render_test::TCall;
using render_test::TCellSeen;
using render_test::TRecordingCanvas;
using render_test::TRowSeen;
using TA = TTextAlign;

// rows are the recorded rows in drawing order. end_y is the pen position LayoutTicket returns
// after the last row.
struct TLaidOut {
  std::vector<TRowSeen> rows;
  double end_y;
};

// The canvas gets the maximum image height so no row is cut off. Width and scale are passed
// through, so at scale 2 the cells see a page of 384 / 2 = 192 units.
TLaidOut Lay(const proto::message::TRequest& request, const TReceiptContext& context,
             std::int32_t width = 384, double scale = 1) {
  TRecordingCanvas canvas(width, MaxImageHeight, scale);
  const double y = LayoutTicket(canvas, request, context);
  return {Scenes(canvas), y};
}

// Texts of the rows' first cells (the QR code as "[QR]").
std::vector<std::string> FirstTexts(const std::vector<TRowSeen>& rows) {
  // A row with no cells can only be the QR code, whose dark modules are recorded instead of cells.
  std::vector<std::string> out;
  for (const TRowSeen& r : rows) out.push_back(r.cells.empty() ? "[QR]" : r.Text());
  return out;
}

// A separator is 100 underscores. It is drawn unwrapped, so it is clipped to its cell rather than
// breaking onto more lines.
const std::string kLine(100, '_');

// A row's height is 18 per text line plus 4, taken from its tallest cell: 22 for one line, 40 for
// two, 76 for four. The next top is the previous top plus its height, plus 15 after a separator
// and 5 after the title. For example, 89 + 22 + 15 = 126, and then 126 + 22 + 5 = 153.
TEST(ReceiptLayout, SaleRowsInOrderAtThePensPositions) {
  const TLaidOut out = Lay(render_test::SaleRequest(), render_test::SaleContext());
  // First cell's text, row top, row height: worked out with 9 x 18 characters and the gaps.
  const struct {
    std::string text;
    double top, height;
  } expected[] = {
      {"ТОО «Береке Маркет»", 5, 22},
      {"г. Алматы, пр. Абая, 150", 27, 22},
      {"ЖСН (БСН) / ИИН (БИН)\r180740012345", 49, 40},
      {kLine, 89, 22},                 // + 15
      {"Сатылым / Продажа", 126, 22},  // + 5
      {"1", 153, 22},
      {"", 175, 22},  // 2 дана/шт x 150 ₸
      {"", 197, 22},  // the line discount
      {"2", 219, 22},
      {"", 241, 22},
      {kLine, 263, 22},                               // + 15
      {"Барлығы / Итого", 300, 22},                   // + 5
      {"Оның ішінде ҚҚС\rВ том числе НДС", 327, 40},  // then 10
      {"Қолма-қол ақшамен\rНаличными", 377, 40},
      {"Қайтарым / Сдача", 417, 22},
      {kLine, 439, 22},                           // + 15; the QR area opens 5 below, then 15
      {"ФДО / ОФД\rАО «Казахтелеком»", 491, 40},  // + 15
      {"Чекті тексеру\rПроверка чека\rhttp://consumer.ofd.invalid/", 546, 76},
      {kLine, 622, 22},                            // + 15
      {"", 0, 0},                                  // the QR code
      {"Ауысым / Смена № 4", 659, 40},             // + 5
      {"Документ № 17", 704, 40},                  // + 5
      {"МЗН / ЗНМ \rTLMS1000000001000", 749, 40},  // + 5
      {"ФБ / ФП 2468135790", 794, 76},
      {kLine, 870, 22},  // + 15
      {"Рахмет! Спасибо за покупку! Чек 2468135790", 907, 40},
      {kLine, 947, 22},
  };
  // On a count mismatch, the message prints every row's first text so the extra or missing row can
  // be found.
  ASSERT_EQ(out.rows.size(), std::size(expected)) << ::testing::PrintToString(FirstTexts(out.rows));
  for (std::size_t i = 0; i < out.rows.size(); ++i) {
    const TRowSeen& row = out.rows[i];
    // The QR row has no cells, so only its zero height in the table is checked here; its geometry
    // is tested separately.
    if (row.cells.empty()) {
      EXPECT_EQ(expected[i].height, 0) << "row " << i;
      continue;
    }
    EXPECT_EQ(row.Text(), expected[i].text) << "row " << i;
    EXPECT_EQ(row.Top(), expected[i].top) << "row " << i << " " << row.Text();
    EXPECT_EQ(row.Height(), expected[i].height) << "row " << i << " " << row.Text();
    // Each row's first cell starts 2 units in from the page edge.
    EXPECT_EQ(row.cells[0].outline.Left, 2) << "row " << i;
  }
  // After the last separator at 947, 947 + 22 = 969.
  EXPECT_EQ(out.end_y, 969);

  // The other cells of the rows whose first cell says little.
  EXPECT_EQ(out.rows[5].Text(1), "Нан бородинский");
  // The quantity line's first cell is empty; the text and sum sit in cells 1 and 2.
  EXPECT_EQ(out.rows[6].Text(1), "2 дана/шт x 150 ₸");
  EXPECT_EQ(out.rows[6].Text(2), "300.00 ₸");
  EXPECT_EQ(out.rows[7].Text(1), "Жеңілдік 10%");
  EXPECT_EQ(out.rows[7].Text(2), "30.00 ₸");
  EXPECT_EQ(out.rows[8].Text(1), "Сүт / Молоко 2,5%");
  EXPECT_EQ(out.rows[9].Text(1), "1.5 л x 420.5 ₸");
  EXPECT_EQ(out.rows[9].Text(2), "630.75 ₸");
  EXPECT_EQ(out.rows[11].Text(1), "900.75 ₸");
  // The tax rate has no decimals when the fraction is zero, so 12.000 shows as "12 %".
  EXPECT_EQ(out.rows[12].Text(1), "12 %");
  EXPECT_EQ(out.rows[12].Text(2), "96.51 ₸");
  EXPECT_EQ(out.rows[13].Text(1), "900.75 ₸");
  EXPECT_EQ(out.rows[14].Text(1), "99.25 ₸");
  // Footer rows keep their label in cell 0 and the value in cell 1; cell 1 can have several lines
  // separated by \r.
  EXPECT_EQ(out.rows[20].Text(1), "Оператор\rАйгүль");
  EXPECT_EQ(out.rows[21].Text(1), "01.05.2024, 13:45:10");
  EXPECT_EQ(out.rows[22].Text(1), "МТН / РНМ \r010102360128");
  // This cell has four lines, which is why row 23 is 76 high.
  EXPECT_EQ(out.rows[23].Text(1), "ҚҚС сериясы\rНДС серия \r60001\r № 1234567");
}

TEST(ReceiptLayout, CellWidthsAlignmentsAndFonts) {
  const auto rows = Lay(render_test::SaleRequest(), render_test::SaleContext()).rows;
  const auto width = [&](std::size_t row, std::size_t cell) {
    return rows[row].cells.at(cell).outline.Width();
  };
  // Styles are compared as whole font values: family, size and style flags.
  const TCustomFont regular{"Ubuntu Mono", 18, 0}, bold{"Ubuntu Mono", 18, fsBold};
  // Header, separator and title: 99 % centred; the separator grey, unwrapped.
  EXPECT_EQ(width(0, 0), 380);
  EXPECT_EQ(rows[0].cells[0].horz, TA::Center);
  EXPECT_EQ(width(3, 0), 380);
  EXPECT_EQ(rows[3].cells[0].color, kColorGrey);
  EXPECT_FALSE(rows[3].cells[0].word_wrap);
  EXPECT_EQ(rows[4].cells[0].font, bold);
  // Item number and name; the line's text and sum, the sum bold on the right.
  EXPECT_EQ(width(5, 0), 38);
  EXPECT_EQ(width(5, 1), 341);
  EXPECT_EQ(rows[5].cells[1].horz, TA::Leading);
  EXPECT_EQ(width(6, 0), 38);
  EXPECT_EQ(rows[6].cells[0].horz, TA::Center);
  // 59 % and 30 %: 226.56 gives 226 and 115.2 gives 115.
  EXPECT_EQ(width(6, 1), 226);
  EXPECT_EQ(width(6, 2), 115);
  EXPECT_EQ(rows[6].cells[2].horz, TA::Trailing);
  EXPECT_EQ(rows[6].cells[2].font, bold);
  // Only a commodity's sum is bold. The discount line below it keeps the regular font.
  EXPECT_EQ(rows[7].cells[2].font, regular);  // a discount's sum has no style
  // Total: label 50 % centred vertically, value 49 % bold 24 on the right.
  EXPECT_EQ(width(11, 0), 192);
  EXPECT_EQ(rows[11].cells[0].vert, TA::Center);
  EXPECT_EQ(width(11, 1), 188);
  EXPECT_EQ(rows[11].cells[1].font, (TCustomFont{"Ubuntu Mono", 24, fsBold}));
  EXPECT_EQ(rows[11].cells[1].horz, TA::Trailing);
  // Tax: 40 %, 19 % and 40 %, the figures right and centred.
  EXPECT_EQ(width(12, 0), 153);
  EXPECT_EQ(width(12, 1), 72);
  EXPECT_EQ(width(12, 2), 153);
  EXPECT_EQ(rows[12].cells[1].horz, TA::Trailing);
  EXPECT_EQ(rows[12].cells[2].vert, TA::Center);
  // Payments and change: 69 % and 30 %.
  EXPECT_EQ(width(13, 0), 264);
  EXPECT_EQ(width(13, 1), 115);
  EXPECT_EQ(rows[13].cells[0].vert, TA::Center);
  // OFD rows stop where the QR area starts.
  EXPECT_EQ(width(16, 0), 235);
  EXPECT_EQ(rows[16].cells[0].horz, TA::Leading);
  // Footer: 54 % and 45 %, both left and centred vertically.
  EXPECT_EQ(width(20, 0), 207);
  EXPECT_EQ(width(20, 1), 172);
  EXPECT_EQ(rows[20].cells[1].horz, TA::Leading);
  EXPECT_EQ(rows[20].cells[1].vert, TA::Center);
  // Advertisement: 99 %, left.
  EXPECT_EQ(width(25, 0), 380);
  EXPECT_EQ(rows[25].cells[0].horz, TA::Leading);
}

TEST(ReceiptLayout, QRCodeFillsItsAreaBesideTheOfdRows) {
  const auto request = render_test::SaleRequest();
  const auto rows = Lay(request, render_test::SaleContext()).rows;
  // Index 19 sits between the separator below the OFD rows (18) and the shift row (20), as in the
  // first test's table.
  const TRowSeen& qr = rows.at(19);
  ASSERT_TRUE(qr.cells.empty());
  // Area: 235..379 across, from 5 below the pen after the separator above the OFD rows
  // (439 + 22 + 15 + 5) to 5 above the bottom of the separator below them (622 + 22 - 5).
  const double left = 235, top = 481, w = 379 - 235.0, h = 639 - 481.0;
  const TQRMatrix matrix = EncodeQRCode(request.ticket().printed_ticket());
  // Whole-pixel modules (scale 1), the largest that fit; the corner on a pixel.
  const double m = std::max(2.0, std::floor(std::min(w, h) / matrix.size));
  const double dx = std::round(left + (w - m * matrix.size) / 2) - left;
  const double dy = std::round(top + (h - m * matrix.size) / 2) - top;
  // The quiet zone leaves row and column 0 empty; the finder pattern starts at module (1, 1).
  ASSERT_FALSE(qr.modules.empty());
  // The first recorded rectangle is the top row of the upper-left finder pattern. It is shifted by
  // one module for the quiet zone and is 7 modules wide because adjacent dark modules are merged
  // into one run.
  EXPECT_DOUBLE_EQ(qr.modules[0].Left, left + dx + m);
  EXPECT_DOUBLE_EQ(qr.modules[0].Top, top + dy + m);
  EXPECT_NEAR(qr.modules[0].Width(), 7 * m, 1e-9);  // the finder's top edge is one run
  double area = 0;
  std::size_t dark = 0;
  for (bool d : matrix.dark) dark += d;
  // Every rectangle must lie inside the area; the 1e-9 allows for floating-point error at the
  // right and bottom edges.
  for (const TRectF& r : qr.modules) {
    area += r.Width() * r.Height();
    EXPECT_GE(r.Left, left);
    EXPECT_LE(r.Right, left + w + 1e-9);
    EXPECT_GE(r.Top, top);
    EXPECT_LE(r.Bottom, top + h + 1e-9);
  }
  // The merged runs cover each dark module exactly once, so their total area is the dark-module
  // count times m squared.
  EXPECT_NEAR(area, dark * m * m, 1e-6);
}

// The copy mark goes in at index 4, above the title, at the title's former top of 126. Every row
// from there down moves 22, one line height, and nothing changes width or text.
TEST(ReceiptLayout, CopyMarkAddsOneRowAboveTheTitleAndChangesNothingElse) {
  TReceiptContext context = render_test::SaleContext();
  const TLaidOut original = Lay(render_test::SaleRequest(), context);
  context.is_copy = true;
  const TLaidOut copy = Lay(render_test::SaleRequest(), context);
  ASSERT_EQ(copy.rows.size(), original.rows.size() + 1);
  EXPECT_EQ(copy.rows[4].Text(), "*** КОПИЯ ДОКУМЕНТА ***");
  EXPECT_EQ(copy.rows[4].Top(), 126);
  EXPECT_EQ(copy.rows[4].cells[0].horz, TA::Center);
  EXPECT_EQ(copy.end_y, original.end_y + 22);
  for (std::size_t i = 0; i < original.rows.size(); ++i) {
    const TRowSeen& a = original.rows[i];
    // Rows before index 4 keep their index and position. Later rows move one index down and 22
    // units lower.
    const TRowSeen& b = copy.rows[i < 4 ? i : i + 1];
    const double shift = i < 4 ? 0 : 22;
    ASSERT_EQ(a.cells.size(), b.cells.size()) << i;
    for (std::size_t c = 0; c < a.cells.size(); ++c) {
      EXPECT_EQ(a.cells[c].text, b.cells[c].text) << i;
      EXPECT_EQ(a.cells[c].outline.Top + shift, b.cells[c].outline.Top) << i;
      EXPECT_EQ(a.cells[c].outline.Width(), b.cells[c].outline.Width()) << i;
    }
    // The QR row's modules move by the same 22. The other rows have no modules, so both sizes are
    // 0 there.
    ASSERT_EQ(a.modules.size(), b.modules.size());
    for (std::size_t k = 0; k < a.modules.size(); ++k)
      EXPECT_NEAR(a.modules[k].Top + shift, b.modules[k].Top, 1e-9);
  }
}

TEST(ReceiptLayout, AtScaleTwoCellsAreHalfAsWide) {
  const TLaidOut out = Lay(render_test::SaleRequest(), render_test::SaleContext(), 384, 2);
  // At scale 2 the page is 192 units: 99 % of 192 = 190.08 gives 190. The top margin of 5 does not
  // scale.
  EXPECT_EQ(out.rows[0].cells[0].outline.Width(), 190);
  EXPECT_EQ(out.rows[5].cells[1].outline.Width(), 170);  // 89 % of 192
  EXPECT_EQ(out.rows[0].Top(), 5);
}

// The rows that appear or change with the ticket's contents.
std::vector<std::string> AllTexts(const std::vector<TRowSeen>& rows) {
  // Every cell's text is collected, not just the first, so values in later cells can be found.
  std::vector<std::string> out;
  for (const TRowSeen& r : rows)
    for (const TCellSeen& c : r.cells) out.push_back(c.text);
  return out;
}

bool Has(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Each case starts from a fresh sale request and context, changes one thing, and checks which
// texts appear or vanish. The cases therefore do not affect each other.
TEST(ReceiptLayout, RowsFollowTheTicket) {
  using proto::ticket::TTicketRequest;
  const struct {
    const char* name;
    void (*change)(TTicketRequest&, TReceiptContext&);
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"offline ticket: the fiscal sign and the advertisement carry its number",
       [](TTicketRequest& t, TReceiptContext&) { t.set_offline_ticket_number(1001); },
       {"ФБ / ФП 1001\rавтономный", "Рахмет! Спасибо за покупку! Чек 1001\rавтономный"},
       {"ФБ / ФП 2468135790"}},
      {"no payments: one cash line with the amount taken",
       [](TTicketRequest& t, TReceiptContext&) { t.clear_payments(); },
       {"Қолма-қол ақшамен / Наличными", "1000.00 ₸"},
       {"Қолма-қол ақшамен\rНаличными"}},
      {"card and mobile payments",
       [](TTicketRequest& t, TReceiptContext&) {
         t.mutable_payments(0)->set_type(proto::common::PAYMENT_CARD);
         // The second payment copies the first (now a card payment) and then becomes mobile, so
         // both payment labels must appear and cash must not.
         t.add_payments()->CopyFrom(t.payments(0));
         t.mutable_payments(1)->set_type(proto::common::PAYMENT_MOBILE);
       },
       {"Картамен / Картой", "Мобильді / Мобильный (QR)"},
       {"Қолма-қол ақшамен\rНаличными"}},
      {"three taxes: only the first carries the label",
       [](TTicketRequest& t, TReceiptContext&) {
         t.add_taxes()->CopyFrom(t.taxes(0));
         // Percent is stored in thousandths: 12500 is 12.5 and 12345 is 12.345. The second case
         // rounds half to even, giving 12.34.
         t.mutable_taxes(1)->set_percent(12500);
         t.add_taxes()->CopyFrom(t.taxes(0));
         t.mutable_taxes(2)->set_percent(12345);  // 12.345 -> 12.34, half to even
       },
       {"12 %", "12.5 %", "12.34 %"},
       {}},
      {"ticket discount and markup above 0 are printed",
       [](TTicketRequest& t, TReceiptContext&) {
         // Discount of 5.00 and markup of 0.01: any amount above zero gets its row, down to the
         // smallest unit.
         render_test::SetMoney(*t.mutable_amounts()->mutable_discount()->mutable_sum(), 5, 0);
         render_test::SetMoney(*t.mutable_amounts()->mutable_markup()->mutable_sum(), 0, 1);
       },
       {"Жеңілдік / Скидка", "5.00 ₸", "Үстеме / Наценка", "0.01 ₸"},
       {}},
      {"ticket discount, markup and change of 0 are not",
       [](TTicketRequest& t, TReceiptContext&) {
         // All three set to zero, so none of their labels appears.
         render_test::SetMoney(*t.mutable_amounts()->mutable_discount()->mutable_sum(), 0, 0);
         render_test::SetMoney(*t.mutable_amounts()->mutable_markup()->mutable_sum(), 0, 0);
         render_test::SetMoney(*t.mutable_amounts()->mutable_change(), 0, 0);
       },
       {},
       {"Жеңілдік / Скидка", "Үстеме / Наценка", "Қайтарым / Сдача"}},
      {"customer IIN",
       [](TTicketRequest& t, TReceiptContext&) {
         t.mutable_extension_options()->set_customer_iin_or_bin("900101300123");
       },
       {"Сатып алушының ЖСН (БСН)\rИИН (БИН) покупателя\r900101300123"},
       {}},
      {"empty customer IIN prints no row",
       [](TTicketRequest& t, TReceiptContext&) {
         // An empty IIN is treated as missing; the row with an empty third line must not be drawn.
         t.mutable_extension_options()->set_customer_iin_or_bin("");
       },
       {},
       {"Сатып алушының ЖСН (БСН)\rИИН (БИН) покупателя\r"}},
      {"VAT certificate not printable",
       [](TTicketRequest&, TReceiptContext& c) { c.vat_certificate.is_printable = false; },
       {},
       {"ҚҚС сериясы\rНДС серия \r60001\r № 1234567"}},
      {"VAT certificate without a series",
       [](TTicketRequest&, TReceiptContext& c) { c.vat_certificate.series.clear(); },
       {},
       {"ҚҚС сериясы\rНДС серия \r\r № 1234567"}},
      {"unknown unit code: the unit is empty",
       [](TTicketRequest& t, TReceiptContext&) {
         // Quantity 1500 is 1.5 in thousandths. Code "6" maps to no unit, leaving the empty unit
         // between two spaces in "1.5  x 150 ₸".
         t.mutable_items(2)->mutable_commodity()->set_measure_unit_code("6");
         t.mutable_items(2)->mutable_commodity()->set_quantity(1500);
         render_test::SetMoney(*t.mutable_items(2)->mutable_commodity()->mutable_price(), 150, 0);
       },
       {"1.5  x 150 ₸"},
       {}},
      {"storno lines are not drawn; numbers count commodities only",
       [](TTicketRequest& t, TReceiptContext&) {
         // The storno item is added before the new commodity but is neither drawn nor numbered, so
         // the new commodity is number 3 and no item 4 exists.
         auto& storno = *t.add_items();
         storno.set_type(proto::ticket::ITEM_TYPE_STORNO_COMMODITY);
         storno.mutable_storno_commodity()->set_name("Отменённый товар");
         render_test::AddCommodity(t, "Үшінші", 1, "116", 0, 5, 0, 1);
       },
       {"3", "Үшінші", "0.001 кг x 0.05 ₸", "0.01 ₸"},
       {"4", "Отменённый товар"}},
      {"refund of a purchase",
       [](TTicketRequest& t, TReceiptContext&) {
         t.set_operation(proto::common::OPERATION_BUY_RETURN);
       },
       {"Сатып алу бойынша қайтарым / Возврат покупки"},
       {"Сатылым / Продажа"}},
      {"no advertisements: no advertisement rows",
       [](TTicketRequest&, TReceiptContext& c) { c.ads.clear(); },
       {},
       {"Рахмет! Спасибо за покупку! Чек 2468135790"}},
  };
  for (const auto& c : cases) {
    auto request = render_test::SaleRequest();
    auto context = render_test::SaleContext();
    // The change is applied to the ticket inside the request, so the laid-out request includes it.
    c.change(*request.mutable_ticket(), context);
    const auto texts = AllTexts(Lay(request, context).rows);
    for (const auto& t : c.present) EXPECT_TRUE(Has(texts, t)) << c.name << ": " << t;
    for (const auto& t : c.absent) EXPECT_FALSE(Has(texts, t)) << c.name << ": " << t;
  }
}

TEST(ReceiptLayout, OperationTitles) {
  const std::pair<proto::common::TOperationTypeEnum, const char*> cases[] = {
      {proto::common::OPERATION_BUY, "Сатып алу / Покупка"},
      {proto::common::OPERATION_BUY_RETURN, "Сатып алу бойынша қайтарым / Возврат покупки"},
      {proto::common::OPERATION_SELL, "Сатылым / Продажа"},
      {proto::common::OPERATION_SELL_RETURN, "Сату бойынша қайтарым / Возврат продажи"},
  };
  // Row 4 is the title row when there is no copy mark.
  for (const auto& [op, title] : cases) {
    auto request = render_test::SaleRequest();
    request.mutable_ticket()->set_operation(op);
    EXPECT_EQ(Lay(request, render_test::SaleContext()).rows.at(4).Text(), title);
  }
}

// A customer IIN adds a three-line row and its own separator before the OFD rows, pushing the QR
// area down.
TEST(ReceiptLayout, CustomerRowIsFollowedByASeparatorBeforeTheOfdRows) {
  auto request = render_test::SaleRequest();
  request.mutable_ticket()->mutable_extension_options()->set_customer_iin_or_bin("900101300123");
  const auto rows = Lay(request, render_test::SaleContext()).rows;
  // After the separator at 439 (+ 15): the customer row (3 lines), a separator, then the QR area.
  EXPECT_EQ(rows.at(16).Top(), 476);
  EXPECT_EQ(rows[16].Height(), 58);
  EXPECT_EQ(rows[17].Text(), kLine);
  EXPECT_EQ(rows[17].Top(), 534);
  // The separator ends at 534 + 22 = 556. The OFD row then starts 15 below, the same gap as after
  // the separator in the plain sale.
  EXPECT_EQ(rows[18].Top(), 556 + 15);  // the OFD row, after the QR area's 15
}

}  // namespace
}  // namespace korvane
