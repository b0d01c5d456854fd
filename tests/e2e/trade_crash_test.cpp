// Sales over HTTP against the built binary while it is killed with SIGKILL: after the restart no
// request number is given to two different documents, no document number is journalled twice,
// and every sale that was answered 200 is in the journal.
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/db/db_helpers.h"
#include "tests/e2e/e2e_service.h"
#include "tests/fakes/ofd_answers.h"
#include "tests/fakes/trade_requests.h"

namespace korvane::e2e {
namespace {

namespace json = boost::json;

constexpr std::uint32_t kRegisters[] = {8101, 8102};

// A sale answered 200: its register and its place in the journal.
using TDocument = std::tuple<std::uint32_t, std::int64_t, std::int64_t>;

// How a frame sent again under a request number differs from the first one under it; empty when
// it is the same document. Only the offline period may differ: the upload of the offline queue
// renews it before it sends a journalled request again.
std::string DocumentDifference(const fakes::TReceivedFrame& first,
                               const fakes::TReceivedFrame& again) {
  if (!first.decoded || !again.decoded)
    return first.body == again.body ? "" : "bodies that do not decode differ";
  proto::message::TRequest a = first.request, b = again.request;
  if (a.has_service()) a.mutable_service()->clear_offline_period();
  if (b.has_service()) b.mutable_service()->clear_offline_period();
  std::string diff;
  google::protobuf::util::MessageDifferencer differencer;
  differencer.ReportDifferencesToString(&diff);
  return differencer.Compare(a, b) ? "" : (diff.empty() ? "differ" : diff);
}

fakes::TReceivedFrame Frame(const std::string& request_text) {
  fakes::TReceivedFrame f;
  google::protobuf::TextFormat::Parser parser;
  parser.AllowPartialMessage(true);  // the moments and amounts a sale needs are left out
  EXPECT_TRUE(parser.ParseFromString(request_text, &f.request)) << request_text;
  f.decoded = true;
  f.body = f.request.SerializePartialAsString();
  return f;
}

TEST(TradeCrashComparisonTest, ADocumentSentAgainDiffersOnlyInItsOfflinePeriod) {
  const std::string sale =
      "command: COMMAND_TICKET ticket { operation: OPERATION_SELL fr_shift_number: 1 "
      "shift_document_number: 23 } ";
  const auto period = [](int minute) {
    return "service { get_reg_info: true offline_period { begin_time { date { year: 2026 "
           "month: 3 day: 2 } time { hour: 10 minute: 0 } } end_time { date { year: 2026 "
           "month: 3 day: 2 } time { hour: 10 minute: " +
           std::to_string(minute) + " } } } }";
  };
  const fakes::TReceivedFrame first = Frame(sale + period(0));
  struct TCase {
    const char* name;
    fakes::TReceivedFrame again;
    bool reported;
  };
  fakes::TReceivedFrame garbled = first;
  garbled.decoded = false;
  garbled.body += "x";
  fakes::TReceivedFrame undecoded = first;
  undecoded.decoded = false;
  const TCase cases[] = {
      {"the same frame", first, false},
      {"resent with its offline period renewed", Frame(sale + period(7)), false},
      {"another document under the number",
       Frame("command: COMMAND_TICKET ticket { operation: OPERATION_SELL fr_shift_number: 1 "
             "shift_document_number: 24 } " +
             period(0)),
       true},
      {"another operation under the number",
       Frame("command: COMMAND_TICKET ticket { operation: OPERATION_SELL_RETURN "
             "fr_shift_number: 1 shift_document_number: 23 } " +
             period(7)),
       true},
      {"a service field other than the offline period",
       Frame(sale + "service { get_reg_info: true get_binded_taxation: true }"), true},
      {"the same bytes that do not decode", undecoded, false},
      {"other bytes that do not decode", garbled, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!DocumentDifference(first, c.again).empty(), c.reported)
        << DocumentDifference(first, c.again);
  }
}

class TradeCrashTest : public ::testing::Test {
 protected:
  TradeCrashTest() {
    fakes::TOfdScript answer = fakes::InfoAnswer();
    answer.response.mutable_ticket()->set_ticket_number("1");
    answer.response.mutable_ticket()->set_qr_code("http://check.example/?i=1");
    ofd_.SetDefault(answer);
  }

  // Sells on every register from several callers at once until told to stop.
  void SellUntil(const std::atomic<bool>& stop) {
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
      callers.emplace_back([&, i] {
        const std::uint32_t ofd_id = kRegisters[i % std::size(kRegisters)];
        while (!stop) {
          const TAnswer c = svc_.Call("TradeOperation", Body(fakes::CashSaleBody(ofd_id)));
          if (c.status != 200 || c.code != 0) continue;
          std::lock_guard lock(mutex_);
          answered_.emplace_back(ofd_id, c.data.at("fr_shift_number").to_number<std::int64_t>(),
                                 c.data.at("shift_document_number").to_number<std::int64_t>());
        }
      });
    for (auto& t : callers) t.join();
  }

  std::size_t Answered() {
    std::lock_guard lock(mutex_);
    return answered_.size();
  }

  // The dead instance's register leases would keep the registers from the next one for their
  // whole lifetime: end them as their expiry would.
  void EndLeasesOfTheDeadInstance() {
    for (const auto& e : fs::directory_iterator(svc_.Process().Dir() / "Omvela")) {
      if (e.path().extension() != ".db") continue;
      AddSQLiteConnectionDef(e.path().string(), "TradeCrash", DBSaltSetting());
      TDBConnectionPtr c = NewFDConnection("TradeCrash");
      QueryExecSQL(*c, "DELETE FROM `TKKMLease`");
      SafeFreeConnection(c);
      RemoveAllConnectionDefs();
    }
  }

  fakes::TFakeOfdServer ofd_;
  TE2eService svc_{"trade_crash", TDatabase{}, ofd_.Port(),
                   {.netns = "", .log_level_to_file = 2, .log_level_to_screen = 0}};
  std::mutex mutex_;
  std::vector<TDocument> answered_;
};

TEST_F(TradeCrashTest, KilledDuringSalesNoNumberTwiceAndEveryAnsweredSaleJournalled) {
  ASSERT_TRUE(svc_.Start()) << svc_.Process().Stdout();
  for (const std::uint32_t ofd_id : kRegisters) {
    const TAnswer saved =
        svc_.Call("SaveKKM", Body({{"ofd_id", ofd_id}, {"ofd_uid", kFakeOfdUid}}));
    ASSERT_EQ(saved.code, 0) << json::serialize(saved.data);
  }

  {
    std::atomic<bool> stop{false};
    std::thread sellers([&] { SellUntil(stop); });
    while (Answered() < 40 && !svc_.Process().Exited())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    svc_.Kill();  // SIGKILL, with sales in flight
    stop = true;
    sellers.join();
  }
  const std::size_t before_kill = Answered();
  ASSERT_GE(before_kill, 40u);

  EndLeasesOfTheDeadInstance();
  ASSERT_TRUE(svc_.Start()) << svc_.Process().Stdout();
  {
    std::atomic<bool> stop{false};
    std::thread sellers([&] { SellUntil(stop); });
    while (Answered() < before_kill + 20 && !svc_.Process().Exited())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    sellers.join();
  }

  // Every answered sale is journalled, and no document number is journalled twice.
  std::set<TDocument> journalled;
  for (const std::uint32_t ofd_id : kRegisters) {
    const TAnswer list = svc_.Call(
        "GetTransactionList",
        Body({{"kkm_ofd_id", ofd_id}, {"command_type_list", json::array{1}}}));
    ASSERT_EQ(list.code, 0) << json::serialize(list.data);
    for (const auto& row : list.data.as_array()) {
      const TDocument d{ofd_id, row.at("fr_shift_number").to_number<std::int64_t>(),
                        row.at("shift_document_number").to_number<std::int64_t>()};
      EXPECT_TRUE(journalled.insert(d).second)
          << "document " << std::get<2>(d) << " of shift " << std::get<1>(d) << " of register "
          << ofd_id << " journalled twice";
    }
  }
  for (const TDocument& d : answered_)
    EXPECT_TRUE(journalled.contains(d))
        << "sale " << std::get<2>(d) << " of shift " << std::get<1>(d) << " of register "
        << std::get<0>(d) << " was answered 200 and is not in the journal";

  // A request number the OFD has seen comes again only with the same document (a resend).
  std::map<std::pair<std::uint32_t, std::uint16_t>, fakes::TReceivedFrame> first_frames;
  for (const auto& frame : ofd_.Received()) {
    const auto [it, fresh] =
        first_frames.emplace(std::pair{frame.header.id, frame.header.ReqNum}, frame);
    if (fresh) continue;
    const std::string difference = DocumentDifference(it->second, frame);
    EXPECT_EQ(difference, "") << "request number " << frame.header.ReqNum << " of register "
                              << frame.header.id << " reused for another document";
  }
}

}  // namespace
}  // namespace korvane::e2e
