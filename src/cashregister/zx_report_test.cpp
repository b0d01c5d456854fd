// Report contents from the journal of the shift, and the X, section and cashier reports.
#include "cashregister/zx_report.h"

#include "cashregister/trade_operation.h"
#include "fiscal_test_support.h"

namespace korvane::kkm_test {
namespace {

using fakes::TOfdScript;
using proto::common::OPERATION_SELL;
using proto::common::OPERATION_SELL_RETURN;
using proto::common::PAYMENT_CARD;
using proto::common::PAYMENT_CASH;
using proto::ticket::ITEM_TYPE_COMMODITY;
using proto::ticket::ITEM_TYPE_DISCOUNT;
using proto::ticket::ITEM_TYPE_STORNO_COMMODITY;

class ZXReportTest : public FiscalTest {
 protected:
  void Run(proto::message::TRequest ticket) {
    // A fatal assertion here returns only from Run; the calling test goes on after a failed
    // ticket.
    ASSERT_EQ(TradeOperation(reg_, ticket).ResultCode, 0);
  }
};

TEST_F(ZXReportTest, ReportReconcilesWithTheShiftsJournal) {
  // An earlier shift's sale counts only in the total counts.
  reg_.fr_shift_number = 3;
  Run(Sale(7, "B"));
  reg_.fr_shift_number = 4;
  reg_.shift_document_number = 1;

  // Net figures: 100 sold at 12% with tax 10.71, a storno of 55, and a discount of 10 with tax
  // 1.07; payments of 50 + 40 cover 100 - 10 = 90.
  Run(Ticket({.items = {{ITEM_TYPE_COMMODITY, 100, "A", {{12000, 10.71}}},
                        {ITEM_TYPE_STORNO_COMMODITY, 55, "A"},
                        {ITEM_TYPE_DISCOUNT, 10, "", {{12000, 1.07}}}},
              .payments = {{PAYMENT_CASH, 50}, {PAYMENT_CARD, 40}},
              .operator_code = 5,
              .operator_name = "Anna"}));
  Run(Ticket({.op = OPERATION_SELL_RETURN,
              .items = {{ITEM_TYPE_COMMODITY, 30, "A"}},
              .payments = {{PAYMENT_CASH, 30}},
              .operator_code = 6,
              .operator_name = "Boris"}));
  // An offline sale not yet uploaded.
  server_.Push(TOfdScript::CloseAtOnce());
  Run(Sale(20, "C"));
  ASSERT_TRUE(reg_.is_offline);
  reg_.is_offline = false;  // back online for the report
  reg_.offline_start_date = {};
  // A negative revenue is reported as an is_negative flag with the absolute sum 50.
  reg_.revenue = TMoney{U(-50)};

  proto::report::TZXReport x;
  const auto doc = reg_.shift_document_number;
  // The X report uses a document number, so shift_document_number moves on by one and the last
  // document number becomes the one it had before.
  ASSERT_EQ(ZXReport(reg_, proto::report::REPORT_X, x).ResultCode, 0);
  EXPECT_EQ(reg_.shift_document_number, doc + 1);
  EXPECT_EQ(reg_.GetLastDocumentNumber(), doc);

  // Sections: A sold and refunded (two entries), then C; the storno line adds nothing.
  ASSERT_EQ(x.sections_size(), 3);
  EXPECT_EQ(x.sections(0).section_code(), "A");
  EXPECT_EQ(x.sections(0).operations(0).operation(), OPERATION_SELL);
  EXPECT_EQ(Units(x.sections(0).operations(0).sum()), U(100));
  EXPECT_EQ(x.sections(1).section_code(), "A");
  EXPECT_EQ(x.sections(1).operations(0).operation(), OPERATION_SELL_RETURN);
  EXPECT_EQ(x.sections(2).section_code(), "C");

  // Total result of sales: 100 - 10 + 20, counted by commodity lines.
  ASSERT_GE(x.total_result_size(), 1);
  const auto& sell_total = x.total_result(0);
  EXPECT_EQ(sell_total.operation(), OPERATION_SELL);
  // 110 is 100 - 10 + 20: the return is not netted here, the shift-3 sale of 7 is left out, and
  // count 2 is the two sale lines of shift 4.
  EXPECT_EQ(Units(sell_total.sum()), U(110));
  EXPECT_EQ(sell_total.count(), 2u);

  // The discount's tax is taken away from its rate.
  ASSERT_EQ(x.taxes_size(), 1);
  EXPECT_EQ(x.taxes(0).percent(), 12000u);
  // Tax 10.71 - 1.07 = 9.64, turnover 100 - 10 = 90, and 90 - 9.64 = 80.36 without tax.
  EXPECT_EQ(Units(x.taxes(0).operations(0).sum()), U(9.64));
  EXPECT_EQ(Units(x.taxes(0).operations(0).turnover()), U(90));
  EXPECT_EQ(Units(x.taxes(0).operations(0).turnover_without_tax()), U(80.36));

  // Ticket statistics: earlier shift in the total count, the offline row counted.
  const proto::report::TTicketOperation* sells = nullptr;
  for (const auto& t : x.ticket_operations())
    if (t.operation() == OPERATION_SELL) sells = &t;
  ASSERT_NE(sells, nullptr);
  // The total count of 3 includes the shift-3 sale; the shift count of 2 does not.
  EXPECT_EQ(sells->tickets_total_count(), 3u);
  EXPECT_EQ(sells->tickets_count(), 2u);
  EXPECT_EQ(sells->offline_count(), 1u);
  EXPECT_EQ(Units(sells->tickets_sum()), U(110));
  ASSERT_EQ(sells->payments_size(), 2);
  EXPECT_EQ(Units(sells->payments(0).sum()), U(70));  // 50 net cash + 20
  EXPECT_EQ(sells->payments(1).payment(), PAYMENT_CARD);

  EXPECT_TRUE(x.revenue().is_negative());
  EXPECT_EQ(Units(x.revenue().sum()), U(50));

  // Sent and journalled with the report.
  const auto rows = JournalRows();
  EXPECT_EQ(rows.back().request.command(), proto::message::COMMAND_REPORT);
  EXPECT_TRUE(rows.back().has_response);
}

// The operator and section reports are built without sending or journalling anything, yet each one
// still takes a document number, hence doc + 2.
TEST_F(ZXReportTest, CashierAndSectionReportsAreBuiltOnlyAndChecksumNamesTheReport) {
  Run(Ticket({.items = {{ITEM_TYPE_COMMODITY, 10, "A"}},
              .payments = {{PAYMENT_CASH, 10}},
              .operator_code = 5,
              .operator_name = "Anna"}));
  const auto sent = server_.Received().size();
  const auto rows = JournalRows().size();
  // A fixed clock makes the time in the checksum text known; the 400 milliseconds do not appear in
  // it.
  clock_.Set(EncodeDateTime({2024, 3, 1, 10, 20, 30, 400}));

  proto::report::TZXReport cashiers;
  const auto doc = reg_.shift_document_number;
  ASSERT_EQ(ZXReport(reg_, proto::report::REPORT_OPERATORS, cashiers).ResultCode, 0);
  ASSERT_EQ(cashiers.sections_size(), 1);
  EXPECT_EQ(cashiers.sections(0).section_code(), "[5] Anna");
  EXPECT_EQ(cashiers.checksum(), MD5Hex("REPORT / type=3 / kkm_id=" + std::to_string(reg_.ID) +
                                        " / shift_number=4 / 2024-03-01 10:20:30"));

  proto::report::TZXReport sections;
  ASSERT_EQ(ZXReport(reg_, proto::report::REPORT_SECTIONS, sections).ResultCode, 0);
  EXPECT_EQ(sections.sections(0).section_code(), "A");
  EXPECT_EQ(server_.Received().size(), sent);
  EXPECT_EQ(JournalRows().size(), rows);
  EXPECT_EQ(reg_.shift_document_number, doc + 2);
}

// With the server closing at once, the X report is still journalled, as an offline row without a
// response.
TEST_F(ZXReportTest, XReportOfflineIsJournalledWithoutResponse) {
  server_.Push(TOfdScript::CloseAtOnce());
  proto::report::TZXReport x;
  ASSERT_EQ(ZXReport(reg_, proto::report::REPORT_X, x).ResultCode, 0);
  EXPECT_EQ(x.shift_number(), 4u);
  EXPECT_EQ(x.sections_size(), 0);
  const auto rows = JournalRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].is_offline);
  EXPECT_FALSE(rows[0].has_response);
  EXPECT_TRUE(rows[0].request.report().is_offline());
  // Reads the register's row from the database rather than reg_, to see that the new document
  // number was stored.
  EXPECT_EQ(Stored().shift_document_number, 3u);
}

TEST_F(ZXReportTest, BadTypeAndNegativeCashFail) {
  proto::report::TZXReport r;
  // Report type 4 makes BuildZXReport throw.
  EXPECT_THROW(BuildZXReport(reg_, r, 4), EResultError);
  reg_.cash_sum = TMoney{-1};
  proto::report::TZXReport x;
  // A negative cash sum stops a section report, with the result code this test expects.
  EXPECT_EQ(ZXReport(reg_, proto::report::REPORT_SECTIONS, x).ResultCode, 53);
}

}  // namespace
}  // namespace korvane::kkm_test
