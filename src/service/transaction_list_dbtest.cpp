// The transaction list on the PostgreSQL and MySQL test servers.
#include "foundation/db_test_servers.h"
#include "service/transaction_list_cases.h"

namespace korvane::transaction_list_test {
namespace {

// Each case of TransactionListTest runs once per entry below, and each test's name ends with that
// entry's name, such as PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Servers, TransactionListTest,
                         ::testing::Values(TBackend{"PostgreSQL",
                                                    [](const std::string& def) {
                                                      // Hands the definition name to AddServerDef under
                                                      // the "PG" server key and returns whatever that call
                                                      // returns.
                                                      return test_servers::AddServerDef("PG", def);
                                                    }},
                                           TBackend{"MySQL",
                                                    [](const std::string& def) {
                                                      // The same as the PostgreSQL entry but under the
                                                      // "MYSQL" key, so every case also runs on the MySQL
                                                      // test server.
                                                      return test_servers::AddServerDef("MYSQL",
                                                                                        def);
                                                    }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::transaction_list_test
