// The object-store cases and the server drivers' own rules against real PostgreSQL and MySQL
// (MariaDB) servers. scripts/dbservers starts them and exports their coordinates; without those
// variables the tests are skipped with the reason.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "foundation/db/db_helpers.h"
#include "foundation/testing/db_servers.h"
#include "foundation/testing/object_store_cases.h"

namespace korvane {
namespace {

using test_servers::ServerFromEnv;
using test_servers::SkipReason;

store_test::TStoreBackend PostgresBackend() {
  store_test::TStoreBackend b;
  b.name = "PostgreSQL";
  b.driver = diPostgreSQL;
  b.setup = [](const std::string& def_name) { return test_servers::AddServerDef("PG", def_name); };
  b.id_type = "BIGSERIAL PRIMARY KEY NOT NULL";
  b.text_type = "TEXT";
  b.datetime_type = "TIMESTAMP";
  b.blob_type = "BYTEA";
  b.double_type = "DOUBLE PRECISION";
  b.big_id = 5'000'000'000;
  return b;
}

store_test::TStoreBackend MySQLBackend() {
  store_test::TStoreBackend b;
  b.name = "MySQL";
  b.driver = diMySQL;
  b.setup = [](const std::string& def_name) {
    return test_servers::AddServerDef("MYSQL", def_name);
  };
  b.id_type = "INT NOT NULL AUTO_INCREMENT PRIMARY KEY";
  b.text_type = "LONGTEXT";
  b.datetime_type = "DATETIME(3)";
  b.blob_type = "LONGBLOB";
  b.double_type = "DOUBLE";
  // The table's `ID` is INT, as the MySQL statement gives it.
  b.big_id = 2'147'483'647;
  return b;
}

}  // namespace

namespace store_test {
INSTANTIATE_TEST_SUITE_P(Servers, TObjectStoreTest,
                         ::testing::Values(PostgresBackend(), MySQLBackend()),
                         [](const auto& info) { return info.param.name; });
}  // namespace store_test

namespace {

class TServerTest : public ::testing::Test {
 protected:
  void TearDown() override { RemoveAllConnectionDefs(); }
};

TEST_F(TServerTest, PostgresSocketDirectoryAndDefaultPort) {
  auto s = ServerFromEnv("PG");
  if (!s) GTEST_SKIP() << SkipReason("PG");
  ASSERT_FALSE(s->socket.empty());
  AddPGConnectionDef(s->database, "PGSocket", s->socket, s->port, s->user, s->password);
  auto c = NewFDConnection("PGSocket");
  EXPECT_EQ(c->Query("SELECT current_setting('client_encoding') AS e").Row(0).AsString("e"),
            "UTF8");
  EXPECT_EQ(c->Query("SELECT inet_server_addr() AS a").Row(0).IsNull("a"), true)
      << "a socket connection has no server address";

  // Port 0 stands for the default port: libpq then looks for the default socket name, not for
  // one numbered 0.
  AddPGConnectionDef(s->database, "PGDefaultPort", s->socket, 0, s->user, s->password);
  try {
    NewFDConnection("PGDefaultPort")->Open();
    SUCCEED() << "a server listens on the default port";
  } catch (const EDBError& e) {
    EXPECT_NE(std::string(e.what()).find(".s.PGSQL.5432"), std::string::npos) << e.what();
    EXPECT_TRUE(e.ConnectionLost());
  }
}

TEST_F(TServerTest, MySQLSocketPathAndUtf8mb4) {
  auto s = ServerFromEnv("MYSQL");
  if (!s) GTEST_SKIP() << SkipReason("MYSQL");
  ASSERT_FALSE(s->socket.empty());
  AddMySQLConnectionDef(s->database, "MySocket", s->socket, 0, s->user, s->password);
  auto c = NewFDConnection("MySocket");
  const TDBRow row =
      c->Query("SELECT @@character_set_client AS cs, @@character_set_results AS rs").Row(0);
  EXPECT_EQ(row.AsString("cs"), "utf8mb4");
  EXPECT_EQ(row.AsString("rs"), "utf8mb4");
  EXPECT_EQ(c->Query("SELECT :p0 AS v", {{"p0", "😀"}}).Row(0).AsString("v"), "😀");
}

TEST_F(TServerTest, WrongPasswordFailsWithoutShowingIt) {
  int ran = 0;
  for (const char* kind : {"PG", "MYSQL"}) {
    auto s = ServerFromEnv(kind);
    if (!s) continue;
    ++ran;
    const std::string secret = "wrong-" + s->password;
    if (std::string(kind) == "PG")
      AddPGConnectionDef(s->database, "Bad", s->host, s->port, s->user, secret);
    else
      AddMySQLConnectionDef(s->database, "Bad", s->host, s->port, s->user, secret);
    try {
      NewFDConnection("Bad")->Open();
      ADD_FAILURE() << kind << ": connected with a wrong password";
    } catch (const EDBError& e) {
      EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
    }
  }
  if (ran == 0) GTEST_SKIP() << SkipReason("PG") << "; " << SkipReason("MYSQL");
}

// A session the server drops is noticed before the next statement runs on it (its socket shows
// the server's goodbye), and the connection goes on with a new session: the save succeeds on its
// first attempt.
TEST_F(TServerTest, ASessionTheServerDropsIsReplaced) {
  struct Kind {
    const char* env;
    std::function<void(const test_servers::TServer&)> add;
    const char* own_id;
    std::function<void(TDBConnection&, std::int64_t)> kill;
    const char* still_there;  // counts the sessions with that number (:p0)
  };
  const Kind kinds[] = {
      {"PG",
       [](const test_servers::TServer& s) {
         AddPGConnectionDef(s.database, "Drop", s.host, s.port, s.user, s.password);
       },
       "SELECT pg_backend_pid() AS id",
       [](TDBConnection& c, std::int64_t id) {
         c.Query("SELECT pg_terminate_backend(:p0)", {{"p0", id}});
       },
       "SELECT COUNT(*) AS n FROM pg_stat_activity WHERE pid = :p0"},
      {"MYSQL",
       [](const test_servers::TServer& s) {
         AddMySQLConnectionDef(s.database, "Drop", s.host, s.port, s.user, s.password);
       },
       "SELECT CONNECTION_ID() AS id",
       [](TDBConnection& c, std::int64_t id) {
         // The server's own number for a session; KILL takes no placeholder.
         c.Exec("KILL CONNECTION " + std::to_string(id));
       },
       "SELECT COUNT(*) AS n FROM information_schema.processlist WHERE id = :p0"},
  };
  int ran = 0;
  for (const Kind& k : kinds) {
    auto s = ServerFromEnv(k.env);
    if (!s) continue;
    SCOPED_TRACE(k.env);
    ++ran;
    k.add(*s);
    SetDBRetryDelay(std::chrono::milliseconds(1));
    std::vector<std::string> log;
    SetDBLogProc([&](const std::string& d, std::span<const TFormatArg> p, TLogType) {
      log.push_back(Format(d, p));
    });
    const std::string table = store_test::UniqueName("kt");
    auto victim = NewFDConnection("Drop");
    ASSERT_TRUE(CreateTableForClass(victim, table, false));
    const std::int64_t id = victim->Query(k.own_id).Row(0).AsInt64("id");
    // On a thread of its own: a connection of this thread would share the victim's session.
    std::thread([&] {
      auto killer = NewFDConnection("Drop");
      k.kill(*killer, id);
      // The kill only asks: the server process closes the session a moment later.
      for (int i = 0; i < 500; ++i) {
        if (killer->Query(k.still_there, {{"p0", id}}).Row(0).AsInt64("n") == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }).join();
    boost::json::object o{{"a", 1}};
    EXPECT_TRUE(JSON_Object_Save(victim.get(), o, table));
    EXPECT_TRUE(log.empty()) << "failed attempts: " << log.size();
    EXPECT_EQ(DBObjectListLoad(victim, table, false).size(), 1u);
    QueryExecSQL(*victim, "DROP TABLE `" + table + "`");
    SetDBLogProc(nullptr);
    SetDBRetryDelay(std::chrono::milliseconds(100));
    SafeFreeConnection(victim);
    RemoveAllConnectionDefs();
  }
  if (ran == 0) GTEST_SKIP() << SkipReason("PG") << "; " << SkipReason("MYSQL");
}

// The socket of this process whose local TCP port is `port`, or -1.
int SocketWithLocalPort(int port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port)
      return fd;
  }
  return -1;
}

int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

// A half-open link (the server gone without a word) must fail a waiting statement within the
// definition's LinkTimeout: keepalive probes while waiting for an answer, a user timeout for
// unacknowledged sends, on the session's own socket.
TEST_F(TServerTest, PostgresSessionsBoundADeadLink) {
  auto s = ServerFromEnv("PG");
  if (!s) GTEST_SKIP() << SkipReason("PG");
  AddPGConnectionDef(s->database, "PGLink", s->host, s->port, s->user, s->password);
  auto c = NewFDConnection("PGLink");
  const int port = static_cast<int>(c->Query("SELECT inet_client_port() AS p").Row(0).AsInt64("p"));
  const int fd = SocketWithLocalPort(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  const int idle = IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE);
  const int interval = IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL);
  const int count = IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_GT(idle, 0);
  EXPECT_LE(idle + interval * count, 30)
      << "idle " << idle << ", interval " << interval << ", count " << count;
  const int user_timeout = IntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT);
  EXPECT_GT(user_timeout, 0);
  EXPECT_LE(user_timeout, 30000);
}

// Server error texts reach log lines: they come as one line, whatever libpq put in them.
TEST_F(TServerTest, PostgresErrorTextsAreOneLine) {
  auto s = ServerFromEnv("PG");
  if (!s) GTEST_SKIP() << SkipReason("PG");
  AddPGConnectionDef(s->database, "PGText", s->host, s->port, s->user, s->password);
  auto c = NewFDConnection("PGText");
  try {
    c->Query("SELECT FROM FROM nowhere");
    ADD_FAILURE() << "ran";
  } catch (const EDBError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("syntax error"), std::string::npos) << text;
    EXPECT_NE(text.find("LINE 1"), std::string::npos) << text;
    EXPECT_EQ(std::count_if(text.begin(), text.end(),
                            [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }),
              0)
        << text;
  }
}

// A statement run without waiting for the disk still commits on its own, leaves the session's
// durability as it was, and inside a transaction is part of it.
TEST_F(TServerTest, PostgresStatementWithoutSyncCommitsAloneAndLeavesTheSessionAsItWas) {
  auto s = ServerFromEnv("PG");
  if (!s) GTEST_SKIP() << SkipReason("PG");
  AddPGConnectionDef(s->database, "PGNoSync", s->host, s->port, s->user, s->password);
  auto c = NewFDConnection("PGNoSync");
  auto other = NewFDConnection("PGNoSync");
  c->Exec("DROP TABLE IF EXISTS no_sync_probe");
  c->Exec("CREATE TABLE no_sync_probe (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)");
  c->Exec("INSERT INTO no_sync_probe VALUES (1, 0)");
  const auto n = [&] {
    return other->Query("SELECT n FROM no_sync_probe WHERE id = 1").Row(0).AsInt64("n");
  };

  EXPECT_EQ(c->ExecWithoutSync("UPDATE no_sync_probe SET n = n + 1 WHERE id = :id", {{"id", 1}}),
            1);
  EXPECT_EQ(n(), 1) << "committed and seen by another session";
  EXPECT_EQ(c->Query("SHOW synchronous_commit").Row(0).AsString("synchronous_commit"), "on");

  EXPECT_THROW(c->ExecWithoutSync("UPDATE no_sync_probe SET n = n / 0 WHERE id = 1"), EDBError);
  EXPECT_EQ(c->Exec("UPDATE no_sync_probe SET n = n + 1 WHERE id = 1"), 1)
      << "a failed statement leaves no transaction open";
  EXPECT_EQ(n(), 2);

  c->StartTransaction();
  c->ExecWithoutSync("UPDATE no_sync_probe SET n = 100 WHERE id = 1");
  c->Rollback();
  EXPECT_EQ(n(), 2) << "inside a transaction it is rolled back with it";
  c->Exec("DROP TABLE no_sync_probe");
}

}  // namespace
}  // namespace korvane
