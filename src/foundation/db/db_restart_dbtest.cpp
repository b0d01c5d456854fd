// What a server restart does to pooled sessions, on a PostgreSQL and a MariaDB server of the
// test's own (scripts/dbservers in a directory of its own), so that restarting them cannot break
// the other database tests running at the same time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/db/db_helpers.h"
#include "foundation/testing/db_servers.h"
#include "foundation/testing/own_db_servers.h"

namespace korvane {
namespace {

class DBServerRestartTest : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() { servers_ = new TOwnServers(); }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override {
    if (!servers_->Up()) {
      if (test_servers::ServersRequired())
        FAIL() << "the test's own database servers did not start:\n" << servers_->Log();
      GTEST_SKIP() << "scripts/dbservers could not start servers of this test's own";
    }
  }
  void TearDown() override {
    SetDBLogProc(nullptr);
    RemoveAllConnectionDefs();
  }
  static TOwnServers* servers_;
};
TOwnServers* DBServerRestartTest::servers_ = nullptr;

// After a restart every pooled session is dead. The next save, journal-style insert and
// transaction each succeed on their first attempt, on fresh sessions.
TEST_P(DBServerRestartTest, SessionsPooledAcrossARestartAreReplacedBeforeUse) {
  const std::string kind = GetParam();
  servers_->AddDef(kind, "Restart");
  const std::string table = "kt_restart_" + std::to_string(::getpid());
  {
    auto c = NewFDConnection("Restart");
    QueryExecSQL(*c, "DROP TABLE IF EXISTS `" + table + "`");
    ASSERT_TRUE(CreateTableForClass(c, table, true));
  }
  {
    // Five sessions open at once, then all idle in the pool; one goes on to a connection that
    // keeps it, as a register does. Each on a thread of its own: connections of one thread
    // share a session.
    std::vector<TDBConnectionPtr> held;
    for (int i = 0; i < 5; ++i) held.push_back(NewFDConnection("Restart"));
    std::latch opened(5);
    std::vector<std::jthread> openers;
    for (auto& c : held)
      openers.emplace_back([&] {
        c->Query("SELECT 1 AS one");
        opened.arrive_and_wait();
      });
  }
  auto register_like = NewFDConnection("Restart");
  register_like->Query("SELECT 1 AS one");
  ASSERT_EQ(FindConnectionDefPool("Restart")->IdleCount(), 4u);
  ASSERT_EQ(FindConnectionDefPool("Restart")->OpenCount(), 5u);

  ASSERT_TRUE(servers_->Restart(kind == "PG" ? "pg" : "mysql"));

  std::mutex m;
  std::vector<std::string> log;
  SetDBLogProc([&](const std::string& d, std::span<const TFormatArg> p, TLogType) {
    std::lock_guard lock(m);
    log.push_back(Format(d, p));
  });
  SetDBRetryDelay(std::chrono::milliseconds(1));

  auto saver = NewFDConnection("Restart");
  boost::json::object o{{"a", 1}};
  EXPECT_TRUE(JSON_Object_Save(saver.get(), o, table));
  EXPECT_TRUE(log.empty()) << "failed attempts: " << log.size() << ", first: " << log.front();

  auto journal = NewFDConnection("Restart");
  EXPECT_NO_THROW(QueryExecSQL(*journal, "INSERT INTO `" + table + "` (`Object`) VALUES (:p0)",
                               {{"p0", "{\"b\":2}"}}));
  {
    auto tx_conn = NewFDConnection("Restart");
    try {
      TDBTransaction tx(*tx_conn);
      QueryExecSQL(*tx_conn, "INSERT INTO `" + table + "` (`Object`) VALUES (:p0)",
                   {{"p0", "{\"c\":3}"}});
      tx.Commit();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "transaction after the restart: " << e.what();
    }
  }
  // A connection that kept its session through the restart gets a fresh one as well.
  EXPECT_NO_THROW(register_like->Query("SELECT 1 AS one"));
  EXPECT_EQ(DBObjectListLoad(saver, table, false).size(), 3u);
  QueryExecSQL(*saver, "DROP TABLE `" + table + "`");
  SetDBRetryDelay(std::chrono::milliseconds(100));
}

INSTANTIATE_TEST_SUITE_P(Servers, DBServerRestartTest, ::testing::Values("PG", "MYSQL"));

}  // namespace
}  // namespace korvane
