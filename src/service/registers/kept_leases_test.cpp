// The bookkeeping of kept leases, on made-up times.
#include "service/registers/kept_leases.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Action = TKeptLeases::TClaimAction;
using Clock = TKeptLeases::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000s;

TEST(KeptLeasesTest, ReusedWhileFreshAndIdleGivenUpWhenKeptTooLong) {
  TKeptLeases leases;
  TKeptLeases::TClaim c = leases.Claim(100, "A:1", 5s, t0);
  EXPECT_EQ(c.action, Action::write);
  EXPECT_EQ(c.holder, "A:1");
  leases.Taken(100, "A:1", t0);
  // In use: a second take here writes a lease of its own, which the database refuses while the
  // first one's lease lives.
  c = leases.Claim(100, "A:2", 5s, t0);
  EXPECT_EQ(c.action, Action::write);
  EXPECT_EQ(c.holder, "A:2");
  EXPECT_FALSE(leases.Idle(100, "A:1", t0 + 1s));

  c = leases.Claim(100, "A:3", 5s, t0 + 4s);
  EXPECT_EQ(c.action, Action::reuse);
  EXPECT_EQ(c.holder, "A:1");  // the lease's own holder, not the new take's
  EXPECT_EQ(leases.Claim(100, "A:4", 5s, t0 + 4s).holder, "A:4");
  leases.Idle(100, "A:1", t0 + 4s);

  // Written 5 s ago: given up (the caller deletes it) and forgotten, so the next claim writes.
  c = leases.Claim(100, "A:5", 5s, t0 + 5s);
  EXPECT_EQ(c.action, Action::yield);
  EXPECT_EQ(c.holder, "A:1");
  EXPECT_EQ(leases.Size(), 0u);
  c = leases.Claim(100, "A:6", 5s, t0 + 5s);
  EXPECT_EQ(c.action, Action::write);
  EXPECT_EQ(c.holder, "A:6");
}

TEST(KeptLeasesTest, IdleOnesGoAfterTheirIdleTimeOrWhenAPeerWantsThem) {
  TKeptLeases leases;
  for (std::uint32_t id : {100u, 200u, 300u}) {
    leases.Taken(id, "A:" + std::to_string(id), t0);
  }
  leases.Idle(100, "A:100", t0);
  leases.Idle(200, "A:200", t0 + 2s);  // 300 stays in use
  EXPECT_TRUE(leases.TakeIdle(t0 - 1ms).empty());
  auto idle = leases.TakeIdle(t0 + 1s);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].ofd_id, 100u);
  EXPECT_EQ(idle[0].holder, "A:100");

  EXPECT_TRUE(leases.Want(200));  // idle but not long: goes at the next round all the same
  EXPECT_TRUE(leases.Want(300));  // in use: goes when its take ends
  EXPECT_FALSE(leases.Want(400));
  idle = leases.TakeIdle(t0 - 1s);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].ofd_id, 200u);
  EXPECT_TRUE(leases.Idle(300, "A:300", t0 + 3s));
  EXPECT_EQ(leases.TakeIdle(t0 - 1s).size(), 1u);
  EXPECT_EQ(leases.Size(), 0u);
}

TEST(KeptLeasesTest, OnlyTheHoldersOwnCallsChangeAnEntry) {
  TKeptLeases leases;
  leases.Taken(100, "A:1", t0);
  // A lost take's lease ran out and a second take here took the register anew: the first one's
  // release and forgetting speak for its own lease only.
  leases.Taken(100, "A:2", t0 + 1s);
  EXPECT_FALSE(leases.Idle(100, "A:1", t0 + 2s));
  leases.Forget(100, "A:1");
  EXPECT_EQ(leases.Size(), 1u);
  EXPECT_EQ(leases.Claim(100, "A:3", 5s, t0 + 2s).holder, "A:3");  // A:2 is still in use
  leases.Idle(100, "A:2", t0 + 2s);
  EXPECT_EQ(leases.Claim(100, "A:3", 5s, t0 + 2s).holder, "A:2");
  leases.Idle(100, "A:2", t0 + 2s);
  EXPECT_EQ(leases.TakeAllIdle().size(), 1u);
  EXPECT_EQ(leases.Size(), 0u);
}

// A lease whose delete failed may be gone from the database, or still there: it goes at the next
// round, and a take here deletes it before it writes one of its own, never reuses it. A lease kept
// meanwhile stays as it is.
TEST(KeptLeasesTest, AnUndeletedLeaseIsDeletedFirstAndNeverReused) {
  TKeptLeases leases;
  leases.Undeleted(100, "A:1");
  auto idle = leases.TakeIdle(t0 - 1h);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].holder, "A:1");

  leases.Undeleted(100, "A:1");
  const TKeptLeases::TClaim c = leases.Claim(100, "A:2", 24h, t0);  // however long kept
  EXPECT_EQ(c.action, Action::yield);
  EXPECT_EQ(c.holder, "A:1");
  EXPECT_EQ(leases.Size(), 0u);

  leases.Taken(200, "A:3", t0);
  leases.Undeleted(200, "A:4");
  EXPECT_TRUE(leases.TakeIdle(t0 + 1h).empty());  // A:3 is in use
  leases.Idle(200, "A:3", t0);
  EXPECT_EQ(leases.Claim(200, "A:5", 5s, t0 + 1s).holder, "A:3");
}

}  // namespace
}  // namespace korvane
