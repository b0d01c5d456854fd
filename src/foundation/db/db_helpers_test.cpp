// The database helpers, and the object-store cases on encrypted SQLite.
#include "foundation/db/db_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "foundation/core/result_codes.h"
#include "foundation/core/utils.h"
#include "foundation/testing/object_store_cases.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// One directory per test process for its database files, removed when the process ends.
const fs::path& TestDir() {
  // Built on the first call and destroyed at process exit, so every database file of the process
  // lands in one directory that is removed afterwards. The process id in the name keeps parallel
  // test processes apart, and the error_code overload keeps a failed removal from throwing during
  // exit.
  static const struct TDir {
    fs::path path;
    TDir() {
      path = fs::temp_directory_path() / ("korvane-db-test-" + std::to_string(::getpid()));
      fs::create_directories(path);
    }
    ~TDir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } dir;
  return dir.path;
}

// The atomic counter gives each call a new file, for example KRVNE1V1.db and then KRVNE2V1.db.
// Since SQLitePassword draws on the middle of the name, each file also gets a key of its own.
std::string NewDBFile() {
  static std::atomic<int> n{0};
  return (TestDir() / ("KRVNE" + std::to_string(++n) + "V1.db")).string();
}

// Each setup call registers an encrypted SQLite definition on a fresh file and returns an empty
// string. big_id 5'000'000'000 lies beyond the 32-bit range, because INTEGER PRIMARY KEY holds
// 64-bit ids.
store_test::TStoreBackend SQLiteBackend() {
  store_test::TStoreBackend b;
  b.name = "SQLCipher";
  b.driver = diSQLite;
  b.setup = [](const std::string& def_name) {
    AddSQLiteConnectionDef(NewDBFile(), def_name, DBSaltSetting());
    return std::string();
  };
  b.id_type = "INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL";
  b.text_type = "TEXT";
  b.datetime_type = "DATETIME";
  b.blob_type = "BLOB";
  b.double_type = "REAL";
  b.big_id = 5'000'000'000;
  return b;
}

}  // namespace

namespace store_test {
// Runs the same object-store cases as the server backends, with the case names suffixed by the
// parameter's name.
INSTANTIATE_TEST_SUITE_P(SQLite, TObjectStoreTest, ::testing::Values(SQLiteBackend()),
                         [](const auto& info) { return info.param.name; });
}  // namespace store_test

namespace {

// Only the short codes are accepted, in any case. Full product names, the empty string and
// near-misses throw EResultError carrying rc::db_error and a fixed message.
TEST(DBHelpers, DriverNamesAreReadWithoutRegardToCase) {
  struct Case {
    const char* text;
    TDBDriverID id;
  };
  for (const Case& c : {Case{"pg", diPostgreSQL}, Case{"Sqlite", diSQLite}, Case{"MYSQL", diMySQL},
                        Case{"PG", diPostgreSQL}}) {
    EXPECT_EQ(StrToDBDriverID(c.text), c.id) << c.text;
  }
  for (const char* bad : {"PostgreSQL", "", "sqlite3", "MariaDB"}) {
    try {
      StrToDBDriverID(bad);
      FAIL() << bad;
    } catch (const EResultError& e) {
      EXPECT_EQ(e.HelpContext(), rc::db_error);
      EXPECT_STREQ(e.what(), "Unknown DBDriverID");
    }
  }
  EXPECT_EQ(TDBDriverName[diPostgreSQL], "PostgreSQL");
  EXPECT_EQ(TDBDriverName[diUnknown], "unknown");
}

// DefaultDBDriver is a global, so the test restores it. Backticks become double quotes for
// PostgreSQL and SQLite and are left alone for MySQL.
TEST(DBHelpers, TranslateQuotesFollowsTheDefaultDriver) {
  const TDBDriverID saved = DefaultDBDriver;
  DefaultDBDriver = diPostgreSQL;
  EXPECT_EQ(TranslateQuotes("SELECT * FROM `T`"), "SELECT * FROM \"T\"");
  DefaultDBDriver = diSQLite;
  EXPECT_EQ(TranslateQuotes("SELECT * FROM `T`"), "SELECT * FROM \"T\"");
  DefaultDBDriver = diMySQL;
  EXPECT_EQ(TranslateQuotes("SELECT * FROM `T`"), "SELECT * FROM `T`");
  DefaultDBDriver = saved;
}

// Worked example: of "/any/dir/KRVNE1745V1.db" only the base name counts. Five characters are
// dropped from the front and three from the end, leaving "1745V1" appended to the salt. With
// "123456789" the same cut leaves "6", and names of eight characters or fewer leave nothing.
TEST(DBHelpers, SQLitePasswordUsesTheMiddleOfTheFileName) {
  // "KRVNE" + number + "V1" + ".db": the number, "V" and "1" remain.
  EXPECT_EQ(SQLitePassword("/any/dir/KRVNE1745V1.db", "salt01"), MD5Hex("salt011745V1"));
  EXPECT_EQ(SQLitePassword("KRVNE1745V1.db", "salt01"), MD5Hex("salt011745V1"));
  // Names too short to strip leave nothing of the name, and do not fail.
  for (const char* shortname : {"", "a.db", "KRVNE.db", "/d/12345678"})
    EXPECT_EQ(SQLitePassword(shortname, "salt01"), MD5Hex("salt01")) << shortname;
  EXPECT_EQ(SQLitePassword("/d/123456789", "s"), MD5Hex("s6"));
  // Characters are counted, not bytes.
  EXPECT_EQ(SQLitePassword("ҚАЗАҚ7V1.db", "s"), MD5Hex("s7V1"));
  // The directory part has no effect on the key, while the salt does.
  EXPECT_EQ(SQLitePassword("x/KRVNE1V1.db", "a"), SQLitePassword("y/KRVNE1V1.db", "a"));
  EXPECT_NE(SQLitePassword("KRVNE1V1.db", "a"), SQLitePassword("KRVNE1V1.db", "b"));
}

// The variable is read again on every call. The test changes the process environment and unsets
// the variable before it ends.
TEST(DBHelpers, TheSaltComesFromTheEnvironmentWithAFixedDefault) {
  ::unsetenv("KORVANE_DB_SALT");
  const std::string builtin = DBSaltSetting();
  EXPECT_EQ(builtin.size(), 6u);
  ::setenv("KORVANE_DB_SALT", "other1", 1);
  EXPECT_EQ(DBSaltSetting(), "other1");
  ::unsetenv("KORVANE_DB_SALT");
  EXPECT_EQ(DBSaltSetting(), builtin);
}

// A missing log hook makes DBLog do nothing, an empty pointer passes through SafeFreeConnection,
// and DBObjectListLoad rejects it with EResultError.
TEST(DBHelpers, UnknownDefinitionsAndMissingHooks) {
  EXPECT_THROW(NewFDConnection("NoSuchDefinition"), EDBError);
  SetDBLogProc(nullptr);
  DBLog("dropped %s", {"quietly"});  // no hook: nothing happens
  TDBConnectionPtr none;
  SafeFreeConnection(none);
  EXPECT_THROW(DBObjectListLoad(none, "T", true), EResultError);
}

// A session whose inserts fail a given number of times before they succeed, counting the
// inserts that reached "the database".
struct TFlakyState {
  // Counts down once per failing insert, and while it is above zero each insert throws.
  std::atomic<int> failures_left{0};
  // Incremented on each successful insert; its new value is returned as the row's id, so the first
  // stored row gets 1.
  std::atomic<int> stored{0};
  // Counts the sessions the factory has built, showing when the connection replaced one.
  std::atomic<int> opened{0};
  // When set, a failure also marks the session broken and flags the error as a lost link.
  bool lose_link = false;
};

class TFlakySession : public IDBSession {
 public:
  explicit TFlakySession(TFlakyState& s) : s_(s) { ++s_.opened; }
  TDBDriverID Driver() const noexcept override { return diPostgreSQL; }
  std::int64_t Exec(std::string_view, const TDBParams&) override { return 1; }
  TDBResult Query(std::string_view, const TDBParams&) override { return {}; }
  std::int64_t Insert(std::string_view, const TDBParams& params, std::string_view) override {
    // Each insert checks that its first parameter, read as text, holds no quoted ID key.
    EXPECT_EQ(DBValueToString(params.Get("p0")).find("\"ID\""), std::string::npos);
    if (s_.failures_left > 0) {
      --s_.failures_left;
      broken_ = s_.lose_link;
      // The third argument carries lose_link as the error's link-lost flag.
      throw EDBError("server closed the connection unexpectedly", "08006", s_.lose_link);
    }
    return ++s_.stored;
  }
  void Begin() override {}
  void Commit() override {}
  void Rollback() override {}
  bool Broken() const noexcept override { return broken_; }

 private:
  TFlakyState& s_;
  bool broken_ = false;
};

// SetUp routes the FlakyDB definition to TFlakySession on the shared state_, shortens the retry
// delay to 1 ms and collects the error log lines. TearDown puts the delay back to 100 ms and
// removes the hook and the definition.
class TFlakySaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TDBConnectionDef def;
    def.Name = "FlakyDB";
    def.Driver = diPostgreSQL;
    RegisterConnectionDef(
        def, [this](const TDBConnectionDef&) { return std::make_unique<TFlakySession>(state_); });
    SetDBRetryDelay(std::chrono::milliseconds(1));
    SetDBLogProc([this](const std::string& data, std::span<const TFormatArg> params, TLogType t) {
      EXPECT_EQ(t, ltError);
      log_.push_back(Format(data, params));
    });
  }
  void TearDown() override {
    SetDBLogProc(nullptr);
    SetDBRetryDelay(std::chrono::milliseconds(100));
    RemoveConnectionDef("FlakyDB");
  }
  TFlakyState state_;
  std::vector<std::string> log_;
};

// Each pass fails twice and stores on the third attempt, giving id 1, one stored row and one log
// line per failed attempt. It runs once with the link kept and once with it lost. The lower-case
// name is expected to reach the FlakyDB definition.
TEST_F(TFlakySaveTest, AFailedAttemptIsRetriedAndStoresOneRow) {
  for (bool lose_link : {false, true}) {
    SCOPED_TRACE(lose_link);
    state_.lose_link = lose_link;
    state_.failures_left = 2;
    state_.stored = 0;
    log_.clear();
    auto c = NewFDConnection("flakydb");
    auto object = store_test::Obj(R"({"ID":0,"a":1})");
    ASSERT_TRUE(JSON_Object_Save(c.get(), object, "T"));
    EXPECT_EQ(object.at("ID").as_int64(), 1);
    EXPECT_EQ(state_.stored, 1);
    ASSERT_EQ(log_.size(), 2u);
    EXPECT_EQ(log_[0],
              "TFDConnectionHelper.JSON_Object_Save exception [EDBError]: server closed the "
              "connection unexpectedly");
  }
  // A lost link is replaced by a new session for the next attempt.
  EXPECT_EQ(state_.opened, 3);
}

// Three failures use up every attempt: the save reports false, adds no ID and logs three lines.
TEST_F(TFlakySaveTest, ThreeFailuresReportFalseAndLeaveNoId) {
  state_.failures_left = 3;
  auto c = NewFDConnection("FlakyDB");
  auto object = store_test::Obj(R"({"a":1})");
  EXPECT_FALSE(JSON_Object_Save(c.get(), object, "T"));
  EXPECT_FALSE(object.contains("ID"));
  EXPECT_EQ(state_.stored, 0);
  EXPECT_EQ(log_.size(), 3u);
}

}  // namespace
}  // namespace korvane
