// More callers than database connections on every endpoint, the service on the PostgreSQL test
// server.
#include "service/testing/pool_callers_cases.h"

namespace korvane::service_test {
namespace {

INSTANTIATE_TEST_SUITE_P(Servers, PoolCallersTest,
                         ::testing::Values(TPoolBackend{"PostgreSQL", "PG"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::service_test
