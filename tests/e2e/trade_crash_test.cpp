// Sales over HTTP against the built binary while it is killed with SIGKILL: after the restart no
// request number is given to two different documents, no document number is journalled twice,
// and every sale that was answered 200 is in the journal.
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
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::string> bodies;
  for (const auto& frame : ofd_.Received()) {
    const auto [it, fresh] =
        bodies.emplace(std::pair{frame.header.id, frame.header.ReqNum}, frame.body);
    EXPECT_TRUE(fresh || it->second == frame.body)
        << "request number " << frame.header.ReqNum << " of register " << frame.header.id
        << " reused for another document";
  }
}

}  // namespace
}  // namespace korvane::e2e
