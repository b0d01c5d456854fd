// A refusal while the database is away, on a PostgreSQL and a MariaDB server of the test's own
// (stopping them cannot break the other database tests): the OFD refuses a sale while the
// server is stopped, so the row written before the sale left cannot be deleted. Until the
// deletion commits the register takes nothing new and uploads nothing; once the server is back
// the refused sale is gone, never sent again, and the drawer never counted it.
#include "cashregister/engine/offline_queue.h"
#include "cashregister/engine/refused_rows.h"
#include "cashregister/testing/backend_register.h"
#include "foundation/testing/own_db_servers.h"

namespace korvane::answer_faults_test {
namespace {

TOwnServers* g_servers = nullptr;

TJournalBackend OwnServer(const std::string& kind, const std::string& name) {
  TJournalBackend b;
  b.name = name;
  b.setup = [kind](const std::string& def) -> std::string {
    if (!g_servers->Up())
      return "the test's own database servers did not start:\n" + g_servers->Log();
    g_servers->AddDef(kind, def);
    return {};
  };
  return b;
}

class RefusalWhileDatabaseDownTest : public BackendRegisterTest {
 protected:
  // The OFD's answer waits while the server stops.
  RefusalWhileDatabaseDownTest() : BackendRegisterTest(60s) {}
  static void SetUpTestSuite() { g_servers = new TOwnServers(); }
  static void TearDownTestSuite() {
    delete g_servers;
    g_servers = nullptr;
  }
  std::string Which() const { return GetParam().name == "PostgreSQL" ? "pg" : "mysql"; }

  // A sale the OFD refuses while the server stops, so that its row cannot be deleted; the
  // caller is told the refusal. Returns the refused request number (0 on failure).
  std::uint16_t SaleRefusedWhileTheServerStops() {
    std::atomic<bool> stopped{false};
    EditAnswers([&](const fakes::TReceivedFrame&, fakes::TOfdScript& s) {
      stopped = g_servers->Stop(Which());
      s = fakes::TOfdScript::Result(16, "refused", s.token);
      return true;
    });
    EXPECT_EQ(Run(TDoc::kSale), 84);
    EXPECT_TRUE(stopped) << g_servers->Log();
    return stopped ? server_.Received().back().header.ReqNum : 0;
  }

  // Once the server is back and the register has been uploaded: the refused sale was never sent
  // again, the drawer never counted it, and the next sale goes on from there.
  void ExpectTheRefusedSaleGone(std::uint16_t refused, std::size_t frames, std::int64_t drawer) {
    CheckOfflineQueue(reg_, false);
    EXPECT_FALSE(reg_.is_offline);
    EXPECT_EQ(server_.Received().size(), frames) << "a refused row was uploaded";
    EXPECT_EQ(reg_.cash_sum.value, drawer);
    EXPECT_EQ(Run(TDoc::kSale), 0);
    std::size_t sent = 0;
    for (const auto& frame : server_.Received()) sent += frame.header.ReqNum == refused;
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(reg_.cash_sum.value, drawer + U(10));
    ExpectOfdAndJournalMatch();
  }
};

TEST_P(RefusalWhileDatabaseDownTest, ARefusedSaleIsNeverFiscalisedOnceTheDatabaseIsBack) {
  ASSERT_EQ(Run(TDoc::kSale), 0);
  const std::int64_t drawer = reg_.cash_sum.value;
  const std::uint16_t refused = SaleRefusedWhileTheServerStops();
  ASSERT_NE(refused, 0);
  EXPECT_TRUE(reg_.HasPendingWrite());
  EXPECT_EQ(reg_.cash_sum.value, drawer);

  // While the server is away: no new document, nothing uploaded.
  const std::size_t frames = server_.Received().size();
  EXPECT_EQ(Run(TDoc::kSale), 19);
  CheckOfflineQueue(reg_, false);
  EXPECT_EQ(server_.Received().size(), frames);

  // Back: the register is given back and taken again; its first step commits the deletion.
  ASSERT_TRUE(g_servers->Start(Which())) << g_servers->Log();
  Reload();
  EXPECT_TRUE(reg_.RetryPendingWrite());
  ExpectTheRefusedSaleGone(refused, frames, drawer);
}

// The same refusal, but the process ends before the server is back: the next run has only the
// database and the refused-rows file, and the row still goes before anything is uploaded.
TEST_P(RefusalWhileDatabaseDownTest, ARefusedSaleStaysRefusedWhenTheProcessEndsFirst) {
  ASSERT_EQ(Run(TDoc::kSale), 0);
  const std::int64_t drawer = reg_.cash_sum.value;
  const std::uint16_t refused = SaleRefusedWhileTheServerStops();
  ASSERT_NE(refused, 0);
  const std::size_t frames = server_.Received().size();

  ASSERT_TRUE(g_servers->Start(Which())) << g_servers->Log();
  Restart();
  ExpectTheRefusedSaleGone(refused, frames, drawer);
}

INSTANTIATE_TEST_SUITE_P(Servers, RefusalWhileDatabaseDownTest,
                         ::testing::Values(OwnServer("PG", "PostgreSQL"),
                                           OwnServer("MYSQL", "MySQL")),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::answer_faults_test
