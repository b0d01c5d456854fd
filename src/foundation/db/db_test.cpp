// The database interface without a database: SQL placeholder rewriting, value conversions, and
// the pool and connection rules over fake sessions.
#include "foundation/db/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/db/db_sql.h"
#include "foundation/db/db_write_gate.h"

namespace korvane {
namespace {

using db_sql::RewritePlaceholders;
using db_sql::TPlaceholderStyle;

TEST(DBSql, PlaceholdersAreRewrittenOnlyOutsideQuotesAndComments) {
  struct Case {
    const char* sql;
    const char* dollar;
    std::vector<std::string> dollar_names;
    const char* question;
    std::vector<std::string> question_names;
  };
  const Case cases[] = {
      {"UPDATE `T` SET `Object` = :p0 WHERE `ID` = :p1 ;",
       "UPDATE `T` SET `Object` = $1 WHERE `ID` = $2 ;",
       {"p0", "p1"},
       "UPDATE `T` SET `Object` = ? WHERE `ID` = ? ;",
       {"p0", "p1"}},
      // The same name twice: one number for PostgreSQL, two marks for MySQL.
      {"SELECT :a, :b, :A", "SELECT $1, $2, $1", {"a", "b"}, "SELECT ?, ?, ?", {"a", "b", "A"}},
      {"SELECT ':p0', \":p1\", `:p2` -- :p3\n, /* :p4 */ :p5",
       "SELECT ':p0', \":p1\", `:p2` -- :p3\n, /* :p4 */ $1",
       {"p5"},
       "SELECT ':p0', \":p1\", `:p2` -- :p3\n, /* :p4 */ ?",
       {"p5"}},
      // Doubled quotes stay inside the literal.
      {"SELECT 'it''s :x', :y", "SELECT 'it''s :x', $1", {"y"}, "SELECT 'it''s :x', ?", {"y"}},
      // A cast, a digit after the colon, an assignment and a time literal are no parameters.
      {"SELECT x::int, :1, @v := 2, '10:30'",
       "SELECT x::int, :1, @v := 2, '10:30'",
       {},
       "SELECT x::int, :1, @v := 2, '10:30'",
       {}},
      {"SELECT $tag$ :x $tag$, :y",
       "SELECT $tag$ :x $tag$, $1",
       {"y"},
       "SELECT $tag$ ? $tag$, ?",
       {"x", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto d = RewritePlaceholders(c.sql, TPlaceholderStyle::Dollar);
    EXPECT_EQ(d.sql, c.dollar);
    EXPECT_EQ(d.names, c.dollar_names);
    auto q = RewritePlaceholders(c.sql, TPlaceholderStyle::Question);
    EXPECT_EQ(q.sql, c.question);
    EXPECT_EQ(q.names, c.question_names);
  }
}

TEST(DBSql, BackslashEscapesCountOnlyWhereTheServerHonoursThem) {
  // MySQL reads \' as a quote inside the literal, so :x is still inside it.
  auto q = RewritePlaceholders(R"(SELECT 'a\' :x', :y)", TPlaceholderStyle::Question);
  EXPECT_EQ(q.names, std::vector<std::string>{"y"});
  // PostgreSQL's standard strings end at the first quote: "\" is a plain character.
  auto d = RewritePlaceholders(R"(SELECT 'a\', :x)", TPlaceholderStyle::Dollar);
  EXPECT_EQ(d.sql, R"(SELECT 'a\', $1)");
  auto e = RewritePlaceholders(R"(SELECT E'a\' :x', :y)", TPlaceholderStyle::Dollar);
  EXPECT_EQ(e.names, std::vector<std::string>{"y"});
}

TEST(DBSql, BindOrderNeedsEveryNameAndTrimDropsTrailingSemicolons) {
  auto q = RewritePlaceholders("SELECT :a, :B", TPlaceholderStyle::Question);
  const TDBParams params{{"A", 1}, {"b", "two"}, {"unused", 3}};
  auto values = db_sql::BindOrder(q, params);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(*values[0], TDBValue(1));
  EXPECT_EQ(*values[1], TDBValue("two"));
  EXPECT_THROW(db_sql::BindOrder(q, TDBParams{{"a", 1}}), EDBError);
  EXPECT_EQ(db_sql::TrimStatement("  SELECT 1 ; ;\n"), "SELECT 1");
}

TEST(DBValue, ConversionsFollowTheStoredKind) {
  const TDateTime dt = EncodeDateTime({2024, 2, 29, 23, 59, 58, 123});
  EXPECT_EQ(DBValueToInt64(TDBValue()), 0);
  EXPECT_EQ(DBValueToInt64(TDBValue("  42")), 42);
  EXPECT_EQ(DBValueToInt64(TDBValue("7.0")), 7);
  EXPECT_EQ(DBValueToInt64(TDBValue(std::int64_t{5'000'000'000})), 5'000'000'000);
  EXPECT_THROW(DBValueToInt64(TDBValue("7.5")), EDBError);
  EXPECT_THROW(DBValueToInt64(TDBValue(TDBBlob{"\x01"})), EDBError);
  EXPECT_DOUBLE_EQ(DBValueToDouble(TDBValue("1500.25")), 1500.25);
  EXPECT_EQ(DBValueToString(TDBValue(0.1)), "0.1");
  EXPECT_EQ(DBValueToString(TDBValue(dt)), "2024-02-29 23:59:58.123");
  EXPECT_EQ(DBValueToDateTime(TDBValue("2024-02-29 23:59:58.123")), dt);
  EXPECT_EQ(DBValueToDateTime(TDBValue()), TDateTime{});
  EXPECT_THROW(DBValueToDateTime(TDBValue(1)), EDBError);
}

TEST(DBValue, DateTimeTextsOfEveryDriverAreRead) {
  struct Case {
    const char* text;
    std::optional<TDateTimeParts> expected;
  };
  const Case cases[] = {
      {"1899-12-30 00:00:00", TDateTimeParts{}},
      {"2025-04-23 10:11:12.5", TDateTimeParts{2025, 4, 23, 10, 11, 12, 500}},
      {"2025-04-23 10:11:12.123456", TDateTimeParts{2025, 4, 23, 10, 11, 12, 123}},
      {"2025-04-23T10:11", TDateTimeParts{2025, 4, 23, 10, 11, 0, 0}},
      {"2025-04-23", TDateTimeParts{2025, 4, 23, 0, 0, 0, 0}},
      {"2025-04-23 10:11:12+05", TDateTimeParts{2025, 4, 23, 10, 11, 12, 0}},
      {"2023-02-29 00:00:00", std::nullopt},
      {"2025-04-23 10:11:12 junk", std::nullopt},
      {"infinity", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseDBDateTime(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, EncodeDateTime(*c.expected));
    }
  }
}

TEST(DBResult, ColumnsAreFoundWithoutRegardToCase) {
  TDBResult r;
  r.Columns = {"ID", "Object"};
  r.Rows = {{TDBValue(7), TDBValue("{}")}};
  EXPECT_EQ(r.Row(0).AsInt64("id"), 7);
  EXPECT_EQ(r.Row(0).AsString("OBJECT"), "{}");
  EXPECT_THROW(r.Row(0).Value("missing"), EDBError);
}

// ---- pool and connection over fake sessions ----

struct TFakeState {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<bool> fail_open{false};
  std::atomic<int> rollbacks{0};
  std::atomic<bool> fail_rollback{false};
};

class TFakeSession : public IDBSession {
 public:
  explicit TFakeSession(TFakeState& s) : s_(s) { ++s_.opened; }
  ~TFakeSession() override { ++s_.closed; }
  TDBDriverID Driver() const noexcept override { return diSQLite; }
  std::int64_t Exec(std::string_view sql, const TDBParams&) override {
    if (sql == "lose link") {
      broken_ = true;
      throw EDBError("link lost", "08006", true);
    }
    return 1;
  }
  TDBResult Query(std::string_view, const TDBParams&) override { return {}; }
  std::int64_t Insert(std::string_view, const TDBParams&, std::string_view) override { return 1; }
  void Begin() override {}
  void Commit() override {}
  void Rollback() override {
    ++s_.rollbacks;
    if (s_.fail_rollback) throw EDBError("rollback failed");
  }
  bool Broken() const noexcept override { return broken_; }

 private:
  TFakeState& s_;
  bool broken_ = false;
};

std::shared_ptr<TDBPool> FakePool(
    TFakeState& state, std::size_t size,
    std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
  TDBConnectionDef def;
  def.Name = "fake";
  def.Driver = diPostgreSQL;  // a server driver, so that the idle timeout applies
  def.PoolMaximumItems = size;
  def.PoolWaitTimeout = wait;
  def.IdleTimeout = std::chrono::seconds(60);
  return std::make_shared<TDBPool>(def, [&state](const TDBConnectionDef&) {
    if (state.fail_open) throw EDBError("cannot connect", {}, true);
    return std::make_unique<TFakeSession>(state);
  });
}

TEST(DBPool, SessionsAreReusedAndBounded) {
  TFakeState state;
  auto pool = FakePool(state, 2, std::chrono::milliseconds(20));
  for (int i = 0; i < 50; ++i) {
    TDBConnection c(pool);
    c.Exec("x");
  }
  EXPECT_EQ(state.opened, 1);
  auto a = pool->Acquire();
  auto b = pool->Acquire();
  EXPECT_EQ(pool->OpenCount(), 2u);
  // Everything is lent out: the third caller waits, and gives up after the wait limit.
  EXPECT_THROW(pool->Acquire(), EDBError);
  pool->Release(std::move(a));
  EXPECT_NE(pool->Acquire(), nullptr);
  EXPECT_EQ(state.opened, 2);
}

TEST(DBPool, AWaitingThreadGetsTheSessionGivenBack) {
  TFakeState state;
  auto pool = FakePool(state, 1);
  auto held = pool->Acquire();
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto s = pool->Acquire();
    got = s != nullptr;
    pool->Release(std::move(s));
  });
  pool->Release(std::move(held));
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(state.opened, 1);
}

TEST(DBPool, APrioritisedThreadGetsTheNextSessionBeforeTheOthersWaiting) {
  TFakeState state;
  auto pool = FakePool(state, 1);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto held = pool->Acquire();
    std::mutex m;
    std::vector<std::string> order;
    const auto take = [&](const char* who) {
      auto s = pool->Acquire();
      {
        std::lock_guard lock(m);
        order.emplace_back(who);
      }
      pool->Release(std::move(s));
    };
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 8; ++i) waiters.emplace_back([&] { take("document"); });
    // No count of the unmarked waiters: a short pause lets them queue first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    waiters.emplace_back([&] {
      const TDBWritePriority priority;
      take("upload");
    });
    for (int i = 0; i < 5000 && pool->WaitingPrioritised() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pool->Release(std::move(held));
    waiters.clear();
    ASSERT_EQ(order.size(), 9u);
    EXPECT_EQ(order.front(), "upload");
  }
  EXPECT_EQ(pool->WaitingPrioritised(), 0u);
}

TEST(DBPool, FailedOpensAndBrokenSessionsFreeTheirSlots) {
  TFakeState state;
  auto pool = FakePool(state, 1, std::chrono::milliseconds(20));
  state.fail_open = true;
  EXPECT_THROW(pool->Acquire(), EDBError);
  EXPECT_EQ(pool->OpenCount(), 0u);
  state.fail_open = false;

  TDBConnection c(pool);
  EXPECT_THROW(c.Exec("lose link"), EDBError);
  // The next statement runs on a new session; the broken one is closed, not lent again.
  EXPECT_EQ(c.Exec("x"), 1);
  EXPECT_EQ(state.opened, 2);
  EXPECT_EQ(state.closed, 1);
  EXPECT_EQ(pool->OpenCount(), 1u);
}

TEST(DBPool, IdleServerSessionsExpire) {
  TFakeState state;
  auto pool = FakePool(state, 4);
  auto now = std::chrono::steady_clock::time_point{};
  pool->SetClock([&] { return now; });
  pool->Release(pool->Acquire());
  now += std::chrono::seconds(59);
  pool->Release(pool->Acquire());
  EXPECT_EQ(state.opened, 1);
  now += std::chrono::seconds(61);
  pool->Release(pool->Acquire());
  EXPECT_EQ(state.opened, 2);
  EXPECT_EQ(state.closed, 1);
}

// A connection made while its thread holds a session shares it: however its calls nest, a thread
// never waits for a second session while it holds one (a pool of one here, whose deadline would
// refuse a second). Not inside another connection's transaction, and not across threads.
TEST(DBPool, ConnectionsOfOneThreadShareItsSession) {
  TFakeState state;
  auto pool = FakePool(state, 1, std::chrono::milliseconds(20));
  TDBConnection outer(pool);
  outer.Exec("x");
  {
    TDBConnection nested(pool);
    EXPECT_EQ(nested.Exec("x"), 1);
  }
  EXPECT_EQ(pool->IdleCount(), 0u);  // still the outer one's
  std::thread([&] {
    TDBConnection other(pool);
    EXPECT_THROW(other.Exec("x"), EDBError);
  }).join();
  outer.StartTransaction();
  TDBConnection beside(pool);
  EXPECT_THROW(beside.Exec("x"), EDBError);  // it would have joined the transaction
  outer.Commit();
  EXPECT_EQ(beside.Exec("x"), 1);
  outer.Close();
  EXPECT_EQ(pool->IdleCount(), 0u);  // the one beside holds it now
  beside.Close();
  EXPECT_EQ(pool->IdleCount(), 1u);
  EXPECT_EQ(state.opened, 1);

  // A connection used on another thread takes its session along when it is the only user, and a
  // session of its own while the first thread's connections share it.
  TFakeState moved;
  auto two = FakePool(moved, 2, std::chrono::milliseconds(20));
  TDBConnection a(two), b(two);
  a.Exec("x");
  b.Exec("x");
  std::thread([&] { b.Exec("x"); }).join();
  EXPECT_EQ(moved.opened, 2);
  a.Close();
  std::thread([&] { b.Exec("x"); }).join();
  EXPECT_EQ(moved.opened, 2);
  EXPECT_EQ(two->OpenCount(), 2u);
  EXPECT_EQ(two->IdleCount(), 1u);
}

// A rollback that failed may leave its transaction open (on SQLite with the write lock): the
// session is closed at once, though another connection of the thread shares it, and that one goes
// on with a session of its own.
TEST(DBPool, ASharedSessionWhoseRollbackFailedIsClosedAtOnce) {
  TFakeState state;
  auto pool = FakePool(state, 2, std::chrono::milliseconds(20));
  TDBConnection outer(pool);
  outer.Exec("x");
  TDBConnection inner(pool);
  inner.StartTransaction();
  state.fail_rollback = true;
  inner.Rollback();
  state.fail_rollback = false;
  EXPECT_EQ(state.closed, 1);
  EXPECT_EQ(pool->OpenCount(), 0u);
  EXPECT_EQ(outer.Exec("x"), 1);
  EXPECT_EQ(inner.Exec("x"), 1);
  EXPECT_EQ(state.opened, 2);
  EXPECT_EQ(pool->OpenCount(), 1u);  // the two share the new one
}

TEST(DBConnection, AnOpenTransactionIsRolledBackWhenTheSessionGoesBack) {
  TFakeState state;
  auto pool = FakePool(state, 1);
  {
    TDBConnection c(pool);
    c.StartTransaction();
    EXPECT_THROW(c.StartTransaction(), EDBError);
    c.Exec("x");
  }
  EXPECT_EQ(state.rollbacks, 1);
  {
    TDBConnection c(pool);
    TDBTransaction t(c);
    c.Exec("x");
    t.Commit();
  }
  EXPECT_EQ(state.rollbacks, 1);
  EXPECT_EQ(pool->IdleCount(), 1u);
}

}  // namespace
}  // namespace korvane
