// The register table's keys on the PostgreSQL and MySQL test servers.
#include "cashregister/testing/register_table_cases.h"

namespace korvane::journal_test {
namespace {

INSTANTIATE_TEST_SUITE_P(Servers, RegisterTableTest,
                         ::testing::Values(PostgresBackend(), MySQLBackend()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::journal_test
