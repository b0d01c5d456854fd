// The object-store cases and the server drivers' own rules against real PostgreSQL and MySQL
// (MariaDB) servers. scripts/dbservers starts them and exports their coordinates; without those
// variables the tests are skipped with the reason.
#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/db_helpers.h"
#include "foundation/db_store_cases.h"
#include "foundation/db_test_servers.h"

namespace korvane {
namespace {

using test_servers::ServerFromEnv;
using test_servers::SkipReason;

// A 5-billion big_id is above the 32-bit range, so the store cases run ids that need the int8
// column that BIGSERIAL gives.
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
// Each object-store case runs once per backend, and the name function puts the backend's name on
// each run.
INSTANTIATE_TEST_SUITE_P(Servers, TObjectStoreTest,
                         ::testing::Values(PostgresBackend(), MySQLBackend()),
                         [](const auto& info) { return info.param.name; });
}  // namespace store_test

namespace {

class TServerTest : public ::testing::Test {
 protected:
  // Removes the defs a test adds, such as "Bad" or "Drop", so no name carries over into the next
  // test.
  void TearDown() override { RemoveAllConnectionDefs(); }
};

TEST_F(TServerTest, PostgresSocketDirectoryAndDefaultPort) {
  auto s = ServerFromEnv("PG");
  // ServerFromEnv is empty when the server's variables are not set.
  if (!s) GTEST_SKIP() << SkipReason("PG");
  ASSERT_FALSE(s->socket.empty());
  AddPGConnectionDef(s->database, "PGSocket", s->socket, s->port, s->user, s->password);
  auto c = NewFDConnection("PGSocket");
  EXPECT_EQ(c->Query("SELECT current_setting('client_encoding') AS e").Row(0).AsString("e"),
            "UTF8");
  // inet_server_addr returns NULL over a Unix socket.
  EXPECT_EQ(c->Query("SELECT inet_server_addr() AS a").Row(0).IsNull("a"), true)
      << "a socket connection has no server address";

  // Port 0 stands for the default port: libpq then looks for the default socket name, not for
  // one numbered 0.
  AddPGConnectionDef(s->database, "PGDefaultPort", s->socket, 0, s->user, s->password);
  // Either outcome passes. Without a server on the default port, the error must name the default
  // socket file, which shows that port 0 was left out and not passed, and it must be marked as a
  // lost connection.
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
  // The emoji is a four-byte character; it comes back unchanged only under utf8mb4.
  EXPECT_EQ(c->Query("SELECT :p0 AS v", {{"p0", "😀"}}).Row(0).AsString("v"), "😀");
}

TEST_F(TServerTest, WrongPasswordFailsWithoutShowingIt) {
  int ran = 0;
  // A server whose variables are missing is passed over; the test is skipped only when neither is
  // set.
  for (const char* kind : {"PG", "MYSQL"}) {
    auto s = ServerFromEnv(kind);
    if (!s) continue;
    ++ran;
    // The real password is still part of the wrong one, so the check also catches an error text
    // that echoes the password.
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

// A session the server drops is noticed by the statement that meets it, and the connection goes
// on with a new session; the object store's retry turns that into one successful save.
TEST_F(TServerTest, ASessionTheServerDropsIsReplaced) {
  // Per server: its variable prefix, how to add the def, a query for the session's own server id,
  // and how to end that session from another connection.
  struct Kind {
    const char* env;
    std::function<void(const test_servers::TServer&)> add;
    const char* own_id;
    std::function<void(TDBConnection&, std::int64_t)> kill;
  };
  const Kind kinds[] = {
      {"PG",
       [](const test_servers::TServer& s) {
         AddPGConnectionDef(s.database, "Drop", s.host, s.port, s.user, s.password);
       },
       "SELECT pg_backend_pid() AS id",
       [](TDBConnection& c, std::int64_t id) {
         c.Query("SELECT pg_terminate_backend(:p0)", {{"p0", id}});
       }},
      {"MYSQL",
       [](const test_servers::TServer& s) {
         AddMySQLConnectionDef(s.database, "Drop", s.host, s.port, s.user, s.password);
       },
       "SELECT CONNECTION_ID() AS id",
       [](TDBConnection& c, std::int64_t id) {
         // The server's own number for a session; KILL takes no placeholder.
         c.Exec("KILL CONNECTION " + std::to_string(id));
       }},
  };
  int ran = 0;
  for (const Kind& k : kinds) {
    auto s = ServerFromEnv(k.env);
    if (!s) continue;
    SCOPED_TRACE(k.env);
    ++ran;
    k.add(*s);
    // Retries wait 1 ms here; the delay is set back to 100 ms at the end of each pass.
    SetDBRetryDelay(std::chrono::milliseconds(1));
    std::vector<std::string> log;
    // The log proc collects every formatted message; the test expects exactly one, from the failed
    // attempt.
    SetDBLogProc([&](const std::string& d, std::span<const TFormatArg> p, TLogType) {
      log.push_back(Format(d, p));
    });
    const std::string table = store_test::UniqueName("kt");
    auto victim = NewFDConnection("Drop");
    ASSERT_TRUE(CreateTableForClass(victim, table, false));
    // The id is read on the victim's own session, so the kill ends the session that the save will
    // use.
    const std::int64_t id = victim->Query(k.own_id).Row(0).AsInt64("id");
    {
      // The killer lives in its own block, so its connection is freed before the save runs.
      auto killer = NewFDConnection("Drop");
      k.kill(*killer, id);
    }
    boost::json::object o{{"a", 1}};
    // The save meets the dropped session, fails once, and succeeds on the retry over a new
    // session.
    EXPECT_TRUE(JSON_Object_Save(victim.get(), o, table));
    EXPECT_EQ(log.size(), 1u) << "one failed attempt on the dropped session";
    EXPECT_EQ(DBObjectListLoad(victim, table, false).size(), 1u);
    // Cleanup resets the table, log proc, retry delay, connection and defs, so the next server
    // starts from the same state.
    QueryExecSQL(*victim, "DROP TABLE `" + table + "`");
    SetDBLogProc(nullptr);
    SetDBRetryDelay(std::chrono::milliseconds(100));
    SafeFreeConnection(victim);
    RemoveAllConnectionDefs();
  }
  // Both skip reasons are given, because each server may be missing for its own reason.
  if (ran == 0) GTEST_SKIP() << SkipReason("PG") << "; " << SkipReason("MYSQL");
}

}  // namespace
}  // namespace korvane
