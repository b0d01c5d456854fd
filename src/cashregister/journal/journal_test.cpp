// The journal on encrypted SQLite, and the start-up's creation of all register tables.
#include <filesystem>

#include "cashregister/testing/journal_cases.h"

namespace korvane::journal_test {
namespace {

namespace fs = std::filesystem;

// The process ID in the directory name keeps test runs in separate processes from sharing one
// directory and its database files.
fs::path TestDir() {
  return fs::temp_directory_path() / ("korvane_journal_" + std::to_string(::getpid()));
}

// Both suites run against one SQLite backend rooted in that directory, and the name generator
// takes each instantiation's suffix from the backend's name.
INSTANTIATE_TEST_SUITE_P(SQLite, JournalTest, ::testing::Values(SQLiteBackend(TestDir())),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(SQLite, JournalIndexPlanTest, ::testing::Values(SQLiteBackend(TestDir())),
                         [](const auto& info) { return info.param.name; });

TEST(JournalTables, CreateRegisterTablesMakesAllThree) {
  const std::string def = "KorvaneJournalTables";
  // The directory is made before the connection definition that points at a file inside it, and it
  // is removed whole only after the connection is freed and its definition dropped.
  fs::create_directories(TestDir());
  AddSQLiteConnectionDef((TestDir() / "KRVNE7V1.db").string(), def, DBSaltSetting());
  auto conn = NewFDConnection(def);
  EXPECT_TRUE(CreateRegisterTables(conn));
  for (const std::string& table : {CashRegisterTableName.Get(), CashRegisterOperatorTableName.Get(),
                                   CashRegisterOperationsTableName.Get()}) {
    // Each of the three tables must be found exactly once in SQLite's catalogue, with its name
    // bound as a parameter.
    const TDBResult r =
        QueryOpenSQL(*conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = :p0",
                     {{"p0", table}});
    EXPECT_EQ(r.RowCount(), 1u) << table;
  }
  SafeFreeConnection(conn);
  RemoveConnectionDef(def);
  fs::remove_all(TestDir());
}

}  // namespace
}  // namespace korvane::journal_test
