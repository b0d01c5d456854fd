// The lease cases every driver must pass: one holder at a time, release and extend only by the
// holder, an expired lease free for the next.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "foundation/db/db_helpers.h"
#include "service/registers/kkm_lease.h"

namespace korvane::lease_test {

using namespace std::chrono_literals;

inline void LeaseCases(std::string_view def) {
  auto c = NewFDConnection(def);
  QueryExecSQL(*c, "DROP TABLE IF EXISTS `" + std::string(kKKMLeaseTable) + "`");
  ASSERT_TRUE(CreateKKMLeaseTable(*c));
  ASSERT_TRUE(CreateKKMLeaseTable(*c));  // again: nothing changes
  EXPECT_TRUE(TakeKKMLease(*c, 100, "A:1", 60s));
  EXPECT_FALSE(TakeKKMLease(*c, 100, "B:1", 60s));
  EXPECT_TRUE(TakeKKMLease(*c, 200, "B:1", 60s));  // another register
  EXPECT_FALSE(ExtendKKMLease(*c, 100, "B:1", 60s));
  EXPECT_TRUE(ExtendKKMLease(*c, 100, "A:1", 60s));
  ReleaseKKMLease(*c, 100, "B:1");  // not B's: stays
  EXPECT_FALSE(TakeKKMLease(*c, 100, "B:2", 60s));
  ReleaseKKMLease(*c, 100, "A:1");
  EXPECT_TRUE(TakeKKMLease(*c, 100, "B:2", 60s));
  EXPECT_FALSE(ExtendKKMLease(*c, 100, "A:1", 60s));
  // A holder that stops extending loses the lease when it expires.
  EXPECT_TRUE(TakeKKMLease(*c, 300, "A:2", 1ms));
  std::this_thread::sleep_for(1100ms);  // MySQL's clock may count whole seconds here
  EXPECT_TRUE(TakeKKMLease(*c, 300, "B:3", 60s));
  EXPECT_FALSE(ExtendKKMLease(*c, 300, "A:2", 60s));
}

}  // namespace korvane::lease_test
