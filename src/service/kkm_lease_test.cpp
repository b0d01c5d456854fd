// The register lease on SQLite, and a take that waits for a lease another instance holds.
#include "foundation/sqlite_sync_counter.h"
#include "service/kkm_lease_cases.h"
#include "service/service_test_support.h"

namespace korvane {
namespace {

using namespace service_test;

class LeaseTest : public ServiceTest {};

TEST_F(LeaseTest, OneHolderAtATime) {
  lease_test::LeaseCases(kKorvaneDBConnection);
}

TEST_F(LeaseTest, LeaseWritesDoNotWaitForTheDiskButTheNextCommitDoes) {
  sqlite_test::TSyncCounter counter;
  const TDBConnectionDef def = FindConnectionDefPool(kKorvaneDBConnection)->Def();
  RegisterConnectionDef(def);  // sessions opened from now on go through the counter
  {
    auto c = NewFDConnection(kKorvaneDBConnection);
    // A write first: the log file's start is synced once, whatever the write.
    QueryExecSQL(*c, "INSERT INTO `TKKMObject` (`Object`) VALUES ('{}')");
    const int synced = counter.Syncs();
    EXPECT_TRUE(TakeKKMLease(*c, 100, "A:1", 60s));
    EXPECT_TRUE(ExtendKKMLease(*c, 100, "A:1", 60s));
    ReleaseKKMLease(*c, 100, "A:1");
    EXPECT_TRUE(TakeKKMLease(*c, 100, "B:1", 60s));
    EXPECT_FALSE(TakeKKMLease(*c, 100, "A:2", 60s));
    EXPECT_EQ(counter.Syncs(), synced);
    // The session commits as before afterwards: the next write syncs.
    QueryExecSQL(*c, "INSERT INTO `TKKMObject` (`Object`) VALUES ('{}')");
    EXPECT_GT(counter.Syncs(), synced);
  }
  RegisterConnectionDef(def);  // the counted sessions are closed before the counter goes
}

TEST_F(LeaseTest, ATakeWaitsForTheLeaseOfAnotherInstance) {
  StoreRegister(100);
  auto& s = Service();
  s.FExclusiveUseLimits.lease_poll = 1ms;
  // Another instance holds the register; its busy notice never arrived.
  auto c = NewFDConnection(kKorvaneDBConnection);
  ASSERT_TRUE(TakeKKMLease(*c, 100, "OTHERINSTANCE:1", 60s));
  std::atomic<int> code{-1};
  auto taker = std::async(std::launch::async, [&] {
    try {
      TKKMHold kkm = s.GetKKM(1, 100);
      code = 0;
    } catch (const std::exception& e) {
      code = GetHelpContext(e);
    }
  });
  Pump(50ms);
  EXPECT_EQ(code, -1);  // waiting
  ReleaseKKMLease(*c, 100, "OTHERINSTANCE:1");
  RunMainThreadUntil([&] { return taker.wait_for(0s) == std::future_status::ready; }, 1ms);
  EXPECT_EQ(code, 0);
  // Released: the lease row went with the take.
  EXPECT_TRUE(TakeKKMLease(*c, 100, "OTHERINSTANCE:2", 60s));

  // Held for the busy limit: 69, and the busy entry is given back.
  auto waiter = std::async(std::launch::async, [&] {
    try {
      s.GetKKM(2, 100);
      code = 0;
    } catch (const std::exception& e) {
      code = GetHelpContext(e);
    }
  });
  Pump(50ms);
  clock_.Advance(20'000);
  RunMainThreadUntil([&] { return waiter.wait_for(0s) == std::future_status::ready; }, 1ms);
  EXPECT_EQ(code, 69);
  EXPECT_TRUE(s.BusyListSnapshot().empty());
}

TEST_F(LeaseTest, TheKeepAliveExtendsTheLeaseAndALostLeaseIsNotSaved) {
  StoreRegister(100);
  auto& s = Service();
  s.FExclusiveUseLimits.lease_ttl = 1000ms;
  s.FExclusiveUseLimits.keep_alive = 20ms;
  std::promise<void> go;
  auto holder = std::async(std::launch::async, [&] {
    TKKMHold kkm = s.GetKKM(1, 100);
    go.get_future().wait();
    // The keep-alive's next round notices (however slow this machine is today).
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!kkm.Lost() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    const bool lost = kkm.Lost();
    kkm->req_num = 4242;
    kkm.Release(true);
    return lost;
  });
  RunMainThreadUntil([&] { return !s.BusyListSnapshot().empty(); }, 1ms);
  Pump(1500ms);  // beyond the lease's life: only the keep-alive keeps it
  auto c = NewFDConnection(kKorvaneDBConnection);
  EXPECT_FALSE(TakeKKMLease(*c, 100, "OTHERINSTANCE:1", 60s));
  // The lease is taken away behind the holder's back: the keep-alive notices.
  QueryExecSQL(*c, "UPDATE `TKKMLease` SET `holder` = 'OTHERINSTANCE:9' WHERE `ofd_id` = 100");
  go.set_value();
  RunMainThreadUntil([&] { return holder.wait_for(0s) == std::future_status::ready; }, 1ms);
  EXPECT_TRUE(holder.get());
  auto rows = DBObjectListLoad(c, CashRegisterTableName.Get(), false);
  EXPECT_EQ(rows[0].at("req_num").to_number<int>(), 0);  // not overwritten
}

}  // namespace
}  // namespace korvane
