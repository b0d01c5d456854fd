// The journal endpoints over HTTP with the service on the PostgreSQL and MySQL test servers.
#include "service/testing/transaction_period_cases.h"

namespace korvane::service_test {
namespace {

INSTANTIATE_TEST_SUITE_P(Servers, TransactionPeriodTest,
                         ::testing::Values(TPeriodBackend{"PostgreSQL", "PG"},
                                           TPeriodBackend{"MySQL", "MYSQL"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::service_test
