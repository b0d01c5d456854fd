// A register saved and loaded through the object store on the PostgreSQL and MySQL servers.
#include <gtest/gtest.h>

#include "cashregister/testing/full_register.h"
#include "foundation/testing/db_servers.h"

namespace korvane {
namespace {

class CashRegisterServerStoreTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CashRegisterServerStoreTest, DestroySavesWithAConnectionAndDropsWithout) {
  const char* kDef = "CashRegisterServerDB";
  const std::string skip = test_servers::AddServerDef(GetParam(), kDef);
  if (!skip.empty()) GTEST_SKIP() << skip;
  {
    auto conn = NewFDConnection(kDef);
    QueryExecSQL(*conn, "DROP TABLE IF EXISTS `" + CashRegisterTableName.Get() + "`");
    ASSERT_TRUE(CreateRegisterTable(conn));
  }
  kkm_test::StoreRoundTrip(kDef);
  RemoveConnectionDef(kDef);
}

INSTANTIATE_TEST_SUITE_P(Servers, CashRegisterServerStoreTest, ::testing::Values("PG", "MYSQL"));

}  // namespace
}  // namespace korvane
