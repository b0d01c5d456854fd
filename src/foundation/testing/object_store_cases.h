// The object-store cases every driver must pass. Included by db_helpers_test.cpp (SQLite) and
// db_helpers_dbtest.cpp (PostgreSQL, MySQL), each of which instantiates them for its backends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "foundation/core/result_codes.h"
#include "foundation/db/db_helpers.h"

namespace korvane::store_test {

// Each backend brings its own setup and its own column type names, because the cases that create
// tables by hand write those types straight into CREATE TABLE; big_id is inserted unchanged by the
// 64-bit case.
struct TStoreBackend {
  std::string name;
  TDBDriverID driver = diUnknown;
  // Registers a definition under the given name; returns a reason to skip, or "".
  std::function<std::string(const std::string& def_name)> setup;
  // Column types for tables the tests make by hand.
  std::string id_type, text_type, datetime_type, blob_type, double_type;
  // The largest ID the object-store table's column holds.
  std::int64_t big_id = 0;
};

// Test names show the backend, not its bytes.
inline void PrintTo(const TStoreBackend& b, std::ostream* os) {
  *os << b.name;
}

// The name joins the prefix, the process ID and a per-process counter, so separate test processes
// and tests in one process get different names. For example, prefix "kt", process 4321 and the
// third call give "kt4321_3". The counter is atomic so that concurrent callers never share a
// number.
inline std::string UniqueName(const char* prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// Each test gets its own connection definition, a fresh table and an in-memory copy of the
// library's log, so a case can count the failures that were logged without seeing another test's
// lines.
class TObjectStoreTest : public ::testing::TestWithParam<TStoreBackend> {
 protected:
  // The backend's setup must register the definition before any connection is made. A non-empty
  // reason skips the test, and ready_ then stays false, so TearDown touches nothing that was never
  // set up.
  void SetUp() override {
    def_ = UniqueName("KorvaneTestDB");
    const std::string skip = GetParam().setup(def_);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ready_ = true;
    // A 1 ms retry delay keeps the cases that fail three times fast. TearDown puts back 100 ms.
    SetDBRetryDelay(std::chrono::milliseconds(1));
    // The log proc can be called from the writer threads of the concurrent case, so each append
    // takes log_mutex_.
    SetDBLogProc([this](const std::string& data, std::span<const TFormatArg> params, TLogType) {
      std::lock_guard lock(log_mutex_);
      log_.push_back(Format(data, params));
    });
    conn_ = NewFDConnection(def_);
    table_ = NewTable();
  }

  // The log proc captures this, so it is cleared before the fixture goes away.
  void TearDown() override {
    if (!ready_) return;
    SetDBLogProc(nullptr);
    SetDBRetryDelay(std::chrono::milliseconds(100));
    // CreateTableForClass with its last argument true frees conn_, so a fresh connection may be
    // needed before the tables can be dropped.
    if (!conn_) conn_ = NewFDConnection(def_);
    for (const auto& t : tables_) {
      // Each drop is tried on its own, so that one error neither fails the test nor stops the
      // remaining drops.
      try {
        QueryExecSQL(*conn_, "DROP TABLE IF EXISTS `" + t + "`");
      } catch (const std::exception&) {
      }
    }
    SafeFreeConnection(conn_);
    // The definition is removed only after the connection built from it has been freed.
    RemoveConnectionDef(def_);
  }

  // A table name no other test (or test process) uses; dropped at the end.
  std::string NewTable() {
    // The name is recorded before it is returned, so a table a test creates by hand, or never
    // creates at all, still gets a drop attempt in TearDown.
    std::string t = UniqueName("kt");
    tables_.push_back(t);
    return t;
  }

  // The copy is taken under the lock, so callers can walk it while other threads keep appending.
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }
  std::size_t CountLog(std::string_view prefix) {
    std::size_t n = 0;
    // starts_with gives a bool, which adds 0 or 1 for each line.
    for (const auto& l : Log()) n += l.starts_with(prefix);
    return n;
  }

  std::int64_t RowCount(const std::string& table) {
    return QueryOpenSQL(*conn_, "SELECT COUNT(*) AS n FROM `" + table + "`").Row(0).AsInt64("n");
  }

  // The stored Object texts of a table, by ID.
  std::map<std::int64_t, std::string> StoredTexts(const std::string& table) {
    // The texts are keyed by ID, so a test can look up one row's text by the ID that Save handed
    // back.
    std::map<std::int64_t, std::string> out;
    TDBResult r = QueryOpenSQL(*conn_, "SELECT `ID`, `Object` FROM `" + table + "`");
    for (std::size_t i = 0; i < r.RowCount(); ++i)
      out[r.Row(i).AsInt64("ID")] = r.Row(i).AsString("Object");
    return out;
  }

  std::string def_;
  std::string table_;
  TDBConnectionPtr conn_;
  std::vector<std::string> tables_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  bool ready_ = false;
};

inline boost::json::object Obj(std::string_view json) {
  return boost::json::parse(json).as_object();
}

TEST_P(TObjectStoreTest, SaveInsertsThenUpdatesTheSameRowAndLoadPutsTheIdBack) {
  ASSERT_TRUE(CreateTableForClass(conn_, table_, false));
  // Text beyond the Basic Multilingual Plane needs utf8mb4 on MySQL.
  auto object = Obj(R"({"name":"Қазақстан ₸ 😀","n":1})");
  // The object has no ID yet, so this save inserts a row and writes the new ID into the caller's
  // object.
  ASSERT_TRUE(JSON_Object_Save(conn_.get(), object, table_));
  ASSERT_TRUE(object.contains("ID"));
  const std::int64_t id = object.at("ID").as_int64();
  EXPECT_GT(id, 0);

  // Now the object carries an ID, so this save updates the same row. The row count of 1 further
  // down confirms that no second row was inserted.
  object["n"] = 2;
  ASSERT_TRUE(JSON_Object_Save(conn_.get(), object, table_));
  EXPECT_EQ(object.at("ID").as_int64(), id);
  // An update leaves the ID in the caller's object: saving once more still updates.
  object["n"] = 3;
  ASSERT_TRUE(JSON_Object_Update(conn_.get(), object, table_));
  EXPECT_EQ(object.at("ID").as_int64(), id);
  ASSERT_TRUE(JSON_Object_Save(conn_.get(), object, table_));
  EXPECT_EQ(RowCount(table_), 1);

  const auto stored = StoredTexts(table_);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first, id);
  // The ID is kept only in the ID column; it is not stored in the JSON text.
  EXPECT_FALSE(boost::json::parse(stored.begin()->second).as_object().contains("ID"));

  const boost::json::array list = DBObjectListLoad(conn_, table_, false);
  ASSERT_EQ(list.size(), 1u);
  // The loaded object equals the in-memory one, which includes its ID, so loading puts the ID back
  // into each object.
  EXPECT_EQ(list[0].as_object(), object);

  ASSERT_TRUE(DBObjectDelete(conn_, id, table_, false));
  EXPECT_TRUE(DBObjectListLoad(conn_, table_, false).empty());
  // A run with no failures writes nothing to the log.
  EXPECT_TRUE(Log().empty());
}

TEST_P(TObjectStoreTest, ObjectsWithoutAPositiveIdAreInsertedAsNew) {
  ASSERT_TRUE(CreateTableForClass(conn_, table_, false));
  std::set<std::int64_t> ids;
  // The three inputs have no ID, ID 0 and ID -5. Three distinct positive IDs and three rows show
  // that none of them was taken for an update.
  for (const char* json : {R"({"a":1})", R"({"ID":0,"a":2})", R"({"ID":-5,"a":3})"}) {
    SCOPED_TRACE(json);
    auto object = Obj(json);
    ASSERT_TRUE(JSON_Object_Save(conn_.get(), object, table_));
    const std::int64_t id = object.at("ID").as_int64();
    EXPECT_GT(id, 0);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(RowCount(table_), 3);
}

TEST_P(TObjectStoreTest, EmptyTableGivesAnEmptyListAndAMissingTableRaises19) {
  ASSERT_TRUE(CreateTableForClass(conn_, table_, false));
  EXPECT_TRUE(DBObjectListLoad(conn_, table_, false).empty());

  const std::string missing = NewTable();
  // This overload reports failure by throwing.
  try {
    DBObjectListLoad(conn_, missing, false);
    FAIL() << "no exception";
  } catch (const EResultError& e) {
    EXPECT_EQ(e.HelpContext(), rc::db_error);
  }
  // The failure is logged where it happens and once more as it leaves.
  EXPECT_EQ(CountLog("DBObjectListLoad exception ["), 2u);

  // The overload that takes a list returns false instead of throwing and empties the list, so
  // {1,2,3} ends up empty.
  boost::json::array list{1, 2, 3};
  EXPECT_FALSE(DBObjectListLoad(conn_, missing, list, false));
  EXPECT_TRUE(list.empty());
  // Success also replaces what the list held: {1} loaded from an empty table comes back empty.
  list = {1};
  EXPECT_TRUE(DBObjectListLoad(conn_, table_, list, false));
  EXPECT_TRUE(list.empty());
}

TEST_P(TObjectStoreTest, AStoredObjectThatIsNoJsonObjectRaises73) {
  const auto& b = GetParam();
  // Made by hand with a text column: the JSON columns of PostgreSQL and MySQL refuse such rows.
  for (const char* text : {"not json", "[1,2]", "{\"a\":"}) {
    SCOPED_TRACE(text);
    const std::string table = NewTable();
    QueryExecSQL(*conn_, "CREATE TABLE `" + table + "` (`ID` " + b.id_type + ", `Object` " +
                             b.text_type + ")");
    // A valid row is inserted first, so the test shows that one bad row fails the whole load.
    QueryExecSQL(*conn_, "INSERT INTO `" + table + "` (`Object`) VALUES (:p0)",
                 {{"p0", R"({"fine":true})"}});
    QueryExecSQL(*conn_, "INSERT INTO `" + table + "` (`Object`) VALUES (:p0)", {{"p0", text}});
    try {
      DBObjectListLoad(conn_, table, false);
      FAIL() << "no exception";
    } catch (const EResultError& e) {
      EXPECT_EQ(e.HelpContext(), rc::source_object_deserialization_error);
    }
    boost::json::array list;
    EXPECT_FALSE(DBObjectListLoad(conn_, table, list, false));
    EXPECT_TRUE(list.empty()) << "no partial list";
  }
}

TEST_P(TObjectStoreTest, BackquotedStatementsRunOnTheDriver) {
  const TDBDriverID driver = GetParam().driver;
  EXPECT_EQ(GetDBDriverID(conn_), driver);
  // Only MySQL keeps backquotes; every other driver gets double quotes.
  const char* expected = driver == diMySQL ? "SELECT * FROM `T`" : "SELECT * FROM \"T\"";
  EXPECT_EQ(TranslateQuotes("SELECT * FROM `T`", driver), expected);
  // DefaultDBDriver is global, so it is saved and restored to keep later tests on the original
  // default.
  const TDBDriverID saved = DefaultDBDriver;
  DefaultDBDriver = driver;
  EXPECT_EQ(TranslateQuotes("SELECT * FROM `T`"), expected);
  DefaultDBDriver = saved;

  ASSERT_TRUE(CreateTableForClass(conn_, table_, false));
  auto object = Obj(R"({"k":"v"})");
  ASSERT_TRUE(JSON_Object_Save(conn_.get(), object, table_));
  // The statement uses two named parameters and a trailing semicolon, both in backquoted form.
  const TDBResult r = QueryOpenSQL(
      *conn_, "SELECT `ID`, `Object` FROM `" + table_ + "` WHERE `ID` = :id AND `ID` > :zero;",
      {{"id", object.at("ID").as_int64()}, {"zero", 0}});
  ASSERT_EQ(r.RowCount(), 1u);
  EXPECT_EQ(r.Row(0).AsString("Object"), R"({"k":"v"})");
  // A value that looks like SQL stays a value.
  auto hostile = Obj(R"({"k":"'); DROP TABLE x; --"})");
  ASSERT_TRUE(JSON_Object_Save(conn_.get(), hostile, table_));
  EXPECT_EQ(RowCount(table_), 2);
}

TEST_P(TObjectStoreTest, ConcurrentSavesLoseNothing) {
  ASSERT_TRUE(CreateTableForClass(conn_, table_, false));
  if (GetParam().driver == diSQLite) {
    // On a loaded machine one SQLite commit can wait out the service's 5 s lock limit three times
    // ("database is locked", the save reports false); what this test asks is that nothing is lost
    // or doubled, so the writers wait for the lock as long as it takes.
    TDBConnectionDef def = FindConnectionDefPool(def_)->Def();
    // 120000 ms gives each writer up to two minutes to get the lock.
    def.BusyTimeoutMs = 120000;
    // The fixture's connection is freed before the changed definition is registered under the same
    // name. conn_ is then taken again from the new definition.
    SafeFreeConnection(conn_);
    RegisterConnectionDef(def);
    conn_ = NewFDConnection(def_);
  }
  // 8 threads × 1000 saves each = 8000 saves in all.
  constexpr int kThreads = 8, kEach = 1000;
  std::atomic<int> failures{0};
  // Each thread writes only its own vector, so no lock is needed. The vectors are read only after
  // every thread has been joined.
  std::vector<std::vector<std::int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // As the service does: a connection per use, lent from the pool.
        TDBConnectionPtr c = NewFDConnection(def_);
        boost::json::object o{{"t", t}, {"i", i}};
        // A failed save is counted and skipped, because its object has no ID to read.
        if (!JSON_Object_Save(c.get(), o, table_)) {
          ++failures;
          continue;
        }
        ids[static_cast<std::size_t>(t)].push_back(o.at("ID").as_int64());
      }
    });
  }
  for (auto& th : threads) th.join();
  // On failure the captured log is printed, to show why the saves failed.
  EXPECT_EQ(failures, 0) << ::testing::PrintToString(Log());
  std::set<std::int64_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // If two saves had been given the same ID, the set would hold fewer than 8000 entries.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach)) << "ids handed out twice";

  // The (t, i) pairs check that every save's content reached the table, separately from the check
  // on IDs.
  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  for (const auto& v : DBObjectListLoad(conn_, table_, false)) {
    const auto& o = v.as_object();
    EXPECT_TRUE(all.count(o.at("ID").as_int64()));
    seen.emplace(o.at("t").as_int64(), o.at("i").as_int64());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_P(TObjectStoreTest, FailedWritesAreTriedThreeTimesAndReportFalse) {
  const std::string missing = NewTable();
  auto object = Obj(R"({"a":1})");
  // With no ID this is an insert, tried three times against the missing table. The object is left
  // without an ID.
  EXPECT_FALSE(JSON_Object_Save(conn_.get(), object, missing));
  EXPECT_FALSE(object.contains("ID"));
  EXPECT_EQ(CountLog("TFDConnectionHelper.JSON_Object_Save exception ["), 3u);

  // With ID 5 the save takes the update path instead, which logs under JSON_Object_Update.
  object["ID"] = 5;
  EXPECT_FALSE(JSON_Object_Save(conn_.get(), object, missing));
  EXPECT_EQ(object.at("ID").as_int64(), 5);
  EXPECT_EQ(CountLog("TFDConnectionHelper.JSON_Object_Update exception ["), 3u);

  EXPECT_FALSE(DBObjectDelete(conn_, 5, missing, false));
  EXPECT_EQ(CountLog("DBObjectDelete exception ["), 3u);

  // Neither a class name nor ID 0 reaches the database; a table name that is no plain
  // identifier is refused before any SQL is built.
  EXPECT_FALSE(DBObjectDelete(conn_, 0, table_, false));
  // Neither call reaches the database, so the exception count stays at the 3 from the missing
  // table.
  EXPECT_FALSE(DBObjectDelete(conn_, 5, "", false));
  EXPECT_EQ(CountLog("DBObjectDelete exception ["), 3u);
  auto sneaky = Obj(R"({"a":1})");
  // This table name holds a backquote and SQL, so it is refused.
  EXPECT_FALSE(JSON_Object_Save(conn_.get(), sneaky, "T` (x) VALUES (1); --"));
  // A null connection makes the save return false.
  EXPECT_FALSE(JSON_Object_Save(nullptr, sneaky, table_));
}

TEST_P(TObjectStoreTest, IdsAreSixtyFourBit) {
  ASSERT_TRUE(CreateTableForClass(conn_, table_, false));
  const std::int64_t big = GetParam().big_id;
  // The largest ID is written directly, without going through Save's ID assignment.
  QueryExecSQL(*conn_, "INSERT INTO `" + table_ + "` (`ID`, `Object`) VALUES (:p0, :p1)",
               {{"p0", big}, {"p1", R"({"x":1})"}});
  boost::json::array list = DBObjectListLoad(conn_, table_, false);
  ASSERT_EQ(list.size(), 1u);
  auto object = list[0].as_object();
  EXPECT_EQ(object.at("ID").as_int64(), big);
  object["x"] = 2;
  ASSERT_TRUE(JSON_Object_Save(conn_.get(), object, table_));
  // at() throws if the row is no longer at ID big, which fails the test.
  EXPECT_EQ(StoredTexts(table_).at(big), R"({"x":2})");
  EXPECT_TRUE(DBObjectDelete(conn_, big, table_, false));
  EXPECT_EQ(RowCount(table_), 0);
}

TEST_P(TObjectStoreTest, CreateTableForClassReportsWhetherTheStatementRan) {
  EXPECT_TRUE(CreateTableForClass(conn_, table_, false));
  // Running the statement on a table that already exists still counts as success.
  EXPECT_TRUE(CreateTableForClass(conn_, table_, false)) << "an existing table is fine";
  // A name with a space is refused, and the refusal is logged exactly once.
  EXPECT_FALSE(CreateTableForClass(conn_, "bad name", false));
  EXPECT_EQ(CountLog("CreateTableForClass exception ["), 1u);
  // With true the connection is freed after the statement runs, so conn_ becomes null and TearDown
  // opens a new one.
  EXPECT_TRUE(CreateTableForClass(conn_, table_, true));
  EXPECT_EQ(conn_, nullptr) << "freed when asked";
  TDBConnectionPtr none;
  EXPECT_FALSE(CreateTableForClass(none, table_, true));
}

TEST_P(TObjectStoreTest, TypedValuesRoundTrip) {
  const auto& b = GetParam();
  const std::string table = NewTable();
  QueryExecSQL(*conn_, "CREATE TABLE `" + table + "` (`ID` " + b.id_type + ", `d` " +
                           b.datetime_type + ", `b` " + b.blob_type + ", `f` " + b.double_type +
                           ", `t` " + b.text_type + ", `n` INTEGER)");
  // Byte i is i*7 truncated to char, so the blob holds zero bytes and wraps around, for example
  // i=37 gives 259, stored as 3. This checks that the embedded zeros survive.
  std::string bytes(1000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const TDateTime when = EncodeDateTime({2025, 4, 23, 10, 11, 12, 345});
  const std::string insert =
      "INSERT INTO `" + table + "` (`d`, `b`, `f`, `t`, `n`) VALUES (:d, :b, :f, :t, :n)";
  // Insert returns the new row's ID.
  const std::int64_t id1 =
      conn_->Insert(TranslateQuotes(insert, b.driver),
                    {{"d", when}, {"b", TDBBlob{bytes}}, {"f", 1500.25}, {"t", "тест"}, {"n", 42}});
  // The second row uses the default date-time and an empty blob, and puts NULL in the other three
  // columns.
  const std::int64_t id2 = conn_->Insert(
      TranslateQuotes(insert, b.driver),
      {{"d", TDateTime{}}, {"b", TDBBlob{}}, {"f", nullptr}, {"t", nullptr}, {"n", nullptr}});
  // On a fresh table the two inserts get consecutive IDs.
  EXPECT_EQ(id2, id1 + 1);

  // Ordering by ID puts the full row first and the empty row second.
  const TDBResult r = QueryOpenSQL(
      *conn_, "SELECT * FROM `" + table + "` WHERE `ID` >= :p0 ORDER BY `ID`", {{"p0", id1}});
  ASSERT_EQ(r.RowCount(), 2u);
  const TDBRow full = r.Row(0), empty = r.Row(1);
  EXPECT_EQ(full.AsDateTime("d"), when);
  EXPECT_EQ(full.AsBlob("b"), bytes);
  EXPECT_DOUBLE_EQ(full.AsDouble("f"), 1500.25);
  EXPECT_EQ(full.AsString("t"), "тест");
  EXPECT_EQ(full.AsInt64("n"), 42);
  EXPECT_EQ(empty.AsDateTime("d"), TDateTime{}) << "the zero date-time is a real value";
  EXPECT_FALSE(empty.IsNull("b")) << "an empty blob is not NULL";
  EXPECT_EQ(empty.AsBlob("b"), "");
  EXPECT_TRUE(empty.IsNull("f"));
  EXPECT_TRUE(empty.IsNull("t"));
  EXPECT_TRUE(empty.IsNull("n"));
  // An UPDATE counts the rows it matched, also where nothing changed.
  EXPECT_EQ(
      QueryExecSQL(*conn_, "UPDATE `" + table + "` SET `n` = 42 WHERE `ID` = :p0", {{"p0", id1}}),
      1);
}

TEST_P(TObjectStoreTest, TransactionsCommitOrLeaveNothing) {
  ASSERT_TRUE(CreateTableForClass(conn_, table_, false));
  const std::string insert =
      TranslateQuotes("INSERT INTO `" + table_ + "` (`Object`) VALUES (:p0)", GetParam().driver);
  {
    // The transaction is destroyed without Commit, which leaves no rows behind.
    TDBTransaction t(*conn_);
    conn_->Insert(insert, {{"p0", "{}"}});
  }  // not committed
  EXPECT_EQ(RowCount(table_), 0);
  {
    TDBTransaction t(*conn_);
    conn_->Insert(insert, {{"p0", "{}"}});
    conn_->Insert(insert, {{"p0", "{}"}});
    t.Commit();
  }
  EXPECT_EQ(RowCount(table_), 2);
  // An explicit transaction is opened and never committed.
  conn_->StartTransaction();
  conn_->Insert(insert, {{"p0", "{}"}});
  conn_->Close();  // gives the session back with its transaction rolled back
  EXPECT_EQ(RowCount(table_), 2);
}

TEST_P(TObjectStoreTest, ABatchOfQueriesGivesEachItsResultInOrder) {
  ASSERT_TRUE(CreateTableForClass(conn_, table_, false));
  auto first = Obj(R"({"k":"a"})"), second = Obj(R"({"k":"b"})");
  ASSERT_TRUE(JSON_Object_Save(conn_.get(), first, table_));
  ASSERT_TRUE(JSON_Object_Save(conn_.get(), second, table_));
  const std::string by_id = "SELECT `Object` FROM `" + table_ + "` WHERE `ID` = :p0";
  // The batch holds a matching lookup, a lookup for ID -1 that matches nothing, and a count, in
  // that order.
  const auto results = QueryOpenSQLAll(
      *conn_, {{by_id, {{"p0", second.at("ID").as_int64()}}},
               {by_id, {{"p0", -1}}},
               {"SELECT COUNT(*) AS `n` FROM `" + table_ + "` WHERE `ID` >= :p0", {{"p0", 0}}}});
  ASSERT_EQ(results.size(), 3u);
  ASSERT_EQ(results[0].RowCount(), 1u);
  EXPECT_EQ(results[0].Row(0).AsString("Object"), R"({"k":"b"})");
  // A query with no rows still keeps its own slot, so the indices stay aligned with the queries.
  EXPECT_TRUE(results[1].Empty());
  EXPECT_EQ(results[2].Row(0).AsInt64("n"), 2);

  // A failing query fails the batch, and the connection goes on working, in a transaction too.
  EXPECT_THROW(QueryOpenSQLAll(*conn_, {{by_id, {{"p0", 1}}}, {"SELECT * FROM `no_such_t`", {}}}),
               EDBError);
  // After the failed batch, the same connection still answers.
  EXPECT_EQ(RowCount(table_), 2);
  {
    TDBTransaction t(*conn_);
    const auto in_transaction = QueryOpenSQLAll(
        *conn_, {{by_id, {{"p0", first.at("ID").as_int64()}}}, {by_id, {{"p0", 0}}}});
    ASSERT_EQ(in_transaction.size(), 2u);
    EXPECT_EQ(in_transaction[0].RowCount(), 1u);
    t.Commit();
  }
  EXPECT_EQ(RowCount(table_), 2);
}

}  // namespace korvane::store_test
