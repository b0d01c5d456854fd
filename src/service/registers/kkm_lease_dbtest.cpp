// The register lease on the PostgreSQL and MySQL servers.
#include "foundation/testing/db_servers.h"
#include "service/testing/lease_cases.h"

namespace korvane {
namespace {

class LeaseServerTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LeaseServerTest, OneHolderAtATime) {
  const char* kDef = "LeaseServerDB";
  const std::string skip = test_servers::AddServerDef(GetParam(), kDef);
  if (!skip.empty()) GTEST_SKIP() << skip;
  lease_test::LeaseCases(kDef);
  RemoveConnectionDef(kDef);
}

INSTANTIATE_TEST_SUITE_P(Servers, LeaseServerTest, ::testing::Values("PG", "MYSQL"));

}  // namespace
}  // namespace korvane
