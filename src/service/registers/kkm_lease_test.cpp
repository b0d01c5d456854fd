// The register lease on SQLite, and a take that waits for a lease another instance holds.
#include "foundation/testing/forwarding_session.h"
#include "foundation/testing/sqlite_sync_counter.h"
#include "service/testing/lease_cases.h"
#include "service/testing/service_core.h"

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
  s.exclusive_use_limits.lease_poll = 1ms;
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
  // Released: the lease row goes once it stays idle.
  s.exclusive_use_limits.lease_idle = 1ms;
  RunMainThreadUntil([&] { return TakeKKMLease(*c, 100, "OTHERINSTANCE:2", 60s); }, 1ms);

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
  s.exclusive_use_limits.lease_ttl = 1000ms;
  s.exclusive_use_limits.keep_alive = 20ms;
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

// The lease row of ofd_id as "holder expires_ms", or "" when there is none.
std::string LeaseRow(std::uint32_t ofd_id) {
  auto c = NewFDConnection(kKorvaneDBConnection);
  const TDBResult r = QueryOpenSQL(*c,
                                   "SELECT `holder`, `expires_ms` FROM `TKKMLease` WHERE "
                                   "`ofd_id` = :id",
                                   {{"id", ofd_id}});
  if (r.Empty()) return "";
  return r.Row(0).AsString("holder") + " " + std::to_string(r.Row(0).AsInt64("expires_ms"));
}

class KeptLeaseTest : public LeaseTest {
 protected:
  void SetUp() override {
    LeaseTest::SetUp();
    StoreRegister(100);
    // Nothing goes by itself during a test unless it says so.
    Service().exclusive_use_limits.lease_idle = 60s;
    Service().exclusive_use_limits.lease_keep = 60s;
    Service().exclusive_use_limits.lease_poll = 1ms;
  }
  void TakeAndRelease() {
    OnWorker([&] { Service().GetKKM(1, 100).Release(true); });
  }
  // Serves the main thread until another instance can take the lease of the register.
  bool OtherInstanceTakes(const std::string& holder, std::uint32_t ofd_id = 100) {
    auto c = NewFDConnection(kKorvaneDBConnection);
    const auto until = std::chrono::steady_clock::now() + 10s;
    bool taken = false;
    RunMainThreadUntil(
        [&] {
          taken = TakeKKMLease(*c, ofd_id, holder, 60s);
          return taken || std::chrono::steady_clock::now() >= until;
        },
        1ms);
    return taken;
  }
};

TEST_F(KeptLeaseTest, ConsecutiveTakesShareOneLeaseUntilItStaysIdle) {
  // Longer than the takes below, however slow this machine is today; the keeper looks at half
  // the idle time.
  Service().exclusive_use_limits.lease_idle = 2s;
  TakeAndRelease();
  const std::string kept = LeaseRow(100);
  ASSERT_NE(kept, "");  // outlives its take
  auto c = NewFDConnection(kKorvaneDBConnection);
  EXPECT_FALSE(TakeKKMLease(*c, 100, "OTHERINSTANCE:1", 60s));  // and is still this instance's
  Pump(5ms);                                                    // a write would set a later expiry
  TakeAndRelease();
  TakeAndRelease();
  EXPECT_EQ(LeaseRow(100), kept);  // no lease statement for the takes in between
  EXPECT_TRUE(OtherInstanceTakes("OTHERINSTANCE:2"));
}

TEST_F(KeptLeaseTest, APeersBusyNoticeGivesTheKeptLeaseUpAtOnce) {
  TakeAndRelease();
  ASSERT_NE(LeaseRow(100), "");
  Service().UDPRead(R"({"command_type":0,"guid_sender":"PEERGUID","guid_receiver":)"
                    R"("4C06BA61A05841B5B81ED5CEDD96E35B","body":"{\"ofd_id\":100,\"status\":1}"})",
                    "10.0.0.9", 1986);
  ASSERT_TRUE(Service().isKKMInBusyList(100));    // the notice was read
  EXPECT_TRUE(OtherInstanceTakes("PEERGUID:1"));  // long before the idle time of 60 s
}

TEST_F(KeptLeaseTest, AKeptLeaseServesForItsKeepTimeThenWaitingInstancesGetTheirTurn) {
  TakeAndRelease();
  const std::string first = LeaseRow(100);
  auto c = NewFDConnection(kKorvaneDBConnection);
  ASSERT_FALSE(TakeKKMLease(*c, 100, "OTHERINSTANCE:1", 60s));
  // Kept too long: the next take deletes it and asks again only after a poll, in which the
  // instance that waits for it gets it.
  Service().exclusive_use_limits.lease_keep = 0ms;
  Service().exclusive_use_limits.lease_poll = 200ms;
  std::atomic<bool> done{false};
  auto taker = std::async(std::launch::async, [&] {
    Service().GetKKM(2, 100).Release(true);
    done = true;
  });
  EXPECT_TRUE(OtherInstanceTakes("OTHERINSTANCE:1"));
  Pump(300ms);
  EXPECT_FALSE(done);  // waits for the other instance now
  ReleaseKKMLease(*c, 100, "OTHERINSTANCE:1");
  RunMainThreadUntil([&] { return done.load(); }, 1ms);
  taker.get();
  const std::string second = LeaseRow(100);
  EXPECT_NE(second, "");
  EXPECT_NE(second.substr(0, second.find(' ')), first.substr(0, first.find(' ')));  // taken anew
}

TEST_F(KeptLeaseTest, ASecondTakeWaitsWhileTheFirstStillUsesTheLease) {
  // The first take's busy entry is dropped while it works (a peer's notice, the sweep): a second
  // take of this instance gets the entry but not the lease.
  std::promise<void> release;
  auto first = std::async(std::launch::async, [&] {
    TKKMHold kkm = Service().GetKKM(1, 100);
    release.get_future().wait();
    kkm.Release(false);
  });
  RunMainThreadUntil(
      [&] { return LeaseRow(100) != "" || first.wait_for(0s) == std::future_status::ready; }, 1ms);
  ASSERT_NE(LeaseRow(100), "") << "the first take ended without the lease";
  Service().FKKMList_Delete(100);
  std::atomic<bool> second_taken{false};
  auto second = std::async(std::launch::async, [&] {
    TKKMHold kkm = Service().GetKKM(2, 100);
    second_taken = true;
    kkm.Release(false);
  });
  Pump(100ms);
  EXPECT_FALSE(second_taken);
  release.set_value();
  // Until both takes end (their releases take main-thread steps), the second either way: taken,
  // or given up with 69, which get() raises again. Its busy limit runs on the test's clock, which
  // stands still, so no slowness of the machine ends it.
  RunMainThreadUntil(
      [&] {
        return first.wait_for(0s) == std::future_status::ready &&
               second.wait_for(0s) == std::future_status::ready;
      },
      1ms);
  first.get();
  EXPECT_NO_THROW(second.get()) << "the second take did not get the lease the first let go";
  EXPECT_TRUE(second_taken);
}

// The database while it is away: no session opens, and every statement fails, or runs and then
// fails (its answer lost on the way back).
enum class TOutage { none, down, answers_lost };

class TOutageSession final : public TForwardingSession {
  // Defined first: the calls below deduce its type.
  template <class F>
  auto Run(F f) {
    if (*outage_ == TOutage::down) throw EDBError("server closed the connection unexpectedly");
    auto result = f();
    if (*outage_ == TOutage::answers_lost)
      throw EDBError("server closed the connection unexpectedly");
    return result;
  }

 public:
  TOutageSession(std::unique_ptr<IDBSession> inner, std::shared_ptr<std::atomic<TOutage>> outage)
      : TForwardingSession(std::move(inner)), outage_(std::move(outage)) {}
  std::int64_t Exec(std::string_view sql, const TDBParams& params) override {
    return Run([&] { return TForwardingSession::Exec(sql, params); });
  }
  std::int64_t ExecWithoutSync(std::string_view sql, const TDBParams& params) override {
    return Run([&] { return TForwardingSession::ExecWithoutSync(sql, params); });
  }
  TDBResult Query(std::string_view sql, const TDBParams& params) override {
    return Run([&] { return TForwardingSession::Query(sql, params); });
  }
  std::vector<TDBResult> QueryAll(std::span<const TDBQuery> queries) override {
    return Run([&] { return TForwardingSession::QueryAll(queries); });
  }
  std::int64_t Insert(std::string_view sql, const TDBParams& params,
                      std::string_view id_column) override {
    return Run([&] { return TForwardingSession::Insert(sql, params, id_column); });
  }
  void Begin() override {
    Run([&] { return TForwardingSession::Begin(), 0; });
  }
  void Commit() override {
    Run([&] { return TForwardingSession::Commit(), 0; });
  }

 private:
  std::shared_ptr<std::atomic<TOutage>> outage_;
};

// After an outage of the database its registers are free for every instance at once: a lease
// whose delete failed while the database was away, or whose take was written although the answer
// was lost, goes as soon as the database answers again instead of running out ~30 s later.
TEST_F(KeptLeaseTest, ALeaseTheDatabaseCouldNotDeleteGoesOnceItIsBack) {
  auto outage = std::make_shared<std::atomic<TOutage>>(TOutage::none);
  RegisterConnectionDef(FindConnectionDefPool(kKorvaneDBConnection)->Def(),
                        [outage](const TDBConnectionDef& d) -> std::unique_ptr<IDBSession> {
                          if (*outage == TOutage::down) throw EDBError("could not connect");
                          return std::make_unique<TOutageSession>(OpenDBSession(d), outage);
                        });
  struct TCase {
    const char* name;
    std::chrono::milliseconds idle;
    bool answer_lost;  // else the database goes away while the register is held
  };
  const TCase cases[] = {
      {"deleted after its idle time", 20ms, false},
      {"deleted at its release", 0ms, false},
      {"written, its answer lost", 20ms, true},
  };
  std::uint32_t ofd_id = 100;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRegister(++ofd_id);
    Service().exclusive_use_limits.lease_idle = c.idle;
    if (c.answer_lost) {
      *outage = TOutage::answers_lost;
      int code = 0;
      OnWorker([&] {
        try {
          Service().GetKKM(1, ofd_id);
        } catch (const std::exception& e) {
          code = GetHelpContext(e);
        }
      });
      EXPECT_EQ(code, 19);
    } else {
      std::promise<void> taken, went_down;
      auto holder = std::async(std::launch::async, [&] {
        TKKMHold kkm = Service().GetKKM(1, ofd_id);
        taken.set_value();
        went_down.get_future().wait();
        kkm.Release(false);
      });
      auto held = taken.get_future();
      RunMainThreadUntil([&] { return held.wait_for(0s) == std::future_status::ready; }, 1ms);
      *outage = TOutage::down;
      went_down.set_value();
      RunMainThreadUntil([&] { return holder.wait_for(0s) == std::future_status::ready; }, 1ms);
      holder.get();
      Pump(50ms);  // the rounds meanwhile fail as well
    }
    *outage = TOutage::none;
    EXPECT_TRUE(OtherInstanceTakes("OTHERINSTANCE:1", ofd_id));
  }
}

TEST_F(KeptLeaseTest, TheStopDeletesKeptLeases) {
  TakeAndRelease();
  ASSERT_NE(LeaseRow(100), "");
  Service().Stop();
  EXPECT_EQ(LeaseRow(100), "");
}

}  // namespace
}  // namespace korvane
