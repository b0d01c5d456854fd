// Report contents from the journal of the shift, and the X, section and cashier reports.
#include "cashregister/engine/zx_report.h"

#include <algorithm>
#include <boost/json.hpp>
#include <functional>

#include "cashregister/engine/money_placement.h"
#include "cashregister/engine/offline_queue.h"
#include "cashregister/engine/trade_operation.h"
#include "cashregister/testing/message_text.h"
#include "cashregister/testing/tickets.h"
#include "foundation/core/json_writer.h"
#include "foundation/db/db_helpers.h"

namespace korvane::kkm_test {
namespace {

using fakes::TOfdScript;
using proto::common::OPERATION_SELL;
using proto::common::OPERATION_SELL_RETURN;
using proto::common::PAYMENT_CARD;
using proto::common::PAYMENT_CASH;
using proto::ticket::ITEM_TYPE_COMMODITY;
using proto::ticket::ITEM_TYPE_DISCOUNT;
using proto::ticket::ITEM_TYPE_MARKUP;
using proto::ticket::ITEM_TYPE_STORNO_COMMODITY;

// Fixture over FiscalTest; Run feeds one request through TradeOperation and stops the test with a
// fatal assertion unless it returns 0, so every figure checked below rests on documents that were
// all accepted.
class ZXReportTest : public FiscalTest {
 protected:
  void Run(proto::message::TRequest ticket) {
    ASSERT_EQ(TradeOperation(reg_, ticket).ResultCode, 0);
  }
};

// Worked figures: the shift-4 sale is 100 in A taxed 10.71 at 12000, a storno line of 55 and a
// discount of 10 taxed 1.07, paid 50 cash and 40 card; the refund is 30 cash by another operator;
// the offline sale is 20 in C. The earlier shift's sale of 7 in B appears in no section and only
// in tickets_total_count.
TEST_F(ZXReportTest, ReportReconcilesWithTheShiftsJournal) {
  // An earlier shift's sale counts only in the total counts.
  reg_.fr_shift_number = 3;
  Run(Sale(7, "B"));
  // A new shift is set by hand here rather than by a Z report: the shift number moves on and
  // document numbering starts again at 1.
  reg_.fr_shift_number = 4;
  reg_.shift_document_number = 1;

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
  // The offline state is cleared by hand so the X report goes to the OFD and is journalled with a
  // response; revenue is set negative to see how its sign is reported.
  reg_.is_offline = false;  // back online for the report
  reg_.offline_start_date = {};
  reg_.revenue = TMoney{U(-50)};

  proto::report::TZXReport x;
  // The report takes the current document number: afterwards the last number is the old value and
  // the counter has moved on by one.
  const auto doc = reg_.shift_document_number;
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
  EXPECT_EQ(Units(sell_total.sum()), U(110));
  EXPECT_EQ(sell_total.count(), 2u);

  // The discount's tax is taken away from its rate.
  ASSERT_EQ(x.taxes_size(), 1);
  EXPECT_EQ(x.taxes(0).percent(), 12000u);
  EXPECT_EQ(Units(x.taxes(0).operations(0).sum()), U(9.64));
  EXPECT_EQ(Units(x.taxes(0).operations(0).turnover()), U(90));
  EXPECT_EQ(Units(x.taxes(0).operations(0).turnover_without_tax()), U(80.36));

  // Ticket statistics: earlier shift in the total count, the offline row counted.
  const proto::report::TTicketOperation* sells = nullptr;
  for (const auto& t : x.ticket_operations())
    if (t.operation() == OPERATION_SELL) sells = &t;
  ASSERT_NE(sells, nullptr);
  EXPECT_EQ(sells->tickets_total_count(), 3u);
  EXPECT_EQ(sells->tickets_count(), 2u);
  EXPECT_EQ(sells->offline_count(), 1u);
  EXPECT_EQ(Units(sells->tickets_sum()), U(110));
  ASSERT_EQ(sells->payments_size(), 2);
  EXPECT_EQ(Units(sells->payments(0).sum()), U(70));  // 50 net cash + 20
  EXPECT_EQ(sells->payments(1).payment(), PAYMENT_CARD);

  // A revenue of -50 is given as its size, 50, with is_negative set.
  EXPECT_TRUE(x.revenue().is_negative());
  EXPECT_EQ(Units(x.revenue().sum()), U(50));

  // Sent and journalled with the report.
  const auto rows = JournalRows();
  // The X report is the journal's last row and holds the OFD's response, since the register was
  // back online.
  EXPECT_EQ(rows.back().request.command(), proto::message::COMMAND_REPORT);
  EXPECT_TRUE(rows.back().has_response);
}

// A whole shift against figures worked out by hand: two sections, a markup item and a ticket-level
// markup, a ticket-level discount with tax, a refund with change, card payments, and a
// withdrawal and a sale completed offline; the earlier shift counts in the total counts only.
TEST_F(ZXReportTest, XAndZReportsMatchTheHandComputedShift) {
  // Shift 3 has a sale of 7 in A and a deposit of 3; they reach only the total counts, the
  // start-of-shift sums and the cash in the drawer.
  reg_.fr_shift_number = 3;
  Run(Sale(7, "A"));
  ASSERT_EQ(MoneyPlacement(reg_, proto::report::MONEY_PLACEMENT_DEPOSIT, TMoney{U(3)}).ResultCode,
            0);
  // The next shift, as a close would leave it.
  reg_.fr_shift_number = 4;
  reg_.shift_document_number = 1;
  // Revenue restarts from zero and the start-of-shift sums take the running sums, so
  // start_shift_non_nullable_sums shows sale 7 and non_nullable_sums shows sale 7 + 389 = 396.
  reg_.revenue = TMoney{};
  reg_.start_shift_non_nullable_sums = reg_.non_nullable_sums;

  // 100 + 50 + markup 5 = 155, paid 100 cash and 80 card: change 25, cash kept 75.
  Run(Ticket({.items = {{ITEM_TYPE_COMMODITY, 100, "A", {{12000, 10.71}}},
                        {ITEM_TYPE_COMMODITY, 50, "B", {{12000, 5.36}}},
                        {ITEM_TYPE_MARKUP, 5, "", {{12000, 0.54}}}},
              .payments = {{PAYMENT_CASH, 100}, {PAYMENT_CARD, 80}}}));
  // 200 less a ticket-level discount of 20 taxed 2.14: 180 cash.
  Run(Ticket({.items = {{ITEM_TYPE_COMMODITY, 200, "A", {{12000, 21.43}}}},
              .payments = {{PAYMENT_CASH, 180}},
              .discount = 20,
              .discount_taxes = {{12000, 2.14}}}));
  // Refund of 30 paid out of 50 cash: change 20.
  Run(Ticket({.op = OPERATION_SELL_RETURN,
              .items = {{ITEM_TYPE_COMMODITY, 30, "B"}},
              .payments = {{PAYMENT_CASH, 50}}}));
  // 40 with a ticket-level markup of 4, by card.
  Run(Ticket(
      {.items = {{ITEM_TYPE_COMMODITY, 40, "B"}}, .payments = {{PAYMENT_CARD, 44}}, .markup = 4}));
  ASSERT_EQ(MoneyPlacement(reg_, proto::report::MONEY_PLACEMENT_DEPOSIT, TMoney{U(500)}).ResultCode,
            0);
  // The OFD connection closes at once, so the withdrawal of 100 is completed offline and the sale
  // of 10 in A that follows is taken offline too.
  server_.Push(TOfdScript::CloseAtOnce());
  ASSERT_EQ(
      MoneyPlacement(reg_, proto::report::MONEY_PLACEMENT_WITHDRAWAL, TMoney{U(100)}).ResultCode,
      0);
  ASSERT_TRUE(reg_.is_offline);
  Run(Sale(10, "A"));
  CheckOfflineQueue(reg_, false);  // uploaded, still counted as offline documents
  ASSERT_FALSE(reg_.is_offline);

  // Sections: A sells 100 + 200 + 10 = 310 (3), B sells 50 + 40 = 90 (2), 400 in all; the discount
  // is the ticket-level 20; markups are 5 + 4 = 9 across item and ticket level; total sale 400 -
  // 20 + 9 = 389. Tax at 12000: turnover 100 + 50 + 5 + 200 - 20 = 335, tax 10.71 + 5.36 + 0.54 +
  // 21.43 - 2.14 = 35.90, without tax 299.10.
  proto::report::TZXReport expected;
  // Payments are net of change: cash 75 + 180 + 10 = 265, card 80 + 44 = 124, refund cash 50 - 20
  // = 30. markup_sum 4 and discount_sum 20 hold the ticket-level amounts only. Cash is 10 from
  // shift 3 plus 75 + 180 - 30 + 500 - 100 + 10, giving 645; revenue is 389 - 30 = 359.
  ASSERT_TRUE(ParsePartial(R"pb(
                             shift_number: 4
                             sections {
                               section_code: "A"
                               operations {
                                 operation: OPERATION_SELL
                                 count: 3
                                 sum { bills: 310 coins: 0 }
                               }
                             }
                             sections {
                               section_code: "B"
                               operations {
                                 operation: OPERATION_SELL
                                 count: 2
                                 sum { bills: 90 coins: 0 }
                               }
                             }
                             sections {
                               section_code: "B"
                               operations {
                                 operation: OPERATION_SELL_RETURN
                                 count: 1
                                 sum { bills: 30 coins: 0 }
                               }
                             }
                             operations {
                               operation: OPERATION_SELL
                               count: 5
                               sum { bills: 400 coins: 0 }
                             }
                             operations {
                               operation: OPERATION_SELL_RETURN
                               count: 1
                               sum { bills: 30 coins: 0 }
                             }
                             discounts {
                               operation: OPERATION_SELL
                               count: 1
                               sum { bills: 20 coins: 0 }
                             }
                             markups {
                               operation: OPERATION_SELL
                               count: 2
                               sum { bills: 9 coins: 0 }
                             }
                             total_result {
                               operation: OPERATION_SELL
                               count: 5
                               sum { bills: 389 coins: 0 }
                             }
                             total_result {
                               operation: OPERATION_SELL_RETURN
                               count: 1
                               sum { bills: 30 coins: 0 }
                             }
                             taxes {
                               tax_type: 100
                               percent: 12000
                               operations {
                                 operation: OPERATION_SELL
                                 turnover { bills: 335 coins: 0 }
                                 sum { bills: 35 coins: 90 }
                                 turnover_without_tax { bills: 299 coins: 10 }
                               }
                             }
                             start_shift_non_nullable_sums {
                               operation: OPERATION_SELL
                               sum { bills: 7 coins: 0 }
                             }
                             ticket_operations {
                               operation: OPERATION_SELL
                               tickets_total_count: 5
                               tickets_count: 4
                               tickets_sum { bills: 389 coins: 0 }
                               payments {
                                 payment: PAYMENT_CASH
                                 sum { bills: 265 coins: 0 }
                                 count: 3
                               }
                               payments {
                                 payment: PAYMENT_CARD
                                 sum { bills: 124 coins: 0 }
                                 count: 2
                               }
                               offline_count: 1
                               discount_sum { bills: 20 coins: 0 }
                               markup_sum { bills: 4 coins: 0 }
                               change_sum { bills: 25 coins: 0 }
                             }
                             ticket_operations {
                               operation: OPERATION_SELL_RETURN
                               tickets_total_count: 1
                               tickets_count: 1
                               tickets_sum { bills: 30 coins: 0 }
                               payments {
                                 payment: PAYMENT_CASH
                                 sum { bills: 30 coins: 0 }
                                 count: 1
                               }
                               offline_count: 0
                               discount_sum { bills: 0 coins: 0 }
                               markup_sum { bills: 0 coins: 0 }
                               change_sum { bills: 20 coins: 0 }
                             }
                             money_placements {
                               operation: MONEY_PLACEMENT_DEPOSIT
                               operations_total_count: 2
                               operations_count: 1
                               operations_sum { bills: 500 coins: 0 }
                               offline_count: 0
                             }
                             money_placements {
                               operation: MONEY_PLACEMENT_WITHDRAWAL
                               operations_total_count: 1
                               operations_count: 1
                               operations_sum { bills: 100 coins: 0 }
                               offline_count: 1
                             }
                             cash_sum { bills: 645 coins: 0 }
                             revenue {
                               sum { bills: 359 coins: 0 }
                               is_negative: false
                             }
                             non_nullable_sums {
                               operation: OPERATION_SELL
                               sum { bills: 396 coins: 0 }
                             }
                             non_nullable_sums {
                               operation: OPERATION_SELL_RETURN
                               sum { bills: 30 coins: 0 }
                             }
                           )pb",
                           &expected));
  // The moments are the clock's; everything else is compared field by field.
  const auto without_times = [](proto::report::TZXReport r) {
    // Works on a copy and clears the clock-dependent fields; the checksum goes too, since it is
    // built from the report's date and time, as the next test shows.
    r.clear_date_time();
    r.clear_open_shift_time();
    r.clear_close_shift_time();
    r.clear_checksum();
    return r;
  };
  // An X and then a Z from the same state both equal the expected report, so the X report's own
  // document changes no figure; only the Z moves the shift number on to 5.
  for (const auto type : {proto::report::REPORT_X, proto::report::REPORT_Z}) {
    SCOPED_TRACE(type);
    proto::report::TZXReport got;
    ASSERT_EQ(ZXReport(reg_, type, got).ResultCode, 0);
    EXPECT_TRUE(SameMessage(without_times(expected), without_times(got)));
  }
  EXPECT_EQ(reg_.fr_shift_number, 5u);
}

// Neither the cashier nor the section report reaches the OFD server or the journal, yet each still
// takes a document number. The checksum is the MD5 hex of a text naming type 3, the register ID,
// shift 4 and the time to the second, so the clock's 400 milliseconds do not appear.
TEST_F(ZXReportTest, CashierAndSectionReportsAreBuiltOnlyAndChecksumNamesTheReport) {
  Run(Ticket({.items = {{ITEM_TYPE_COMMODITY, 10, "A"}},
              .payments = {{PAYMENT_CASH, 10}},
              .operator_code = 5,
              .operator_name = "Anna"}));
  const auto sent = server_.Received().size();
  const auto rows = JournalRows().size();
  clock_.Set(EncodeDateTime({2024, 3, 1, 10, 20, 30, 400}));

  proto::report::TZXReport cashiers;
  const auto doc = reg_.shift_document_number;
  ASSERT_EQ(ZXReport(reg_, proto::report::REPORT_OPERATORS, cashiers).ResultCode, 0);
  ASSERT_EQ(cashiers.sections_size(), 1);
  // A cashier report puts each operator in its own section, named "[code] name".
  EXPECT_EQ(cashiers.sections(0).section_code(), "[5] Anna");
  EXPECT_EQ(cashiers.checksum(), MD5Hex("REPORT / type=3 / kkm_id=" + std::to_string(reg_.ID) +
                                        " / shift_number=4 / 2024-03-01 10:20:30"));

  proto::report::TZXReport sections;
  ASSERT_EQ(ZXReport(reg_, proto::report::REPORT_SECTIONS, sections).ResultCode, 0);
  EXPECT_EQ(sections.sections(0).section_code(), "A");
  // Nothing was sent and no row was added, but the document counter moved on by one for each of
  // the two reports.
  EXPECT_EQ(server_.Received().size(), sent);
  EXPECT_EQ(JournalRows().size(), rows);
  EXPECT_EQ(reg_.shift_document_number, doc + 2);
}

// With the connection closed at once, the X report is still built and journalled as one offline
// row with no response, and its request carries is_offline; an empty shift gives no sections.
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
  // The document number is checked in the register object as stored, not only in memory.
  EXPECT_EQ(Stored().shift_document_number, 3u);
}

// The lifetime counts of the register, by kind, as the report gives them.
std::vector<std::uint32_t> TotalCounts(const proto::report::TZXReport& report) {
  // Six slots: ticket operations by enum value at 0..3, money placements by enum value moved to
  // 4..5. As the expected vectors below show, purchases land at 0, sales at 2, refunds at 3,
  // deposits at 4 and withdrawals at 5.
  std::vector<std::uint32_t> counts(6, 0);
  for (const auto& t : report.ticket_operations()) counts[t.operation()] = t.tickets_total_count();
  for (const auto& m : report.money_placements())
    counts[4 + m.operation()] = m.operations_total_count();
  return counts;
}

// A mixed day and the next shift's sale, every kind of document through every completion path:
// the totals the register counts forward with each row stay those of a fresh walk of its journal,
// and no load or report has to count them again.
TEST_F(ZXReportTest, KeptLifetimeTotalsFollowEveryDocumentAsAJournalWalkCountsThem) {
  Reload();  // as the service loads it: the totals are checked once, then counted forward
  ASSERT_TRUE(reg_.LifetimeTotalsChecked());
  Run(Sale(100, "A"));
  Run(Ticket({.op = OPERATION_SELL_RETURN,
              .items = {{ITEM_TYPE_COMMODITY, 30, "A"}},
              .payments = {{PAYMENT_CASH, 30}}}));
  ASSERT_EQ(MoneyPlacement(reg_, proto::report::MONEY_PLACEMENT_DEPOSIT, TMoney{U(500)}).ResultCode,
            0);
  Run(Ticket({.op = proto::common::OPERATION_BUY,
              .items = {{ITEM_TYPE_COMMODITY, 20, "A"}},
              .payments = {{PAYMENT_CASH, 20}}}));
  // Refused by the OFD: their rows, written before they left, go, and so do their counts.
  server_.Push(TOfdScript::Result(16));
  auto refused = Sale(10);
  EXPECT_NE(TradeOperation(reg_, refused).ResultCode, 0);
  server_.Push(TOfdScript::Result(16));
  EXPECT_NE(
      MoneyPlacement(reg_, proto::report::MONEY_PLACEMENT_WITHDRAWAL, TMoney{U(5)}).ResultCode, 0);
  // Completed offline, then uploaded.
  server_.Push(TOfdScript::CloseAtOnce());
  ASSERT_EQ(
      MoneyPlacement(reg_, proto::report::MONEY_PLACEMENT_WITHDRAWAL, TMoney{U(100)}).ResultCode,
      0);
  // Both the withdrawal of 100 and the sale of 10 in B are completed offline and then uploaded by
  // CheckOfflineQueue.
  ASSERT_TRUE(reg_.is_offline);
  Run(Sale(10, "B"));
  CheckOfflineQueue(reg_, false);
  ASSERT_FALSE(reg_.is_offline);
  proto::report::TZXReport x, z, next;
  ASSERT_EQ(ZXReport(reg_, proto::report::REPORT_X, x).ResultCode, 0);
  ASSERT_EQ(ZXReport(reg_, proto::report::REPORT_Z, z).ResultCode, 0);
  Run(Sale(5, "A"));
  // After X, Z and the next shift's sale, the totals the register kept must equal a fresh count of
  // its journal.
  ExpectKeptTotalsMatchTheJournal();

  // The day: one purchase, two sales (100 and the offline 10), one refund, one deposit and one
  // offline withdrawal; the refused sale and withdrawal are not counted. X and Z give the same
  // totals.
  const std::vector<std::uint32_t> day = {1, 0, 2, 1, 1, 1};
  EXPECT_EQ(TotalCounts(x), day);
  EXPECT_EQ(TotalCounts(z), day);
  Reload();
  ASSERT_EQ(ZXReport(reg_, proto::report::REPORT_SECTIONS, next).ResultCode, 0);
  // After a reload, the next shift's sale of 5 raises the sales to 3.
  EXPECT_EQ(TotalCounts(next), (std::vector<std::uint32_t>{1, 0, 3, 1, 1, 1}));
  // No load or report in this test logs a line about lifetime totals, so none of them found the
  // kept totals wrong.
  for (const std::string& line : LogLines())
    EXPECT_EQ(line.find("Lifetime totals"), std::string::npos) << line;
}

// Kept totals that do not hold are found when the register is loaded and counted again from the
// journal, stored at once (every other field of the stored object keeps its bytes), and the
// report gives the journal's counts.
TEST_F(ZXReportTest, DamagedKeptTotalsAreCountedAgainFromTheJournalOnLoad) {
  // Reads the register's stored JSON text straight from its table row, without going through the
  // register's own load.
  const auto row_text = [this] {
    return QueryOpenSQL(
               *conn_,
               "SELECT `Object` FROM `" + CashRegisterTableName.Get() + "` WHERE `ID` = :p0",
               {{"p0", reg_.ID}})
        .Row(0)
        .AsString("Object");
  };
  // Writes a damaged text back into the same row, so the next Reload loads that text.
  const auto store_text = [this](const std::string& text) {
    QueryExecSQL(*conn_,
                 "UPDATE `" + CashRegisterTableName.Get() + "` SET `Object` = :p0 WHERE `ID` = :p1",
                 {{"p0", text}, {"p1", reg_.ID}});
  };
  Run(Sale(100, "A"));
  ASSERT_EQ(MoneyPlacement(reg_, proto::report::MONEY_PLACEMENT_DEPOSIT, TMoney{U(50)}).ResultCode,
            0);
  // Totals taken after the sale of 100 and the deposit of 50, before two more documents: a sealed
  // but stale copy for the fourth case.
  const boost::json::value older_totals =
      boost::json::parse(row_text()).as_object().at("lifetime_totals");
  Run(Sale(20, "A"));
  Run(Ticket({.op = OPERATION_SELL_RETURN,
              .items = {{ITEM_TYPE_COMMODITY, 20, "A"}},
              .payments = {{PAYMENT_CASH, 20}}}));

  struct TCase {
    const char* name;
    std::function<void(boost::json::object&)> damage;
    const char* logged;  // what the load says
  };
  // Each case damages one part of the kept totals and names the text the load must log for it; the
  // last case removes the totals altogether.
  const TCase cases[] = {
      {"a count changed",
       [](boost::json::object& o) {
         o["lifetime_totals"].as_object()["tickets"].as_array()[2] = 7;
       },
       "do not match the journal"},
      {"a placement count changed",
       [](boost::json::object& o) {
         o["lifetime_totals"].as_object()["placements"].as_array()[0] = 7;
       },
       "check value wrong"},
      {"the check value changed",
       [](boost::json::object& o) {
         o["lifetime_totals"].as_object()["check"] = "00000000000000000000000000000000";
       },
       "check value wrong"},
      {"sealed, but from before the last rows",
       [&](boost::json::object& o) { o["lifetime_totals"] = older_totals; },
       "do not match the journal"},
      {"an object stored before totals were kept",
       [](boost::json::object& o) { o.erase("lifetime_totals"); }, "counted from the journal"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::object damaged = boost::json::parse(row_text()).as_object();
    c.damage(damaged);
    const std::string stored = WriteJson(damaged);
    store_text(stored);
    const std::size_t lines = LogLines().size();
    // The reload must find the damage, count again from the journal and end with totals that match
    // it.
    Reload();
    ExpectKeptTotalsMatchTheJournal();
    const auto log = LogLines();
    // Only the log lines written since this case began are searched for the expected text.
    ASSERT_GT(log.size(), lines);
    EXPECT_TRUE(std::any_of(log.begin() + static_cast<std::ptrdiff_t>(lines), log.end(),
                            [&](const std::string& l) { return l.find(c.logged) != l.npos; }));
    // Only the totals were written: everything before them is the stored object's own text.
    const std::string now = row_text();
    // The recounted totals are written after every other field: up to ",\"lifetime_totals\"" the
    // row is unchanged, and when the key was erased the comparison takes the stored text without
    // its closing brace.
    const std::size_t kept = now.find(",\"lifetime_totals\"");
    ASSERT_NE(kept, std::string::npos);
    EXPECT_EQ(now.substr(0, kept),
              stored.substr(0, stored.find(",\"lifetime_totals\"") == std::string::npos
                                   ? stored.size() - 1
                                   : stored.find(",\"lifetime_totals\"")));

    proto::report::TZXReport report;
    ASSERT_EQ(ZXReport(reg_, proto::report::REPORT_SECTIONS, report).ResultCode, 0);
    // From the journal: sales of 100 and 20, one refund of 20, one deposit of 50 and no
    // withdrawal.
    EXPECT_EQ(TotalCounts(report), (std::vector<std::uint32_t>{0, 0, 2, 1, 1, 0}));
  }
}

TEST_F(ZXReportTest, BadTypeAndNegativeCashFail) {
  proto::report::TZXReport r;
  // Type 4 lies outside 0..3, so BuildZXReport raises.
  EXPECT_THROW(BuildZXReport(reg_, r, 4), EResultError);
  reg_.cash_sum = TMoney{-1};
  proto::report::TZXReport x;
  // ZXReport does not raise; a cash amount of -1 gives result code 53.
  EXPECT_EQ(ZXReport(reg_, proto::report::REPORT_SECTIONS, x).ResultCode, 53);
}

}  // namespace
}  // namespace korvane::kkm_test
