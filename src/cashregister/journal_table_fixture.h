// A journal table of its own for each test, on one backend: encrypted SQLite or the PostgreSQL
// and MySQL test servers. The fixture of the journal cases and of the transaction list's.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "cashregister/journal.h"
#include "foundation/db_helpers.h"
#include "foundation/db_test_servers.h"

namespace korvane::journal_test {

struct TJournalBackend {
  std::string name;
  // Registers a definition under the given name; returns what is missing for it, or "".
  std::function<std::string(const std::string& def_name)> setup;
  bool whole_seconds = false;  // the stored date-time keeps no milliseconds
  // Lists the index names of a table (column "name").
  std::string index_query;
  // The largest register ID the backend's register table gives out (MySQL's is INT).
  std::int64_t big_register_id = 5'000'000'000;
};

inline void PrintTo(const TJournalBackend& b, std::ostream* os) {
  *os << b.name;
}

inline std::string UniqueName(const char* prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// Encrypted SQLite files in dir.
inline TJournalBackend SQLiteBackend(const std::filesystem::path& dir) {
  TJournalBackend b;
  b.name = "SQLite";
  b.setup = [dir](const std::string& def_name) {
    std::filesystem::create_directories(dir);
    AddSQLiteConnectionDef((dir / ("KRVNE" + def_name + "V1.db")).string(), def_name,
                           DBSaltSetting());
    return std::string();
  };
  b.index_query = "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = :p0";
  return b;
}

inline TJournalBackend PostgresBackend() {
  TJournalBackend b;
  b.name = "PostgreSQL";
  b.setup = [](const std::string& def) { return test_servers::AddServerDef("PG", def); };
  b.index_query = "SELECT indexname AS name FROM pg_indexes WHERE tablename = :p0";
  return b;
}

inline TJournalBackend MySQLBackend() {
  TJournalBackend b;
  b.name = "MySQL";
  b.setup = [](const std::string& def) { return test_servers::AddServerDef("MYSQL", def); };
  b.whole_seconds = true;
  b.big_register_id = 2'147'483'647;
  b.index_query =
      "SELECT DISTINCT index_name AS name FROM information_schema.statistics "
      "WHERE table_schema = DATABASE() AND table_name = :p0";
  return b;
}

// The journal table is CashRegisterOperationsTableName while a test runs, on the connection conn_.
class JournalTableTest : public ::testing::TestWithParam<TJournalBackend> {
 protected:
  JournalTableTest(const char* def_prefix, const char* table_prefix)
      : def_prefix_(def_prefix), table_prefix_(table_prefix) {}

  void SetUp() override {
    saved_table_ = CashRegisterOperationsTableName.Get();
    def_ = UniqueName(def_prefix_);
    // A server case fails without its server; it never skips.
    const std::string missing = GetParam().setup(def_);
    ASSERT_TRUE(missing.empty()) << missing;
    ready_ = true;
    table_ = UniqueName(table_prefix_);
    CashRegisterOperationsTableName.Set(table_);
    conn_ = NewFDConnection(def_);
    ASSERT_TRUE(CreateOperationsTable(conn_));
  }
  void TearDown() override {
    if (ready_) {
      try {
        QueryExecSQL(*conn_, "DROP TABLE IF EXISTS `" + table_ + "`");
      } catch (...) {
      }
      SafeFreeConnection(conn_);
      RemoveConnectionDef(def_);
    }
    CashRegisterOperationsTableName.Set(saved_table_);
  }

  std::string saved_table_, def_, table_;
  bool ready_ = false;
  TDBConnectionPtr conn_;

 private:
  const char* def_prefix_;
  const char* table_prefix_;
};

}  // namespace korvane::journal_test
