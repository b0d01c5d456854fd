// The journal on the PostgreSQL and MySQL test servers.
#include "cashregister/journal_cases.h"
#include "foundation/db_test_servers.h"

namespace korvane::journal_test {
namespace {

TJournalBackend PostgresBackend() {
  TJournalBackend b;
  b.name = "PostgreSQL";
  b.setup = [](const std::string& def) { return test_servers::AddServerDef("PG", def); };
  b.index_query = "SELECT indexname AS name FROM pg_indexes WHERE tablename = :p0";
  return b;
}

TJournalBackend MySQLBackend() {
  TJournalBackend b;
  b.name = "MySQL";
  b.setup = [](const std::string& def) { return test_servers::AddServerDef("MYSQL", def); };
  b.whole_seconds = true;
  b.index_query =
      "SELECT DISTINCT index_name AS name FROM information_schema.statistics "
      "WHERE table_schema = DATABASE() AND table_name = :p0";
  return b;
}

INSTANTIATE_TEST_SUITE_P(Servers, JournalTest, ::testing::Values(PostgresBackend(), MySQLBackend()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::journal_test
