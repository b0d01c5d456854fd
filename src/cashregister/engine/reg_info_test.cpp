// Registration info and initialisation against the fake OFD.
#include "cashregister/engine/reg_info.h"

#include "cashregister/proto/proto_convert.h"
#include "cashregister/testing/ofd_register.h"

namespace korvane::kkm_test {
namespace {

using fakes::TOfdScript;
using proto::common::OPERATION_BUY;
using proto::common::OPERATION_SELL;
using proto::report::TReportTypeEnum;

// Money values are scaled by this: TMoney{25 * kUnit} is logged as 25.
constexpr std::int64_t kUnit = 10000;

const TDateTime kOpen = EncodeDateTime({2024, 5, 1, 8, 0, 0});
// Also set as the report's date_time in InfoAnswer, so a default answer is a report of a shift
// closed at noon.
const TDateTime kClose = EncodeDateTime({2024, 5, 1, 12, 0, 0});

// The default is a Z report for shift 5, with both times and registration data carrying serial
// FK0001.
struct TInfo {
  TReportTypeEnum type = proto::report::REPORT_Z;
  std::uint32_t shift_number = 5;
  std::optional<TDateTime> open = kOpen;
  std::optional<TDateTime> close = kClose;
  bool with_reg_info = true;
  std::string serial = "FK0001";
};

// The answer holds cash 300 and revenue -25, the sums BUY 40 and SELL 1000, and a start-of-shift
// SELL of 900, each entry set only when TInfo asks for it.
TOfdScript InfoAnswer(const TInfo& info) {
  TOfdScript s = TOfdScript::Result(0);
  auto& r = s.response;
  if (info.with_reg_info) {
    auto* ri = r.mutable_service()->mutable_reg_info();
    ri->mutable_kkm()->set_serial_number(info.serial);
    ri->mutable_kkm()->set_kkm_id("kkm-1");
    ri->mutable_org()->set_title("Org");
  }
  auto* report = r.mutable_report();
  report->set_report(info.type);
  auto* zx = report->mutable_zx_report();
  SetProtoDateTime(*zx->mutable_date_time(), kClose);
  zx->set_shift_number(info.shift_number);
  SetProtoMoney(*zx->mutable_cash_sum(), TMoney{300 * kUnit});
  SetProtoMoney(*zx->mutable_revenue()->mutable_sum(), TMoney{25 * kUnit});
  zx->mutable_revenue()->set_is_negative(true);
  if (info.open) SetProtoDateTime(*zx->mutable_open_shift_time(), *info.open);
  if (info.close) SetProtoDateTime(*zx->mutable_close_shift_time(), *info.close);
  auto* buy = zx->add_non_nullable_sums();
  buy->set_operation(OPERATION_BUY);
  SetProtoMoney(*buy->mutable_sum(), TMoney{40 * kUnit});
  auto* sell = zx->add_non_nullable_sums();
  sell->set_operation(OPERATION_SELL);
  SetProtoMoney(*sell->mutable_sum(), TMoney{1000 * kUnit});
  auto* start = zx->add_start_shift_non_nullable_sums();
  start->set_operation(OPERATION_SELL);
  SetProtoMoney(*start->mutable_sum(), TMoney{900 * kUnit});
  return s;
}

class RegInfoTest : public OfdRegisterTest {
 protected:
  void SetUp() override {
    OfdRegisterTest::SetUp();
    // The local state is chosen to differ from the default answer (an open shift since 30 April,
    // cash 7, sums 50 and 600), so each takeover and each max shows up.
    reg_.shift_state = ssOpened;
    reg_.shift_open_date = EncodeDateTime({2024, 4, 30, 9, 0, 0});
    // Kept at 0 so tests can see whether a call set it to 1.
    reg_.shift_document_number = 0;
    reg_.cash_sum = TMoney{7 * kUnit};
    reg_.non_nullable_sums = {TMoney{50 * kUnit}, {}, TMoney{600 * kUnit}, {}};
  }
  std::string State() const {
    return Format(
        "%d %d %d %d %d %d %s",
        {static_cast<int>(reg_.shift_state), reg_.fr_shift_number, reg_.shift_document_number,
         reg_.cash_sum.value, reg_.revenue.value, reg_.shift_open_date.ms, reg_.AsJSON()});
  }
  // Turns the thrown result code into a return value; 0 means RequestRegInfo returned.
  int RequestCode() {
    try {
      RequestRegInfo(reg_);
    } catch (const std::exception& e) {
      return GetHelpContext(e);
    }
    return 0;
  }
};

TEST_F(RegInfoTest, ZReportWithCloseTimeStartsTheNextShift) {
  server_.Push(InfoAnswer({}));
  ASSERT_EQ(RequestCode(), 0);
  EXPECT_EQ(reg_.shift_state, ssClosed);
  EXPECT_TRUE(reg_.shift_open_date.IsZero());
  // Shift 5 from the report plus one, because the Z report carries a close time.
  EXPECT_EQ(reg_.fr_shift_number, 6u);
  EXPECT_EQ(reg_.shift_document_number, 1u);
  EXPECT_EQ(reg_.cash_sum.value, 300 * kUnit);
  EXPECT_EQ(reg_.revenue.value, -25 * kUnit);
  // Each sum keeps the larger of the register's and the OFD's.
  EXPECT_EQ(reg_.non_nullable_sums[0].value, 50 * kUnit);
  EXPECT_EQ(reg_.non_nullable_sums[2].value, 1000 * kUnit);
  EXPECT_EQ(reg_.start_shift_non_nullable_sums[2].value, 900 * kUnit);
  EXPECT_EQ(reg_.reg_info.kkm.serial_number, "FK0001");
  EXPECT_EQ(reg_.reg_info.org.title, "Org");
  EXPECT_EQ(reg_.vendor_id, "FK0001");
  EXPECT_FALSE(reg_.is_offline);
  const auto sent = server_.Received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request.command(), proto::message::COMMAND_INFO);
  EXPECT_TRUE(Logged("Received KKM state:"));
  EXPECT_TRUE(Logged("REPORT_Z"));
  EXPECT_TRUE(Logged("shift_close_date = 2024-05-01 12:00:00"));
  EXPECT_TRUE(Logged("revenue = -25"));
  EXPECT_TRUE(Logged("[2: OPERATION_SELL       ] = 1000"));
  EXPECT_TRUE(Logged("Local KKM state:"));  // the states differed
}

// With no close time, the X report keeps the shift open from kOpen and leaves the shift number at
// 5.
TEST_F(RegInfoTest, XReportKeepsTheOpenShift) {
  TInfo info;
  info.type = proto::report::REPORT_X;
  info.close.reset();
  server_.Push(InfoAnswer(info));
  ASSERT_EQ(RequestCode(), 0);
  EXPECT_EQ(reg_.shift_state, ssOpened);
  EXPECT_EQ(reg_.shift_open_date, kOpen);
  EXPECT_EQ(reg_.fr_shift_number, 5u);
}

TEST_F(RegInfoTest, WaitingOfflineRowsLeaveTheCountersAlone) {
  ASSERT_GT(
      JournalOffline(
          fakes::MoneyPlacementRequest(proto::report::MONEY_PLACEMENT_DEPOSIT, TMoney{kUnit}), 9),
      0);
  // With an offline row journalled, the answer's counters must be ignored while its registration
  // data is still taken.
  server_.Push(InfoAnswer({}));
  reg_.reg_info = {};
  const auto before = reg_.non_nullable_sums;
  ASSERT_EQ(RequestCode(), 0);
  EXPECT_TRUE(reg_.is_offline);
  EXPECT_EQ(reg_.offline_start_date, kStart);
  EXPECT_EQ(reg_.shift_state, ssOpened);
  // The fixture's shift number, not the answer's 5.
  EXPECT_EQ(reg_.fr_shift_number, 4u);
  EXPECT_EQ(reg_.cash_sum.value, 7 * kUnit);
  EXPECT_EQ(reg_.non_nullable_sums, before);
  EXPECT_EQ(reg_.reg_info.kkm.serial_number, "FK0001");  // registration data is still taken
  EXPECT_TRUE(Logged("Unable to update local counters while offline."));
}

TEST_F(RegInfoTest, RefusedAnswersChangeNoCounters) {
  struct TCase {
    const char* name;
    TOfdScript answer;
    bool check_installed;
    TResultCode code;
  };
  TInfo future;
  // One minute past kStart, which is later than Now() when RequestRegInfo compares them, so the
  // expected code is 36.
  future.open = TDateTime{kStart.ms + 60'000};
  TInfo no_reg_info;
  no_reg_info.with_reg_info = false;
  TInfo foreign;
  foreign.serial = "XX0001";
  TInfo sections;
  sections.type = proto::report::REPORT_SECTIONS;
  // The codes are the ones reg_info.h lists: 36 for a future report, 9 for a refused serial, 84
  // for a non-shift report, and an exchange code for an unknown register.
  const TCase cases[] = {
      {"report in the future", InfoAnswer(future), false, 36},
      {"no reg_info with a check", InfoAnswer(no_reg_info), true, 9},
      {"serial of another OFD", InfoAnswer(foreign), true, 9},
      {"report type not a shift state", InfoAnswer(sections), false, 84},
      {"unknown register", TOfdScript::Result(1), false, 61},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The check is reset for each case so that only the flagged cases install the prefix test
    // against the OFD's vendorIdPrefix.
    reg_.SetCheckVendorIDProc(nullptr);
    if (c.check_installed)
      reg_.SetCheckVendorIDProc([](std::string_view value, std::string_view prefix) {
        return value.rfind(prefix, 0) == 0;
      });
    // Cleared so that any registration data taken in one case cannot carry over into the next.
    reg_.reg_info = {};
    reg_.vendor_id.clear();
    const std::string counters =
        Format("%d %d %d %d", {static_cast<int>(reg_.shift_state), reg_.fr_shift_number,
                               reg_.cash_sum.value, reg_.shift_open_date.ms});
    server_.Push(c.answer);
    EXPECT_EQ(RequestCode(), c.code);
    EXPECT_EQ(Format("%d %d %d %d", {static_cast<int>(reg_.shift_state), reg_.fr_shift_number,
                                     reg_.cash_sum.value, reg_.shift_open_date.ms}),
              counters);
    // Each failure comes before RequestRegInfo sets the document number, so it stays 0.
    EXPECT_EQ(reg_.shift_document_number, 0u);
  }
  EXPECT_TRUE(Logged("CheckRegInfo: unknown kkm.serial_number [XX0001]"));
  // Logged by the no-reg_info case, whose check is given an empty serial.
  EXPECT_TRUE(Logged("CheckRegInfo: unknown kkm.serial_number []"));
}

TEST_F(RegInfoTest, DoInitRetriesOnlyConnectionErrors) {
  struct TCase {
    std::uint32_t ofd_result;
    std::size_t attempts;
  };
  // One result is expected to go through all three attempts and the other to stop after the first.
  for (const TCase c : {TCase{254, 3}, TCase{1, 1}}) {
    SCOPED_TRACE(c.ofd_result);
    reg_.is_offline = false;
    reg_.shift_document_number = 0;
    const std::size_t sent_before = server_.Received().size();
    server_.SetDefault(TOfdScript::Result(c.ofd_result));
    std::vector<std::chrono::milliseconds> pauses;
    int next = 0;
    TRegInfoPacing pacing;
    // Each attempt takes one 0 and one 9, so every pause is 100 + 0 + 900 ms.
    pacing.random_digit = [&next] { return (next++ % 2) * 9; };  // 0, 9, 0, 9, ...
    pacing.sleep = [&pauses](std::chrono::milliseconds ms) { pauses.push_back(ms); };
    EXPECT_NO_THROW(DoInit(reg_, true, pacing));
    EXPECT_EQ(server_.Received().size() - sent_before, c.attempts);
    ASSERT_EQ(pauses.size(), c.attempts);
    for (auto p : pauses) EXPECT_EQ(p.count(), 1000);  // 100 + 0 + 900
    // Failed attempts do not stop DoInit from setting the document number to 1.
    EXPECT_EQ(reg_.shift_document_number, 1u);
  }
  EXPECT_TRUE(Logged("TCashRegister.DoInit [5150], DoRequestRegInfo: True"));
}

TEST_F(RegInfoTest, DoInitTakesOfflineStateFromTheJournal) {
  TRegInfoPacing pacing;
  pacing.sleep = [](std::chrono::milliseconds) { ADD_FAILURE() << "no request expected"; };

  // Without the request only the flag and the document number are settled.
  reg_.is_offline = true;
  DoInit(reg_, false, pacing);
  EXPECT_FALSE(reg_.is_offline);
  EXPECT_EQ(reg_.shift_document_number, 1u);

  // A crash after the journal write but before the register save: offline rows wait while the
  // register was stored online with no start of its offline period.
  clock_.Set({kStart.ms - 3'600'000});
  JournalOffline(
      fakes::MoneyPlacementRequest(proto::report::MONEY_PLACEMENT_DEPOSIT, TMoney{kUnit}), 11);
  clock_.Set(kStart);
  JournalOffline(
      fakes::MoneyPlacementRequest(proto::report::MONEY_PLACEMENT_DEPOSIT, TMoney{kUnit}), 12);
  reg_.is_offline = false;
  reg_.offline_start_date = TDateTime{};
  // Asked to request but offline, DoInit sends nothing, so the failing sleep is never called.
  DoInit(reg_, true, pacing);
  EXPECT_TRUE(reg_.is_offline);
  EXPECT_EQ(reg_.offline_start_date.ms, kStart.ms - 3'600'000);
  EXPECT_TRUE(server_.Received().empty());

  // A start already known stays.
  reg_.offline_start_date = {kStart.ms - 7'200'000};
  // The journal does not overwrite an offline start that is already set.
  DoInit(reg_, false, pacing);
  EXPECT_EQ(reg_.offline_start_date.ms, kStart.ms - 7'200'000);
}

}  // namespace
}  // namespace korvane::kkm_test
