// The transaction list on the PostgreSQL and MySQL test servers.
#include "service/testing/transaction_list_cases.h"

namespace korvane::transaction_list_test {
namespace {

INSTANTIATE_TEST_SUITE_P(Servers, TransactionListTest,
                         ::testing::Values(journal_test::PostgresBackend(),
                                           journal_test::MySQLBackend()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::transaction_list_test
