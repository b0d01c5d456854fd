// SQLCipher sessions: the file is encrypted, opens again with the same salt only, and runs with
// the journal and locking settings the service relies on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "foundation/core/result_codes.h"
#include "foundation/db/db.h"
#include "foundation/db/db_helpers.h"
#include "foundation/db/db_write_gate.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

class TSQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() /
           ("korvane-sqlite-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(dir_);
    file_ = (dir_ / "KRVNE20250423V1.db").string();
  }
  void TearDown() override {
    RemoveAllConnectionDefs();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string FileHead(std::size_t n) {
    std::ifstream in(file_, std::ios::binary);
    std::string head(n, '\0');
    in.read(head.data(), static_cast<std::streamsize>(n));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
  }

  void StoreOne(const std::string& def) {
    auto c = NewFDConnection(def);
    ASSERT_TRUE(CreateTableForClass(c, "TKKMObject", false));
    boost::json::object o{{"ofd_id", 7}};
    ASSERT_TRUE(JSON_Object_Save(c.get(), o, "TKKMObject"));
  }

  fs::path dir_;
  std::string file_;
};

const std::string kPlainHeader("SQLite format 3\0", 16);

TEST_F(TSQLiteTest, TheFileIsEncryptedAndOpensAgainOnlyWithItsSalt) {
  AddSQLiteConnectionDef(file_, "Enc", "salt01");
  StoreOne("Enc");
  // Closing every session and opening anew is what a restart of the process does to the file.
  RemoveAllConnectionDefs();
  const std::string head = FileHead(16);
  ASSERT_EQ(head.size(), 16u);
  EXPECT_NE(head, kPlainHeader);

  AddSQLiteConnectionDef(file_, "Enc", "salt01");
  auto c = NewFDConnection("Enc");
  const auto list = DBObjectListLoad(c, "TKKMObject", true);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].as_object().at("ofd_id").as_int64(), 7);

  AddSQLiteConnectionDef(file_, "Wrong", "salt02");
  auto wrong = NewFDConnection("Wrong");
  EXPECT_THROW(wrong->Open(), EDBError);
  EXPECT_THROW(DBObjectListLoad(wrong, "TKKMObject", true), EResultError);
}

// The committed sample file was written by an earlier build: its key derivation and cipher
// settings must keep opening it. Only the first session of a file stretches the key text; the
// others use the page key derived then, and what they write reads back under a fresh derivation.
TEST_F(TSQLiteTest, TheSampleFileOpensAndOnlyTheFirstSessionDerivesTheKey) {
  const std::string sample = (dir_ / "KRVNE20240501V1.db").string();
  fs::copy_file(fs::path(KORVANE_SOURCE_DIR) / "tests/data/KRVNE20240501V1.db", sample);
  const std::string salt = "korvane-sample-salt";
  ForgetSQLiteKeys();
  AddSQLiteConnectionDef(sample, "Sample", salt);
  const std::size_t before = SQLiteKeyDerivations();
  {
    // Opened one after the other, each on a thread of its own that stays until all are open:
    // connections of one thread share a session.
    std::vector<TDBConnectionPtr> held;
    for (int i = 0; i < 3; ++i) held.push_back(NewFDConnection("Sample"));
    {
      std::latch all_open(1);
      std::vector<std::jthread> openers;
      for (auto& c : held) {
        std::promise<void> opened;
        std::future<void> open = opened.get_future();
        openers.emplace_back([&c, &all_open, opened = std::move(opened)]() mutable {
          c->Open();
          opened.set_value();
          all_open.wait();
        });
        open.wait();
      }
      all_open.count_down();
    }
    EXPECT_EQ(SQLiteKeyDerivations() - before, 1u);
    boost::json::array list = DBObjectListLoad(held[2], "TKKMObject", false);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("ofd_id").as_int64(), 100500);
    EXPECT_EQ(list[0].at("local_name").as_string(), "Касса 1");
    boost::json::object added{{"ofd_id", 7}};
    EXPECT_TRUE(JSON_Object_Save(held[2].get(), added, "TKKMObject"));
  }
  RemoveAllConnectionDefs();
  ForgetSQLiteKeys();
  AddSQLiteConnectionDef(sample, "Sample", salt);
  auto c = NewFDConnection("Sample");
  EXPECT_EQ(DBObjectListLoad(c, "TKKMObject", true).size(), 2u);
  EXPECT_EQ(SQLiteKeyDerivations() - before, 2u);
}

TEST_F(TSQLiteTest, AFileWithoutKeyIsPlainSQLite) {
  // The same library without a key writes an ordinary file: the check above can tell them apart.
  TDBConnectionDef def;
  def.Name = "Plain";
  def.Driver = diSQLite;
  def.Database = file_;
  RegisterConnectionDef(def);
  StoreOne("Plain");
  RemoveAllConnectionDefs();
  EXPECT_EQ(FileHead(16), kPlainHeader);
}

TEST_F(TSQLiteTest, SessionsRunWithTheServiceSettings) {
  AddSQLiteConnectionDef(file_, "Enc", "salt01");
  auto c = NewFDConnection("Enc");
  auto pragma = [&](const char* name) {
    return DBValueToString(c->Query(std::string("PRAGMA ") + name).Row(0).Value(std::size_t{0}));
  };
  EXPECT_EQ(pragma("journal_mode"), "wal");
  EXPECT_EQ(pragma("synchronous"), "2");  // FULL
  EXPECT_EQ(pragma("cache_size"), "20000");
  EXPECT_EQ(pragma("busy_timeout"), "5000");
  EXPECT_EQ(pragma("locking_mode"), "normal");
  EXPECT_EQ(pragma("cipher"), "AES-256-CBC");
  EXPECT_EQ(pragma("kdf_iter"), "64000");
}

TEST_F(TSQLiteTest, SessionsAreOpenedOncePerPoolSlotNotPerUse) {
  std::atomic<int> opened{0};
  TDBConnectionDef def;
  def.Name = "Counted";
  def.Driver = diSQLite;
  def.Database = file_;
  def.Password = "key";
  RegisterConnectionDef(def, [&](const TDBConnectionDef& d) {
    ++opened;
    return OpenSQLiteSession(d);
  });
  for (int i = 0; i < 20; ++i) NewFDConnection("Counted")->Exec("SELECT 1");
  EXPECT_EQ(opened, 1);
}

TEST_F(TSQLiteTest, AWriterWaitsForTheLockOnlyUpToTheBusyTimeout) {
  TDBConnectionDef def;
  def.Name = "Busy";
  def.Driver = diSQLite;
  def.Database = file_;
  def.Password = "key";
  def.BusyTimeoutMs = 20;
  RegisterConnectionDef(def);
  auto holder = NewFDConnection("Busy");
  holder->Exec("CREATE TABLE t (x)");
  holder->StartTransaction();
  holder->Exec("INSERT INTO t VALUES (1)");
  auto other = NewFDConnection("Busy");
  EXPECT_EQ(other->Query("SELECT count(*) AS n FROM t").Row(0).AsInt64("n"), 0)
      << "WAL: readers are not blocked";
  EXPECT_THROW(other->Exec("INSERT INTO t VALUES (2)"), EDBError);
  holder->Commit();
  EXPECT_EQ(other->Exec("INSERT INTO t VALUES (2)"), 1);
}

TEST_F(TSQLiteTest, APrioritisedWriterGoesAheadOfTheWritersAlreadyWaitingButNotTwiceInARow) {
  AddSQLiteConnectionDef(file_, "Gate", "salt01");
  NewFDConnection("Gate")->Exec("CREATE TABLE t (who TEXT)");
  const auto gate = TDBWriteGate::Of(file_);
  const auto write = [](const char* who) {
    auto c = NewFDConnection("Gate");
    TDBTransaction tr(*c);
    c->Exec("INSERT INTO t VALUES (:p0)", {{"p0", who}});
    tr.Commit();
  };
  const auto wait_for_waiters = [&](std::size_t n) {
    while (gate->Waiting() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  constexpr std::size_t kWaiting = 8;
  // Rounds, as among equal waiters the last to come would still go first now and then.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    NewFDConnection("Gate")->Exec("DELETE FROM t");
    auto holder = NewFDConnection("Gate");
    holder->StartTransaction();
    holder->Exec("INSERT INTO t VALUES ('holder')");
    std::vector<std::jthread> writers;
    for (std::size_t i = 0; i < kWaiting; ++i) writers.emplace_back([&] { write("document"); });
    wait_for_waiters(kWaiting);
    // Two uploads: each goes ahead of the documents, but not both before any of them.
    for (int upload = 0; upload < 2; ++upload) {
      writers.emplace_back([&] {
        const TDBWritePriority priority;
        write("upload");
      });
      wait_for_waiters(kWaiting + 1 + upload);
    }
    holder->Commit();
    writers.clear();
    const TDBResult r = NewFDConnection("Gate")->Query("SELECT who FROM t ORDER BY rowid");
    ASSERT_EQ(r.RowCount(), kWaiting + 3);
    const char* first[] = {"holder", "upload", "document", "upload", "document"};
    for (std::size_t i = 0; i < std::size(first); ++i)
      EXPECT_EQ(r.Row(i).AsString("who"), first[i]) << i;
  }
  EXPECT_EQ(gate->Waiting(), 0u);
}

// A session parses a statement text once, its transactions' own BEGIN, COMMIT and ROLLBACK
// among them: a writer's time in the gate is its steps and commit. What another session changes
// in the schema meanwhile does not stop the kept statements.
TEST_F(TSQLiteTest, ASessionPreparesEachStatementOnce) {
  AddSQLiteConnectionDef(file_, "Kept", "salt01");
  auto c = NewFDConnection("Kept");
  auto other = NewFDConnection("Kept");
  c->Exec("CREATE TABLE t (x, y BLOB)");
  std::thread([&] { other->Open(); }).join();  // a session of its own, kept when used here
  const std::size_t before = SQLiteStatementsPrepared();
  for (int i = 0; i < 10; ++i) {
    if (i == 5) other->Exec("CREATE TABLE u (z)");
    TDBTransaction tr(*c);
    c->Exec("INSERT INTO t VALUES (:p0, :p1)", {{"p0", i}, {"p1", TDBBlob{std::string(i, 'b')}}});
    tr.Commit();
  }
  for (int i = 0; i < 2; ++i) {
    TDBTransaction rolled_back(*c);
    c->Exec("INSERT INTO t VALUES (:p0, :p1)", {{"p0", 9}, {"p1", TDBBlob{"lost"}}});
  }
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(c->Query("SELECT count(*) AS n, sum(length(y)) AS b FROM t WHERE x >= :p0",
                       {{"p0", 5}})
                  .Row(0)
                  .AsInt64("b"),
              5 + 6 + 7 + 8 + 9);
  // BEGIN, COMMIT, ROLLBACK, the INSERT and the SELECT, and the other session's CREATE.
  EXPECT_EQ(SQLiteStatementsPrepared() - before, 6u);
  // A value bound once is not kept for the next run: a missing one is still refused.
  EXPECT_THROW(c->Exec("INSERT INTO t VALUES (:p0, :p1)", {{"p0", 1}}), EDBError);
}

// A session keeps the statements it used last: texts run once, however many (the start-up's
// tables and indexes), give way to those in use, and what is kept stays bounded.
TEST_F(TSQLiteTest, ASessionKeepsTheStatementsItUsedLast) {
  AddSQLiteConnectionDef(file_, "Kept", "salt01");
  auto c = NewFDConnection("Kept");
  c->Exec("CREATE TABLE t (x)");
  constexpr int kOnce = 200;
  const auto once = [](int i) { return "SELECT " + std::to_string(i) + " AS once"; };
  for (int i = 0; i < kOnce; ++i) c->Query(once(i));
  struct TCase {
    std::string sql;
    std::size_t prepared;
  };
  const TCase cases[] = {
      {"INSERT INTO t VALUES (1)", 1},  // kept after its first run, whatever came before
      {once(kOnce - 1), 0},             // among the last used
      {once(0), 1},                     // given way long ago
  };
  for (const TCase& row : cases) {
    const std::size_t before = SQLiteStatementsPrepared();
    for (int i = 0; i < 3; ++i) c->Exec(row.sql);
    EXPECT_EQ(SQLiteStatementsPrepared() - before, row.prepared) << row.sql;
  }
}

// A COMMIT that fails (on a deferred constraint here) leaves the transaction open to its
// rollback, which frees the gate; the session's next COMMIT commits.
TEST_F(TSQLiteTest, AFailedCommitIsRolledBackAndTheNextOneCommits) {
  AddSQLiteConnectionDef(file_, "Commit", "salt01");
  auto c = NewFDConnection("Commit");
  c->Exec("PRAGMA foreign_keys = ON");
  c->Exec("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  c->Exec("CREATE TABLE ch (pid REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED)");
  const auto gate = TDBWriteGate::Of(file_);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      TDBTransaction tr(*c);
      c->Exec("INSERT INTO ch VALUES (:p0)", {{"p0", 100 + round}});
      try {
        tr.Commit();
        ADD_FAILURE() << "committed";
      } catch (const EDBError& e) {
        EXPECT_STREQ(e.what(), "FOREIGN KEY constraint failed");
      }
    }
    std::jthread([&] {
      EXPECT_TRUE(gate->Enter(std::chrono::milliseconds(0)));
      gate->Leave();
    }).join();
    TDBTransaction tr(*c);
    c->Exec("INSERT INTO p VALUES (:p0)", {{"p0", round}});
    c->Exec("INSERT INTO ch VALUES (:p0)", {{"p0", round}});
    tr.Commit();
  }
  EXPECT_EQ(c->Query("SELECT group_concat(pid) AS k FROM ch").Row(0).AsString("k"), "0,1");
}

// Each release hands the gate to the one waiter whose turn it is, in the order they came (with
// an upload among them going first, once): one wake-up per release, not one per waiter.
TEST(TDBWriteGateTest, AReleaseWakesOnlyTheNextWaiterInOrder) {
  const auto gate = TDBWriteGate::Of("wake-ups per release");
  ASSERT_TRUE(gate->Enter(std::chrono::seconds(1)));
  constexpr int kWaiters = 8;
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::jthread> threads;
  const auto add = [&](int who, bool priority) {
    threads.emplace_back([&, who, priority] {
      std::optional<TDBWritePriority> mark;
      if (priority) mark.emplace();
      ASSERT_TRUE(gate->Enter(std::chrono::seconds(60)));
      {
        std::lock_guard lock(mutex);
        order.push_back(who);
      }
      gate->Leave();
    });
    while (gate->Waiting() < threads.size())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  for (int i = 0; i < kWaiters; ++i) add(i, false);
  add(100, true);
  const std::size_t before = gate->WakeUps();
  gate->Leave();
  threads.clear();
  EXPECT_EQ(order, (std::vector<int>{100, 0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(gate->WakeUps() - before, static_cast<std::size_t>(kWaiters + 1));
  EXPECT_EQ(gate->Waiting(), 0u);

  // A waiter that gives up leaves the line; the next release goes to the one behind it.
  ASSERT_TRUE(gate->Enter(std::chrono::seconds(1)));
  std::jthread quitter([&] { EXPECT_FALSE(gate->Enter(std::chrono::milliseconds(20))); });
  quitter.join();
  order.clear();
  add(1, false);
  gate->Leave();
  threads.clear();
  EXPECT_EQ(order, (std::vector<int>{1}));
}

// A thread's second session passes the gate it is in, and leaving that session keeps the gate
// until the first one leaves too: else another writer would enter while the first still writes.
TEST(TDBWriteGateTest, ASecondSessionOfTheOwnerPassesAndItsLeaveKeepsTheGate) {
  const auto gate = TDBWriteGate::Of("re-entry");
  ASSERT_TRUE(gate->Enter(std::chrono::seconds(1)));
  ASSERT_TRUE(gate->Enter(std::chrono::seconds(1)));
  gate->Leave();
  std::jthread([&] { EXPECT_FALSE(gate->Enter(std::chrono::milliseconds(20))); }).join();
  gate->Leave();
  std::jthread([&] {
    EXPECT_TRUE(gate->Enter(std::chrono::milliseconds(0)));
    gate->Leave();
  }).join();
}

TEST_F(TSQLiteTest, StatementsTakeNamedParametersOneStatementAtATime) {
  AddSQLiteConnectionDef(file_, "Enc", "salt01");
  auto c = NewFDConnection("Enc");
  c->Exec("CREATE TABLE t (x TEXT)");
  EXPECT_THROW(c->Exec("INSERT INTO t VALUES (:p0)"), EDBError) << "unbound parameter";
  EXPECT_THROW(c->Exec("INSERT INTO t VALUES (?)", {{"p0", 1}}), EDBError);
  EXPECT_THROW(c->Exec("INSERT INTO t VALUES (1); DROP TABLE t"), EDBError);
  EXPECT_THROW(c->Insert("INSERT INTO t SELECT 1 WHERE 0"), EDBError) << "no row stored";
  EXPECT_EQ(c->Insert("INSERT INTO t VALUES (:p0);", {{"P0", "x"}}), 1);
  EXPECT_EQ(c->Query("SELECT x FROM t").RowCount(), 1u);
}

}  // namespace
}  // namespace korvane
