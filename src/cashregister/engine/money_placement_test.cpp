// Cash deposits and withdrawals online and offline against the fake OFD.
#include "cashregister/engine/money_placement.h"

#include <boost/json.hpp>

#include "cashregister/testing/ofd_register.h"

namespace korvane::kkm_test {
namespace {

using fakes::TOfdScript;
using proto::report::MONEY_PLACEMENT_DEPOSIT;
using proto::report::MONEY_PLACEMENT_WITHDRAWAL;
using proto::report::TMoneyPlacementEnum;

constexpr std::int64_t kUnit = 10000;  // one tenge in ten-thousandths

class MoneyPlacementTest : public OfdRegisterTest {
 protected:
  void SetUp() override {
    OfdRegisterTest::SetUp();
    reg_.cash_sum = TMoney{50 * kUnit};
    TCashRegisterOperator op;
    op.id = 8;
    op.name = "Aigerim";
    ASSERT_TRUE(reg_.SetOperator(op));
  }
  // Everything a failed operation must leave as it was.
  std::string Counters() const {
    return Format("%d %d %d %d %d",
                  {reg_.cash_sum.value, reg_.shift_document_number, reg_.fr_shift_number,
                   reg_.GetLastDocumentNumber(), reg_.GetLastShiftNumber()});
  }
};

// The register gives its pooled session back before it waits for the OFD, so a slow OFD holds
// none of the pool's sessions; the document's journal row and state take one again afterwards.
TEST_F(MoneyPlacementTest, NoPooledSessionIsHeldWhileTheOfdAnswers) {
  const auto pool = FindConnectionDefPool(def_);
  conn_->Close();  // it would share the thread's session with the register
  reg_.GetFDConnection()->Open();
  const long lent_before = static_cast<long>(pool->OpenCount() - pool->IdleCount());
  std::atomic<long> lent_during{-1};
  TOfdScript s = TOfdScript::Result(0);
  s.on_request = [&] { lent_during = static_cast<long>(pool->OpenCount() - pool->IdleCount()); };
  server_.Push(s);
  ASSERT_EQ(MoneyPlacement(reg_, MONEY_PLACEMENT_DEPOSIT, TMoney{100 * kUnit}).ResultCode, 0);
  EXPECT_EQ(lent_during, lent_before - 1);
  EXPECT_EQ(reg_.cash_sum.value, 150 * kUnit);
}

TEST_F(MoneyPlacementTest, DepositAndWithdrawalOnline) {
  TResultRecord r = MoneyPlacement(reg_, MONEY_PLACEMENT_DEPOSIT, TMoney{100 * kUnit});
  ASSERT_EQ(r.ResultCode, 0) << r.ResultText;
  EXPECT_EQ(reg_.cash_sum.value, 150 * kUnit);
  EXPECT_EQ(reg_.shift_document_number, 3u);
  EXPECT_EQ(reg_.GetLastDocumentNumber(), 2u);
  EXPECT_EQ(reg_.GetLastShiftNumber(), 4u);
  EXPECT_EQ(reg_.shift_state, ssClosed);  // no shift is opened
  EXPECT_EQ(reg_.req_num, 11);

  const auto sent = server_.Received();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].decoded);
  const auto& mp = sent[0].request.money_placement();
  EXPECT_EQ(sent[0].request.command(), proto::message::COMMAND_MONEY_PLACEMENT);
  EXPECT_EQ(mp.sum().bills(), 100u);
  EXPECT_EQ(mp.fr_shift_number(), 4u);
  EXPECT_EQ(mp.printed_document_number(), 2u);
  EXPECT_EQ(mp.operator_().code(), 8u);
  EXPECT_EQ(mp.operator_().name(), "Aigerim");
  EXPECT_FALSE(mp.has_is_offline());

  const auto json = boost::json::parse(r.ResultText).as_object();
  EXPECT_EQ(json.at("operation").to_number<int>(), 0);
  EXPECT_EQ(json.at("sum").at("bills").to_number<int>(), 100);
  EXPECT_EQ(json.at("is_offline").as_bool(), false);

  const auto rows = JournalRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].is_processed);
  EXPECT_TRUE(rows[0].has_response);
  EXPECT_EQ(rows[0].req_num, 11);

  // The whole drawer may go; a cent more may not.
  EXPECT_EQ(MoneyPlacement(reg_, MONEY_PLACEMENT_WITHDRAWAL, TMoney{150 * kUnit + 100}).ResultCode,
            58);
  // The drawer is compared with what the document carries: 150.004 is 150.00.
  r = MoneyPlacement(reg_, MONEY_PLACEMENT_WITHDRAWAL, TMoney{150 * kUnit + 40});
  EXPECT_EQ(r.ResultCode, 0) << r.ResultText;
  EXPECT_EQ(reg_.cash_sum.value, 0);
  EXPECT_EQ(server_.Received().back().request.money_placement().sum().bills(), 150u);
  EXPECT_EQ(server_.Received().back().request.money_placement().sum().coins(), 0u);
  EXPECT_TRUE(Logged("[TCashRegister.DoMoneyPlacement] cash_sum AFTER: 0.00"));
  EXPECT_TRUE(
      Logged("[TCashRegister.DoMoneyPlacement] OperationSum: 150.00 ([1] "
             "MONEY_PLACEMENT_WITHDRAWAL)"));
}

TEST_F(MoneyPlacementTest, RefusalsChangeNothing) {
  struct TCase {
    const char* name;
    int operation;
    std::int64_t sum;
    std::function<void()> arrange;
    TResultCode code;
    std::uint16_t req_num_after;  // a refused exchange still consumes a number
  };
  const TCase cases[] = {
      {"zero amount", 0, 0, nullptr, 2, 10},
      {"a deposit carried as 0.00", 0, 40, nullptr, 2, 10},
      {"a withdrawal carried as 0.00", 1, 50, nullptr, 2, 10},
      {"withdrawal carried as a cent above cash", 1, 50 * kUnit + 60, nullptr, 58, 10},
      {"negative amount", 1, -kUnit, nullptr, 2, 10},
      {"unknown operation", 2, kUnit, nullptr, 2, 10},
      {"withdrawal above cash", 1, 50 * kUnit + 100, nullptr, 58, 10},
      {"offline 72 hours", 0, kUnit,
       [this] {
         reg_.is_offline = true;
         reg_.offline_start_date = {kStart.ms - 259200 * 1000};
       },
       18, 10},
      {"blocked by the OFD", 0, kUnit, [this] { server_.Push(TOfdScript::Result(15, "blocked")); },
       62, 11},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    reg_.is_offline = false;
    reg_.offline_start_date = TDateTime{};
    reg_.req_num = 10;
    if (c.arrange) c.arrange();
    const std::string before = Counters();
    const TResultRecord r =
        MoneyPlacement(reg_, static_cast<TMoneyPlacementEnum>(c.operation), TMoney{c.sum});
    EXPECT_EQ(r.ResultCode, c.code);
    EXPECT_EQ(Counters(), before);
    EXPECT_EQ(reg_.req_num, c.req_num_after);
  }
  EXPECT_TRUE(JournalRows().empty());
  EXPECT_TRUE(
      Logged("[TCashRegister.DoMoneyPlacement] Result is not positive: [62] kkm_is_blocked"));
  // Amounts that are refused outright never reach the drawer's log line.
  EXPECT_EQ(CountLogged("[TCashRegister.DoMoneyPlacement] cash_sum BEFORE"), 4u);
}

TEST_F(MoneyPlacementTest, CompletedOfflineWhenOfdUnreachableOrAlreadyOffline) {
  server_.Push(TOfdScript::Result(254));  // goes offline on this one
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const TResultRecord r = MoneyPlacement(reg_, MONEY_PLACEMENT_DEPOSIT, TMoney{10 * kUnit});
    ASSERT_EQ(r.ResultCode, 0) << r.ResultText;
    EXPECT_TRUE(reg_.is_offline);
    EXPECT_TRUE(boost::json::parse(r.ResultText).at("is_offline").as_bool());
  }
  EXPECT_EQ(server_.Received().size(), 1u);  // offline, the second was never sent
  EXPECT_EQ(reg_.cash_sum.value, 70 * kUnit);
  EXPECT_EQ(reg_.shift_document_number, 4u);
  const auto rows = JournalRows();
  ASSERT_EQ(rows.size(), 2u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(rows[i].is_offline);
    EXPECT_FALSE(rows[i].is_processed);
    EXPECT_FALSE(rows[i].has_response);
    EXPECT_EQ(rows[i].req_num, static_cast<std::int64_t>(11 + i));
    EXPECT_TRUE(rows[i].request.money_placement().is_offline());
    EXPECT_EQ(rows[i].request.money_placement().printed_document_number(), 2 + i);
  }
}

// A placement that cannot be journalled counts nothing: offline it would never be uploaded, and
// online it is journalled before it leaves, so it never leaves. Online, once the OFD has the
// placement its numbers are spent: when its answer cannot be stored, the drawer and the numbers
// move, the caller gets the document and the row's completion waits on the register, which takes
// nothing new until it is in.
TEST_F(MoneyPlacementTest, FailedJournalWritesCountNothingOrAreHeldPending) {
  SetDBRetryDelay(1ms);
  BreakJournalInserts();
  for (const bool offline : {true, false}) {
    SCOPED_TRACE(offline ? "offline" : "online");
    reg_.is_offline = offline;
    reg_.offline_start_date = offline ? kStart : TDateTime{};
    const std::string before = Counters();
    const std::size_t inserts_before = CountLogged("[TCashRegister.SaveRequest] kkm_ofd_id = ");
    EXPECT_EQ(MoneyPlacement(reg_, MONEY_PLACEMENT_DEPOSIT, TMoney{kUnit}).ResultCode, 19);
    EXPECT_EQ(Counters(), before);
    EXPECT_EQ(CountLogged("[TCashRegister.SaveRequest] kkm_ofd_id = ") - inserts_before, 3u);
    EXPECT_FALSE(reg_.HasPendingWrite());
    EXPECT_TRUE(server_.Received().empty());
  }
  QueryExecSQL(*conn_, "DROP TRIGGER `no_insert`", {});

  QueryExecSQL(*conn_,
               "CREATE TRIGGER `no_update` BEFORE UPDATE ON `" +
                   CashRegisterOperationsTableName.Get() +
                   "` BEGIN SELECT RAISE(ABORT, 'journal broken'); END;",
               {});
  const TResultRecord r = MoneyPlacement(reg_, MONEY_PLACEMENT_DEPOSIT, TMoney{kUnit});
  EXPECT_EQ(r.ResultCode, 0);
  EXPECT_EQ(reg_.cash_sum.value, 51 * kUnit);
  EXPECT_EQ(reg_.shift_document_number, 3u);
  EXPECT_TRUE(reg_.HasPendingWrite());
  const std::string before = Counters();
  EXPECT_EQ(MoneyPlacement(reg_, MONEY_PLACEMENT_DEPOSIT, TMoney{kUnit}).ResultCode, 19);
  EXPECT_EQ(Counters(), before);
  EXPECT_EQ(server_.Received().size(), 1u);  // nothing new left while the row waits
  auto rows = JournalRows();
  ASSERT_EQ(rows.size(), 1u);  // journalled before it left, its answer not yet in
  EXPECT_FALSE(rows[0].has_response);
  EXPECT_TRUE(rows[0].is_offline);

  QueryExecSQL(*conn_, "DROP TRIGGER `no_update`", {});
  ASSERT_TRUE(reg_.RetryPendingWrite());
  EXPECT_FALSE(reg_.HasPendingWrite());
  rows = JournalRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].has_response);
  EXPECT_TRUE(rows[0].is_processed);
  EXPECT_FALSE(rows[0].is_offline);
  EXPECT_EQ(rows[0].request.money_placement().printed_document_number(), 2u);
  SetDBRetryDelay(100ms);
}

TEST_F(MoneyPlacementTest, DepositBeyondTheMoneyRangeFailsBeforeSending) {
  reg_.cash_sum = TMoney{INT64_MAX - 5};
  EXPECT_EQ(MoneyPlacement(reg_, MONEY_PLACEMENT_DEPOSIT, TMoney{kUnit}).ResultCode, 29);
  EXPECT_EQ(reg_.cash_sum.value, INT64_MAX - 5);
  EXPECT_TRUE(server_.Received().empty());
}

TEST(MoneyLogText, RoundsToHundredths) {
  EXPECT_EQ(MoneyLogText(TMoney{15005000}), "1500.50");
  EXPECT_EQ(MoneyLogText(TMoney{0}), "0.00");
  EXPECT_EQ(MoneyLogText(TMoney{-50}), "-0.01");
  EXPECT_EQ(MoneyLogText(TMoney{-49}), "0.00");
  EXPECT_EQ(MoneyLogTextShort(TMoney{15005000}), "1500.5");
  EXPECT_EQ(MoneyLogTextShort(TMoney{120000}), "12");
  EXPECT_EQ(MoneyLogTextShort(TMoney{-123456}), "-12.35");
}

}  // namespace
}  // namespace korvane::kkm_test
