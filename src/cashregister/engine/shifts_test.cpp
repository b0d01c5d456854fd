// Shift open, the 24-hour automatic close with its withdrawal, and the Z close online and offline.
#include "cashregister/engine/shifts.h"

#include "cashregister/engine/trade_operation.h"
#include "cashregister/engine/zx_report.h"
#include "cashregister/testing/tickets.h"

namespace korvane::kkm_test {
namespace {

using fakes::TOfdScript;
using proto::message::COMMAND_CLOSE_SHIFT;
using proto::message::COMMAND_MONEY_PLACEMENT;
using proto::message::COMMAND_TICKET;

// One hour in milliseconds, the unit of TDateTime::ms.
constexpr std::int64_t kHour = 3'600'000;

class ShiftsTest : public FiscalTest {
 protected:
  // Marks the shift open ms before kStart, the time the fixture's clock reads, so the overdue
  // check sees exactly that age.
  void OpenShiftAgo(std::int64_t ms) {
    reg_.shift_state = ssOpened;
    reg_.shift_open_date = {kStart.ms - ms};
  }
  // One entry per frame the fake OFD received, with -1 for a frame that could not be decoded, so
  // indices line up with Received().
  std::vector<int> SentCommands() {
    std::vector<int> out;
    for (const auto& f : server_.Received()) out.push_back(f.decoded ? f.request.command() : -1);
    return out;
  }
};

// At the boundary, one second short of 24 hours sends only the ticket. Exactly 24 hours sends a
// close first, so the ticket opens shift 5 at document 1 and the shift reopens at the current
// time.
TEST_F(ShiftsTest, OnlyAShiftOf24WholeHoursIsClosedBeforeATicket) {
  struct TCase {
    std::int64_t open_for;
    bool closed;
  } cases[] = {{24 * kHour - 1000, false}, {24 * kHour, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open_for);
    // The counters are reset per case because the register carries over from the case before.
    reg_.fr_shift_number = 4;
    reg_.shift_document_number = 2;
    OpenShiftAgo(c.open_for);
    // Frames are counted from here, so each case checks only what it sent.
    const auto sent_before = server_.Received().size();
    auto ticket = Sale(10);
    ASSERT_EQ(TradeOperation(reg_, ticket).ResultCode, 0);
    const auto sent = SentCommands();
    ASSERT_EQ(sent.size() - sent_before, c.closed ? 2u : 1u);
    if (c.closed) {
      EXPECT_EQ(sent[sent_before], COMMAND_CLOSE_SHIFT);
    }
    EXPECT_EQ(ticket.ticket().fr_shift_number(), c.closed ? 5u : 4u);
    EXPECT_EQ(ticket.ticket().shift_document_number(), c.closed ? 1u : 2u);
    EXPECT_EQ(reg_.shift_open_date.ms, c.closed ? kStart.ms : kStart.ms - c.open_for);
  }
}

// A zero open time is not overdue. A 48-hour shift is left alone for any command other than a
// ticket, and nothing reaches the server.
TEST_F(ShiftsTest, OpenWithoutOpenTimeIsNeverOverdueAndOtherCommandsDoNotClose) {
  reg_.shift_state = ssOpened;
  reg_.shift_open_date = {};
  EXPECT_FALSE(IsShiftOverdue(reg_));
  OpenShiftAgo(48 * kHour);
  doCheckShiftDuration(reg_, proto::message::COMMAND_REPORT);
  EXPECT_TRUE(server_.Received().empty());
  EXPECT_EQ(reg_.shift_state, ssOpened);
}

// The automatic close withdraws the drawer first (document 7), the close carries 8; a ticket
// refused afterwards must not lose the close: the next ticket neither withdraws nor closes again.
TEST_F(ShiftsTest, AutomaticCloseWithWithdrawalSurvivesARefusedTicket) {
  // The drawer holds 500 to withdraw, the next document is 7, and index 2 of the running sums
  // holds 700. The state is stored so that Reload later reads it.
  reg_.auto_withdraw_money = true;
  reg_.cash_sum = TMoney{U(500)};
  reg_.shift_document_number = 7;
  reg_.non_nullable_sums[2] = TMoney{U(700)};
  OpenShiftAgo(25 * kHour);
  ASSERT_TRUE(StoreRegister(reg_));

  auto refund = Ticket({.op = proto::common::OPERATION_SELL_RETURN,
                        .items = {{proto::ticket::ITEM_TYPE_COMMODITY, 100}},
                        .payments = {{proto::common::PAYMENT_CASH, 100}}});
  // The refund of 100 is checked against the drawer after the automatic close withdrew all of it,
  // so it fails with 58 after two documents were already sent.
  EXPECT_EQ(TradeOperation(reg_, refund).ResultCode, 58);  // the drawer was just emptied

  const auto got = server_.Received();
  // The withdrawal and the close only; the refused refund is never sent.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].request.command(), COMMAND_MONEY_PLACEMENT);
  const auto& close = got[1].request.close_shift();
  EXPECT_EQ(got[1].request.command(), COMMAND_CLOSE_SHIFT);
  // The close carries 8 because the withdrawal took 7.
  EXPECT_EQ(close.printed_document_number(), 8u);
  EXPECT_TRUE(close.withdraw_money());
  // The close reports the shift it ends, the fixture's shift 4.
  EXPECT_EQ(close.fr_shift_number(), 4u);
  EXPECT_EQ(close.operator_().code(), 0u);
  EXPECT_EQ(close.operator_().name(), "auto_close_shift");
  const auto rows = JournalRows();
  // Two journal rows, one for the withdrawal and one for the close.
  ASSERT_EQ(rows.size(), 2u);

  // The endpoint does not save after a refusal: the next request loads what was stored.
  Reload();
  // Close advanced and stored: shift 5 at document 1, drawer emptied by the withdrawal, revenue
  // zeroed, and start sums copied from the 700.
  EXPECT_EQ(reg_.fr_shift_number, 5u);
  EXPECT_EQ(reg_.shift_document_number, 1u);
  EXPECT_EQ(reg_.cash_sum.value, 0);
  EXPECT_EQ(reg_.revenue.value, 0);
  EXPECT_EQ(reg_.start_shift_non_nullable_sums[2].value, U(700));
  EXPECT_EQ(reg_.shift_state, ssClosed);

  // The stored closed shift reopens on this sale without a second withdrawal or close: one more
  // frame and one more row.
  auto sale = Sale(10);
  ASSERT_EQ(TradeOperation(reg_, sale).ResultCode, 0);
  EXPECT_EQ(server_.Received().size(), 3u);  // the sale only
  EXPECT_EQ(JournalRows().size(), 3u);
  EXPECT_EQ(sale.ticket().fr_shift_number(), 5u);
  EXPECT_EQ(sale.ticket().shift_document_number(), 1u);
}

// The CloseAtOnce script makes the register go offline on this request, so the Z close completes
// locally. The row holds only the offline-flagged request, and the counters still advance.
TEST_F(ShiftsTest, ZCloseOfflineCompletesLocallyAndTwoInARowRaiseTheShiftTwice) {
  reg_.shift_state = ssOpened;
  reg_.shift_open_date = {kStart.ms - kHour};
  server_.Push(TOfdScript::CloseAtOnce());
  proto::report::TZXReport report;
  const TResultRecord r = ZXReport(reg_, proto::report::REPORT_Z, report);
  ASSERT_EQ(r.ResultCode, 0);
  EXPECT_TRUE(reg_.is_offline);
  EXPECT_EQ(report.shift_number(), 4u);
  auto rows = JournalRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].is_offline);
  EXPECT_FALSE(rows[0].has_response);
  EXPECT_TRUE(rows[0].request.close_shift().is_offline());
  // The drawer is empty, so no withdrawal flag is set.
  EXPECT_FALSE(rows[0].request.close_shift().has_withdraw_money());
  EXPECT_EQ(reg_.fr_shift_number, 5u);
  EXPECT_EQ(reg_.shift_document_number, 1u);
  EXPECT_EQ(reg_.shift_state, ssClosed);

  // A second Z on the closed shift reports shift 5 with the cleared open time, which decodes to
  // 1970-01-01, and the stored shift moves to 6.
  proto::report::TZXReport second;
  ASSERT_EQ(ZXReport(reg_, proto::report::REPORT_Z, second).ResultCode, 0);
  EXPECT_EQ(second.shift_number(), 5u);
  EXPECT_EQ(ProtoDateTimeToDateTime(second.open_shift_time()),
            EncodeDateTime({1970, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(Stored().fr_shift_number, 6u);
}

// The OFD's result 15 comes back as 62. No row is written, and the shift number and open state
// stay as they were.
TEST_F(ShiftsTest, RefusedCloseChangesNothing) {
  reg_.shift_state = ssOpened;
  reg_.shift_open_date = {kStart.ms - kHour};
  server_.Push(TOfdScript::Result(15));
  proto::report::TZXReport report;
  EXPECT_EQ(ZXReport(reg_, proto::report::REPORT_Z, report).ResultCode, 62);
  EXPECT_TRUE(JournalRows().empty());
  EXPECT_EQ(reg_.fr_shift_number, 4u);
  EXPECT_EQ(reg_.shift_state, ssOpened);
}

}  // namespace
}  // namespace korvane::kkm_test
