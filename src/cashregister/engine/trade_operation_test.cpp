// Receipts against the fake OFD on encrypted SQLite: the money computation and its refusals,
// online and offline completion, journalling together with the register's state.
#include "cashregister/engine/trade_operation.h"

#include <sys/wait.h>
#include <unistd.h>

#include "cashregister/engine/shifts.h"
#include "cashregister/testing/tickets.h"

namespace korvane::kkm_test {
namespace {

using fakes::TOfdScript;
using proto::common::OPERATION_BUY;
using proto::common::OPERATION_BUY_RETURN;
using proto::common::OPERATION_SELL;
using proto::common::OPERATION_SELL_RETURN;
using proto::common::PAYMENT_CARD;
using proto::common::PAYMENT_CASH;
using proto::ticket::ITEM_TYPE_COMMODITY;
using proto::ticket::ITEM_TYPE_DISCOUNT;
using proto::ticket::ITEM_TYPE_MARKUP;

// Runs against the fixture's register at shift 4, document 2, with the fake OFD and journal.
class TradeOperationTest : public FiscalTest {};

// One row of the money table, with amounts in currency units that U converts. A nonzero code
// expects a refusal, and the fields after it are then unused.
struct TMoneyCase {
  const char* name;
  TTicketSpec ticket;
  double drawer = 0;
  TResultCode code = 0;
  // Expected on success:
  std::vector<double> cash_payments = {};
  std::optional<double> taken = {};
  std::optional<double> change = {};
  double total = 0;
  double drawer_after = 0;
  double revenue_delta = 0;
};

// Refusal codes in the table: 55 card above total, 57 paid short, 56 nothing paid, 58 cash out
// above the drawer, 59 discount not below its goods, 65 discount with markup, 52 no goods, 77
// customer is the seller, 53 a discount taxed at a rate no commodity has.
TEST_F(TradeOperationTest, MoneyTable) {
  const std::vector<TMoneyCase> cases = {
      {"change",
       {.items = {{ITEM_TYPE_COMMODITY, 1000}}, .payments = {{PAYMENT_CASH, 1500}}},
       0,
       0,
       {1000},
       1500,
       500,
       1000,
       1000,
       1000},
      {"taken without cash payment",
       {.items = {{ITEM_TYPE_COMMODITY, 40}}, .payments = {{PAYMENT_CARD, 0}}, .taken = 50},
       0,
       0,
       {},
       50,
       10,
       40,
       40,
       40},
      {"several cash payments carry net cash once",
       {.items = {{ITEM_TYPE_COMMODITY, 100}},
        .payments = {{PAYMENT_CASH, 60}, {PAYMENT_CASH, 60}}},
       0,
       0,
       {100, 0},
       120,
       20,
       100,
       100,
       100},
      {"refund of a sale with a discount",
       {.op = OPERATION_SELL_RETURN,
        .items = {{ITEM_TYPE_COMMODITY, 100}},
        .payments = {{PAYMENT_CASH, 90}},
        .discount = 10},
       500,
       0,
       {90},
       90,
       {},
       90,
       410,
       -90},
      {"purchase takes cash from the drawer",
       {.op = OPERATION_BUY,
        .items = {{ITEM_TYPE_COMMODITY, 30}},
        .payments = {{PAYMENT_CASH, 30}}},
       100,
       0,
       {30},
       30,
       {},
       30,
       70,
       -30},
      {"refund of a purchase brings cash",
       {.op = OPERATION_BUY_RETURN,
        .items = {{ITEM_TYPE_COMMODITY, 30}},
        .payments = {{PAYMENT_CARD, 30}}},
       0,
       0,
       {},
       {},
       {},
       30,
       0,
       30},
      {"card above total with cash present",
       {.items = {{ITEM_TYPE_COMMODITY, 100}},
        .payments = {{PAYMENT_CASH, 10}, {PAYMENT_CARD, 101}}},
       0,
       55},
      {"paid less than total",
       {.items = {{ITEM_TYPE_COMMODITY, 100}}, .payments = {{PAYMENT_CASH, 99.99}}},
       0,
       57},
      {"nothing paid", {.items = {{ITEM_TYPE_COMMODITY, 100}}, .payments = {}}, 0, 56},
      {"refund of a sale above the drawer",
       {.op = OPERATION_SELL_RETURN,
        .items = {{ITEM_TYPE_COMMODITY, 100}},
        .payments = {{PAYMENT_CASH, 100}}},
       99.99,
       58},
      {"item discount equal to its commodity",
       {.items = {{ITEM_TYPE_COMMODITY, 100}, {ITEM_TYPE_DISCOUNT, 100}},
        .payments = {{PAYMENT_CASH, 100}}},
       0,
       59},
      {"ticket discount equal to the goods",
       {.items = {{ITEM_TYPE_COMMODITY, 100}}, .payments = {{PAYMENT_CASH, 100}}, .discount = 100},
       0,
       59},
      {"discount and markup at ticket level",
       {.items = {}, .payments = {{PAYMENT_CASH, 1}}, .discount = 1, .markup = 1},
       0,
       65},
      {"discount and markup after one commodity",
       {.items = {{ITEM_TYPE_COMMODITY, 100}, {ITEM_TYPE_DISCOUNT, 1}, {ITEM_TYPE_MARKUP, 1}},
        .payments = {{PAYMENT_CASH, 100}}},
       0,
       65},
      {"no goods", {.items = {}, .payments = {{PAYMENT_CASH, 10}}}, 0, 52},
      {"customer is the seller",
       {.items = {{ITEM_TYPE_COMMODITY, 1}},
        .payments = {{PAYMENT_CASH, 1}},
        .customer = "ab123456789012"},
       0,
       77},
      {"discount taxed at a rate no commodity has",
       {.items = {{ITEM_TYPE_COMMODITY, 100, "1", {{12000, 10.71}}}},
        .payments = {{PAYMENT_CASH, 90}},
        .discount = 10,
        .discount_taxes = {{16000, 1.38}}},
       0,
       53},
  };
  // Matches the customer id of the "customer is the seller" case only when case is ignored.
  reg_.reg_info.org.inn = "AB123456789012";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drawer, revenue and running sums restart per case, but the document number does not, so each
    // success moves it on.
    reg_.cash_sum = TMoney{U(c.drawer)};
    reg_.revenue = TMoney{};
    reg_.non_nullable_sums = {};
    // Counts taken before, so each case checks only its own effect on the server and journal.
    const auto sent_before = server_.Received().size();
    const auto rows_before = JournalRows().size();
    const std::uint32_t doc = reg_.shift_document_number;
    auto request = Ticket(c.ticket);
    const TResultRecord r = TradeOperation(reg_, request);
    ASSERT_EQ(r.ResultCode, c.code);
    // A refusal sends nothing, journals nothing, and leaves drawer, revenue and document number as
    // they were.
    if (c.code != 0) {
      EXPECT_EQ(server_.Received().size(), sent_before);  // refused before sending
      EXPECT_EQ(JournalRows().size(), rows_before);
      EXPECT_EQ(reg_.cash_sum.value, U(c.drawer));
      EXPECT_EQ(reg_.revenue.value, 0);
      EXPECT_EQ(reg_.shift_document_number, doc);
      continue;
    }
    const auto& t = request.ticket();
    EXPECT_EQ(Units(t.amounts().total()), U(c.total));
    std::vector<std::int64_t> cash;
    // Only the cash payments, in ticket order, to compare with the expected rewrite.
    for (const auto& p : t.payments())
      if (p.type() == PAYMENT_CASH) cash.push_back(Units(p.sum()));
    std::vector<std::int64_t> want;
    for (double v : c.cash_payments) want.push_back(U(v));
    EXPECT_EQ(cash, want);
    EXPECT_EQ(t.amounts().has_taken(), c.taken.has_value());
    if (c.taken) {
      EXPECT_EQ(Units(t.amounts().taken()), U(*c.taken));
    }
    EXPECT_EQ(t.amounts().has_change(), c.change.has_value());
    if (c.change) {
      EXPECT_EQ(Units(t.amounts().change()), U(*c.change));
    }
    EXPECT_EQ(reg_.cash_sum.value, U(c.drawer_after));
    EXPECT_EQ(reg_.revenue.value, U(c.revenue_delta));
    // The sums were reset at the start of the case, so this equals the ticket's total.
    EXPECT_EQ(reg_.non_nullable_sums[t.operation()].value, U(c.total));
    EXPECT_EQ(reg_.shift_document_number, doc + 1);
  }
}

// An online sale sends shift 4, document 2. The OFD's receipt number and check text reach only the
// journalled request, and the stored register moves to document 3 with req_num 11.
TEST_F(TradeOperationTest, OnlineSaleIsJournalledWithItsAnswerAndStoredWithTheRegister) {
  TOfdScript answer;
  answer.response = fakes::TicketResponse("T-555", "http://qr/555");
  server_.Push(answer);
  auto request = Sale(1000);
  ASSERT_EQ(TradeOperation(reg_, request).ResultCode, 0);

  const auto got = server_.Received();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].decoded);
  EXPECT_FALSE(got[0].request.ticket().has_printed_ticket());  // never sent
  EXPECT_EQ(got[0].request.ticket().fr_shift_number(), 4u);
  EXPECT_EQ(got[0].request.ticket().shift_document_number(), 2u);

  const auto rows = JournalRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].has_response);
  EXPECT_FALSE(rows[0].is_offline);
  EXPECT_EQ(rows[0].req_num, 11);
  EXPECT_EQ(rows[0].request.ticket().printed_document_number_old(), "T-555");
  EXPECT_EQ(rows[0].request.ticket().printed_ticket(), "http://qr/555");

  const TCashRegister stored = Stored();
  EXPECT_EQ(stored.shift_document_number, 3u);
  EXPECT_EQ(stored.req_num, 11);
  EXPECT_EQ(stored.cash_sum.value, U(1000));
  EXPECT_EQ(stored.shift_state, ssOpened);
  EXPECT_EQ(reg_.GetLastDocumentNumber(), 2u);
}

// Destroy writes the register's row only when its state differs from what the last commit stored.
// Overwriting the row with a mark beforehand shows whether it was written.
TEST_F(TradeOperationTest, ReleaseWritesTheRowOnlyWhenItDiffersFromTheLastCommit) {
  struct TCase {
    const char* name;
    bool sale;          // an accepted sale commits the register's state with its row
    bool change_after;  // the record changes after that commit
    bool written;       // the release writes the row
  };
  const TCase cases[] = {
      {"after an accepted sale", true, false, false},
      {"changed after the sale", true, true, true},
      {"loaded, nothing committed", false, false, true},
  };
  const std::int64_t id = reg_.ID;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ID is restored because the previous case's Destroy cleared it.
    reg_.ID = id;  // a release clears the record
    Reload();
    if (c.sale) {
      server_.Push(TOfdScript::Result(0));
      auto request = Sale(100);
      ASSERT_EQ(TradeOperation(reg_, request).ResultCode, 0);
    }
    if (c.change_after) reg_.local_name = "Till 2";
    // A mark in the row behind the record's back shows whether the release wrote it.
    const std::string mark =
        "{\"ofd_id\":" + std::to_string(reg_.ofd_id) + ",\"local_name\":\"mark\"}";
    QueryExecSQL(*conn_,
                 "UPDATE `" + CashRegisterTableName.Get() + "` SET `Object` = :p0 WHERE `ID` = :p1",
                 {{"p0", mark}, {"p1", id}});
    // The current name and row text are kept to compare after the release and to put the row back
    // afterwards.
    const std::string local_name = reg_.local_name, state = reg_.StoredRowText();
    const std::uint32_t document = reg_.shift_document_number;
    // The release under test.
    reg_.Destroy();
    TCashRegister stored;
    stored.FromJSON(
        QueryOpenSQL(*conn_,
                     "SELECT `Object` FROM `" + CashRegisterTableName.Get() + "` WHERE `ID` = :p0",
                     {{"p0", id}})
            .Row(0)
            .AsString("Object"));
    EXPECT_EQ(stored.local_name, c.written ? local_name : "mark");
    if (c.written) {
      EXPECT_EQ(stored.shift_document_number, document);
    }
    // The real state back for the next case.
    QueryExecSQL(*conn_,
                 "UPDATE `" + CashRegisterTableName.Get() + "` SET `Object` = :p0 WHERE `ID` = :p1",
                 {{"p0", state}, {"p1", id}});
  }
}

// The first receipt takes the register offline. The clock is fixed so the check text's date and
// time are known, and later offline receipts number on from 1001.
TEST_F(TradeOperationTest, OfflineSalesAreNumberedFrom1001WithTheReceiptCheckText) {
  server_.Push(TOfdScript::CloseAtOnce());  // the register goes offline on this receipt
  clock_.Set(EncodeDateTime({2024, 5, 1, 9, 5, 7, 0}));
  auto first = Sale(12.5);
  const TResultRecord r = TradeOperation(reg_, first);
  ASSERT_EQ(r.ResultCode, 0);
  EXPECT_TRUE(reg_.is_offline);
  EXPECT_EQ(first.ticket().offline_ticket_number(), 1001u);
  EXPECT_EQ(first.ticket().printed_document_number_old(), "1001");
  EXPECT_EQ(first.ticket().printed_ticket(),
            "http://check.example/?&i=1001&f=FNS-77&s=12.50&t=20240501T090507");

  auto second = Sale(3);
  ASSERT_EQ(TradeOperation(reg_, second).ResultCode, 0);
  EXPECT_EQ(second.ticket().offline_ticket_number(), 1002u);

  const auto rows = JournalRows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_TRUE(row.is_offline);
    EXPECT_FALSE(row.has_response);
    EXPECT_FALSE(row.is_processed);
  }
  EXPECT_EQ(rows[0].req_num, 11);
  EXPECT_EQ(rows[1].req_num, 12);
  // Stored with the rows: a register that holds offline rows is stored as offline.
  const TCashRegister stored = Stored();
  EXPECT_TRUE(stored.is_offline);
  EXPECT_EQ(stored.offline_ticket_number, 1002);
  EXPECT_EQ(stored.shift_document_number, 4u);
  EXPECT_EQ(stored.cash_sum.value, U(15.5));
}

// The OFD's result 15 comes back as 62. Nothing is journalled and drawer and document number stay,
// but req_num moves to 11 as on an accepted sale.
TEST_F(TradeOperationTest, RefusalByTheOfdConsumesTheNumberOnly) {
  server_.Push(TOfdScript::Result(15));  // 62
  auto request = Sale(10);
  EXPECT_EQ(TradeOperation(reg_, request).ResultCode, 62);
  EXPECT_TRUE(JournalRows().empty());
  EXPECT_EQ(reg_.cash_sum.value, 0);
  EXPECT_EQ(reg_.shift_document_number, 2u);
  EXPECT_EQ(reg_.req_num, 11);
  EXPECT_EQ(reg_.shift_state, ssOpened);
}

// Journal inserts fail while offline, giving 19, and everything the receipt would have changed is
// left or taken back, the offline number included.
TEST_F(TradeOperationTest, OfflineReceiptThatCannotBeJournalledFails) {
  reg_.is_offline = true;
  reg_.offline_start_date = kStart;
  BreakJournalInserts();
  auto request = Sale(10);
  EXPECT_EQ(TradeOperation(reg_, request).ResultCode, 19);
  EXPECT_EQ(reg_.cash_sum.value, 0);
  EXPECT_EQ(reg_.shift_document_number, 2u);
  EXPECT_EQ(reg_.offline_ticket_number, 0);  // the number is given again
  EXPECT_EQ(Stored().shift_document_number, 2u);
}

// 72 hours offline is refused with 18 before anything is journalled.
TEST_F(TradeOperationTest, OfflineTooLongIsRefused) {
  reg_.is_offline = true;
  reg_.offline_start_date = {kStart.ms - 72LL * 3'600'000};
  auto request = Sale(10);
  EXPECT_EQ(TradeOperation(reg_, request).ResultCode, 18);
  EXPECT_TRUE(JournalRows().empty());
}

// The engine stops after the journal write and before the caller is answered (the process ends
// without any save of its own): the next request finds the numbers the journal holds.
TEST_F(TradeOperationTest, ProcessEndingBeforeTheAnswerKeepsJournalAndNumbersTogether) {
  // The connection name is cleared on the parent's record before the fork, and the child alone
  // takes def_ back.
  reg_.SetDBConnectionName("");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    reg_.SetDBConnectionName(def_);
    auto request = Sale(10);
    const TResultRecord r = TradeOperation(reg_, request);
    ::_exit(r.ResultCode == 0 ? 0 : 1);  // no Destroy, no answer
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit status 0 means the child's sale was accepted.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // Document 3 and req_num 11 show that the child's commit stored the numbers with its journal
  // row.
  Reload();
  EXPECT_EQ(reg_.shift_document_number, 3u);
  EXPECT_EQ(reg_.req_num, 11);
  // The next sale follows on as document 3 with req_num 12, and the drawer holds 10 plus 5.
  auto next = Sale(5);
  ASSERT_EQ(TradeOperation(reg_, next).ResultCode, 0);
  const auto rows = JournalRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].request.ticket().shift_document_number(), 2u);
  EXPECT_EQ(rows[1].request.ticket().shift_document_number(), 3u);
  EXPECT_EQ(rows[1].req_num, 12);
  EXPECT_EQ(reg_.cash_sum.value, U(15));
}

}  // namespace
}  // namespace korvane::kkm_test
