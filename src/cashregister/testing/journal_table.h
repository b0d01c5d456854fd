// A journal table of its own for each test, on one backend: encrypted SQLite or the PostgreSQL
// and MySQL test servers. The fixture of the journal cases and of the transaction list's.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "cashregister/journal/journal.h"
#include "foundation/db/db_helpers.h"
#include "foundation/testing/db_servers.h"
#include "foundation/testing/forwarding_session.h"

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

// The reads the code runs on a definition's sessions, kept for their plans to be looked at.
struct TQueryLog {
  std::mutex mutex;
  std::vector<TDBQuery> queries;
  bool on = true;

  void Add(std::string_view sql, const TDBParams& params) {
    std::lock_guard lock(mutex);
    if (on) queries.push_back({std::string(sql), params});
  }
  std::vector<TDBQuery> Take() {
    std::lock_guard lock(mutex);
    return std::exchange(queries, {});
  }
};

class TRecordingSession : public TForwardingSession {
 public:
  TRecordingSession(std::unique_ptr<IDBSession> inner, std::shared_ptr<TQueryLog> log)
      : TForwardingSession(std::move(inner)), log_(std::move(log)) {}
  TDBResult Query(std::string_view sql, const TDBParams& params) override {
    log_->Add(sql, params);
    return TForwardingSession::Query(sql, params);
  }
  std::vector<TDBResult> QueryAll(std::span<const TDBQuery> queries) override {
    for (const TDBQuery& q : queries) log_->Add(q.sql, q.params);
    return TForwardingSession::QueryAll(queries);
  }

 private:
  std::shared_ptr<TQueryLog> log_;
};

// From now on the definition's new sessions record their reads into log.
inline void RecordQueries(const std::string& def_name, std::shared_ptr<TQueryLog> log) {
  TDBConnectionDef def = FindConnectionDefPool(def_name)->Def();
  RegisterConnectionDef(std::move(def), [log](const TDBConnectionDef& d) {
    return std::make_unique<TRecordingSession>(OpenDBSession(d), log);
  });
}

// The leading columns of an index of the table, in order ("ID" for SQLite's row id).
inline std::vector<std::string> IndexColumns(TDBConnection& c, const std::string& table,
                                             const std::string& index) {
  TDBResult r;
  switch (c.DriverID()) {
    case diSQLite:
      if (index == "INTEGER PRIMARY KEY") return {"ID"};
      r = c.Query("PRAGMA index_info(\"" + index + "\")", {});
      break;
    case diPostgreSQL:
      r = c.Query(
          "SELECT a.attname AS name FROM pg_index i JOIN pg_class x ON x.oid = i.indexrelid "
          "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) "
          "WHERE x.relname = :p0 ORDER BY array_position(CAST(i.indkey AS int2[]), a.attnum)",
          {{"p0", index}});
      break;
    default:
      r = c.Query(
          "SELECT column_name AS name FROM information_schema.statistics WHERE table_schema = "
          "DATABASE() AND table_name = :p0 AND index_name = :p1 ORDER BY seq_in_index",
          {{"p0", table}, {"p1", index}});
  }
  std::vector<std::string> columns;
  for (std::size_t i = 0; i < r.RowCount(); ++i) columns.push_back(r.Row(i).AsString("name"));
  return columns;
}

// The plan of a read as text, and the indexes it reads the table through (empty text in their
// place for a read of the whole table or of a whole index).
struct TPlan {
  std::string text;
  std::vector<std::string> indexes;
  bool by_one_look = false;
};

inline TPlan PlanOf(TDBConnection& c, const TDBQuery& q) {
  TPlan plan;
  const auto add = [&](const std::string& line) { plan.text += line + "\n"; };
  if (c.DriverID() == diSQLite) {
    const TDBResult r = c.Query("EXPLAIN QUERY PLAN " + q.sql, q.params);
    static const std::regex search(R"(^SEARCH (?:TABLE )?\S+ USING (?:COVERING )?(INDEX (\S+)|INTEGER PRIMARY KEY) \()");
    for (std::size_t i = 0; i < r.RowCount(); ++i) {
      const std::string line = r.Row(i).AsString("detail");
      add(line);
      std::smatch m;
      if (std::regex_search(line, m, search))
        plan.indexes.push_back(m[2].matched ? m[2].str() : "INTEGER PRIMARY KEY");
      else if (line.starts_with("SCAN ") && line.find("CONSTANT ROW") == std::string::npos)
        plan.indexes.emplace_back();
    }
  } else if (c.DriverID() == diPostgreSQL) {
    const TDBResult r = c.Query("EXPLAIN " + q.sql, q.params);
    static const std::regex index(R"((?:Index (?:Only )?Scan(?: Backward)? using|Bitmap Index Scan on) (\S+))");
    for (std::size_t i = 0; i < r.RowCount(); ++i) {
      const std::string line = r.Row(i).AsString("QUERY PLAN");
      add(line);
      std::smatch m;
      if (std::regex_search(line, m, index))
        plan.indexes.push_back(m[1].str());
      else if (line.find("Seq Scan") != std::string::npos)
        plan.indexes.emplace_back();
    }
  } else {
    const TDBResult r = c.Query("EXPLAIN " + q.sql, q.params);
    for (std::size_t i = 0; i < r.RowCount(); ++i) {
      const TDBRow row = r.Row(i);
      const std::string extra = row.IsNull("Extra") ? "" : row.AsString("Extra");
      // A MIN or MAX answered by one look into an index, before any row is read.
      if (extra.find("tables optimized away") != std::string::npos) plan.by_one_look = true;
      // A subquery's materialized rows ("<subquery2>") are no read of a stored table.
      if (row.IsNull("table") || row.AsString("table").starts_with("<")) continue;
      const std::string type = row.IsNull("type") ? "" : row.AsString("type");
      const std::string key = row.IsNull("key") ? "" : row.AsString("key");
      add("table=" + row.AsString("table") + " type=" + type + " key=" + key);
      plan.indexes.push_back(type == "ALL" || type == "index" ? "" : key);
    }
  }
  return plan;
}

// The read finds its rows through an index whose leading columns are its equality columns
// (in any order), and every other table access in it goes through an index too.
inline ::testing::AssertionResult ReadsByKey(TDBConnection& c, const std::string& table,
                                             const TDBQuery& q,
                                             std::vector<std::string> equal_columns) {
  const TPlan plan = PlanOf(c, q);
  std::ranges::sort(equal_columns);
  bool found = false;
  for (const std::string& index : plan.indexes) {
    if (index.empty())
      return ::testing::AssertionFailure() << "a whole table or index is read:\n"
                                           << plan.text << q.sql;
    std::vector<std::string> columns = IndexColumns(c, table, index);
    if (columns.size() < equal_columns.size()) continue;
    columns.resize(equal_columns.size());
    std::ranges::sort(columns);
    found = found || columns == equal_columns;
  }
  if (found || (plan.by_one_look && plan.indexes.empty())) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no index starts with the equality columns:\n"
                                       << plan.text << q.sql;
}

// Rows of register 5's history and one other register's: 900 shifts of 30 documents, all of
// one moment, so that only a document's or a shift's own index finds them without reading the
// rest.
inline void FillHistory(TDBConnection& c, const std::string& table) {
  QueryExecSQL(c,
               "INSERT INTO `" + table +
                   "` (`request_date`, `response_date`, `command`, `operation`, `kkm_id`, "
                   "`fr_shift_number`, `shift_document_number`, `is_offline`, `is_processed`) "
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
                   "SELECT :d, :d, 1, 2, CASE WHEN a.i = 1 THEN 6 ELSE 5 END, "
                   "(a.i - 1) * 30 + b.i, c.i, 0, 1 FROM n a, n b, n c",
               {{"d", EncodeDateTime({2024, 5, 1, 10, 0, 0, 0})}});
  if (c.DriverID() == diPostgreSQL) QueryExecSQL(c, "ANALYZE `" + table + "`");
  if (c.DriverID() == diMySQL) QueryOpenSQL(c, "ANALYZE TABLE `" + table + "`");
}

}  // namespace korvane::journal_test
