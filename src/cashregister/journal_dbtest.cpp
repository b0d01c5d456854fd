// The journal on the PostgreSQL and MySQL test servers.
#include "cashregister/journal_cases.h"

namespace korvane::journal_test {
namespace {

INSTANTIATE_TEST_SUITE_P(Servers, JournalTest, ::testing::Values(PostgresBackend(), MySQLBackend()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::journal_test
