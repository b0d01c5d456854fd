// More callers than database connections on every endpoint, the service on SQLite.
#include "service/testing/pool_callers_cases.h"

namespace korvane::service_test {
namespace {

INSTANTIATE_TEST_SUITE_P(SQLite, PoolCallersTest, ::testing::Values(TPoolBackend{"SQLite", ""}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::service_test
