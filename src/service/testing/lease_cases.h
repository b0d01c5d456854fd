// The lease cases every driver must pass: one holder at a time, release and extend only by the
// holder, an expired lease free for the next; a waiter's mark seen by the holder only and gone
// with the next take; a table of the form without the mark given it, its lease kept.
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
  // A waiter marks another's lease; only that holder sees it, and a new holder starts unmarked.
  EXPECT_FALSE(MarkKKMLeaseWanted(*c, 400, "B:4", 60s));  // no lease to mark
  ASSERT_TRUE(TakeKKMLease(*c, 400, "A:4", 60s));
  EXPECT_FALSE(IsKKMLeaseWanted(*c, 400, "A:4"));
  EXPECT_FALSE(MarkKKMLeaseWanted(*c, 400, "A:4", 60s));  // not by its own holder
  EXPECT_FALSE(IsKKMLeaseWanted(*c, 400, "A:4"));
  EXPECT_TRUE(MarkKKMLeaseWanted(*c, 400, "B:4", 60s));
  EXPECT_TRUE(IsKKMLeaseWanted(*c, 400, "A:4"));
  EXPECT_FALSE(IsKKMLeaseWanted(*c, 400, "B:4"));
  EXPECT_FALSE(IsKKMLeaseWanted(*c, 200, "B:1"));  // another register's
  EXPECT_EQ(KKMLeaseHolder(*c, 400), "A:4");
  EXPECT_EQ(KKMLeaseHolder(*c, 500), "");
  ReleaseKKMLease(*c, 400, "A:4");
  ASSERT_TRUE(TakeKKMLease(*c, 400, "B:4", 60s));
  EXPECT_FALSE(IsKKMLeaseWanted(*c, 400, "B:4"));
  EXPECT_TRUE(MarkKKMLeaseWanted(*c, 400, "C:1", 1ms));  // a mark that runs out
  // A holder that stops extending loses the lease when it expires; the marked lease it had goes
  // to the next holder unmarked.
  EXPECT_TRUE(TakeKKMLease(*c, 300, "A:2", 1ms));
  EXPECT_TRUE(MarkKKMLeaseWanted(*c, 300, "B:3", 60s));
  std::this_thread::sleep_for(1100ms);  // MySQL's clock may count whole seconds here
  EXPECT_FALSE(IsKKMLeaseWanted(*c, 400, "B:4"));
  EXPECT_TRUE(TakeKKMLease(*c, 300, "B:3", 60s));
  EXPECT_FALSE(ExtendKKMLease(*c, 300, "A:2", 60s));
  EXPECT_FALSE(IsKKMLeaseWanted(*c, 300, "B:3"));

  // The table as an earlier version made it: the mark is added, the lease stays.
  QueryExecSQL(*c, "DROP TABLE `" + std::string(kKKMLeaseTable) + "`");
  QueryExecSQL(*c, "CREATE TABLE `" + std::string(kKKMLeaseTable) +
                       "` (`ofd_id` BIGINT NOT NULL PRIMARY KEY, `holder` VARCHAR(96) NOT NULL, "
                       "`expires_ms` BIGINT NOT NULL)");
  QueryExecSQL(*c, "INSERT INTO `" + std::string(kKKMLeaseTable) +
                       "` (`ofd_id`, `holder`, `expires_ms`) VALUES (100, 'A:9', 9000000000000)");
  ASSERT_TRUE(CreateKKMLeaseTable(*c));
  ASSERT_TRUE(CreateKKMLeaseTable(*c));
  EXPECT_FALSE(TakeKKMLease(*c, 100, "B:9", 60s));
  EXPECT_FALSE(IsKKMLeaseWanted(*c, 100, "A:9"));
  EXPECT_TRUE(MarkKKMLeaseWanted(*c, 100, "B:9", 60s));
  EXPECT_TRUE(IsKKMLeaseWanted(*c, 100, "A:9"));
}

}  // namespace korvane::lease_test
