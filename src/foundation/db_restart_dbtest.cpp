// What a server restart does to pooled sessions, on a PostgreSQL and a MariaDB server of the
// test's own (scripts/dbservers in a directory of its own), so that restarting them cannot break
// the other database tests running at the same time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/db_helpers.h"
#include "foundation/db_test_servers.h"

namespace korvane {
namespace {

class TOwnServers {
 public:
  TOwnServers() : dir_("/tmp/korvane-restart-" + std::to_string(::getpid())) {
    std::string out;
    if (Run("start", &out) != 0) return;
    for (std::size_t at = 0; at < out.size();) {
      std::size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      at = end + 1;
      const std::string prefix = "export ";
      const std::size_t eq = line.find('=');
      if (line.rfind(prefix, 0) != 0 || eq == std::string::npos) continue;
      env_[line.substr(prefix.size(), eq - prefix.size())] = line.substr(eq + 1);
    }
  }
  ~TOwnServers() { Run("stop", nullptr); }

  bool Up() const {
    return env_.count("KORVANE_TEST_PG_PORT") && env_.count("KORVANE_TEST_MYSQL_PORT");
  }
  bool Restart(const std::string& which) { return Run("restart " + which, nullptr) == 0; }

  // What scripts/dbservers said, for a failure message.
  std::string Log() const {
    std::string text;
    if (FILE* f = std::fopen((dir_ + ".log").c_str(), "r")) {
      char buf[512];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    return text;
  }

  void AddDef(const std::string& kind, const std::string& def_name) {
    const auto get = [&](const std::string& key) {
      return env_["KORVANE_TEST_" + kind + "_" + key];
    };
    const auto port = static_cast<std::uint16_t>(std::atoi(get("PORT").c_str()));
    if (kind == "PG")
      AddPGConnectionDef(get("DATABASE"), def_name, get("HOST"), port, get("USER"),
                         get("PASSWORD"));
    else
      AddMySQLConnectionDef(get("DATABASE"), def_name, get("HOST"), port, get("USER"),
                            get("PASSWORD"));
  }

 private:
  int Run(const std::string& args, std::string* out) {
    const std::string cmd = "KORVANE_DBSERVERS_DIR='" + dir_ +
                            "' '" KORVANE_SOURCE_DIR "/scripts/dbservers' " + args + " 2>>'" +
                            dir_ + ".log'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
      if (out) out->append(buf, n);
    return ::pclose(p);
  }

  std::string dir_;
  std::map<std::string, std::string> env_;
};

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
    // keeps it, as a register does.
    std::vector<TDBConnectionPtr> held;
    for (int i = 0; i < 5; ++i) {
      held.push_back(NewFDConnection("Restart"));
      held.back()->Query("SELECT 1 AS one");
    }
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
