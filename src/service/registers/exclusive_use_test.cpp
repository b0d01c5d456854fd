// Exclusive use of registers within one instance: taking, waiting, giving back, the keep-alive
// of holders and the sweep of idle entries. The part runs on its own here, against a SQLite
// database of the test's, with the test's thread as the main thread.
#include "service/registers/exclusive_use.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "cashregister/journal/journal.h"
#include "cashregister/journal/register_table.h"
#include "cashregister/testing/stored_register.h"
#include "foundation/core/utils.h"
#include "foundation/db/db_helpers.h"
#include "foundation/testing/forwarding_session.h"
#include "foundation/testing/result_code_of.h"
#include "service/registers/kkm_lease.h"
#include "service/testing/main_thread_queue.h"
#include "service/testing/service_dir.h"

namespace korvane {
namespace {

using namespace service_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ExclusiveUseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMainThread();
    SetClock(&clock_);
    InitNodeIdentity();
    dir_ = FreshServiceDir();
    // The service's names of the registers, operators and journal tables.
    CashRegisterTableName.Set("TKKMObject");
    CashRegisterOperatorTableName.Set("TKKMOperator");
    CashRegisterOperationsTableName.Set("operations");
    AddSQLiteConnectionDef((dir_ / "KRVNE1V1.db").string(), std::string(kKorvaneDBConnection),
                           DBSaltSetting());
    auto conn = NewFDConnection(kKorvaneDBConnection);
    ASSERT_TRUE(CreateRegisterTables(conn));
    ASSERT_TRUE(CreateKKMLeaseTable(*conn));
    SafeFreeConnection(conn);
    ExclusiveUseCallbacks c;
    c.log = [this](const std::string& data, std::initializer_list<TFormatArg> params, TLogType) {
      std::lock_guard lock(mutex_);
      log_ += (params.size() ? Format(data, params) : data) + "\n";
    };
    c.notify = [this](std::uint32_t ofd_id, std::uint8_t status) {
      std::lock_guard lock(mutex_);
      notices_.push_back(std::to_string(ofd_id) + ":" + std::to_string(status));
    };
    c.logger = [this]() -> const TLogger& { return logger_; };
    c.ofd_entry = [](std::string_view) -> TOfdRecord { throw std::out_of_range("no entry"); };
    use_ = std::make_unique<ExclusiveUse>(limits_, std::move(c));
  }

  void TearDown() override {
    use_->StopKeepAlive();
    use_.reset();
    DrainMainThreadQueue();
    RemoveConnectionDef(kKorvaneDBConnection);
    SetClock(nullptr);
    fs::remove_all(dir_);
  }

  ExclusiveUse& Use() { return *use_; }
  std::size_t BusyCount() { return Use().BusyListSnapshot().size(); }

  // A register stored as SaveKKM would store it (its keys left to the lookup); returns its row ID.
  std::int64_t StoreRegister(std::uint32_t ofd_id) {
    return kkm_test::StoreUnkeyedRegister(ofd_id);
  }

  void Exec(const std::string& sql) {
    auto conn = NewFDConnection(kKorvaneDBConnection);
    QueryExecSQL(*conn, sql);
  }

  std::string Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<std::string> Notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }

  TSharedClock clock_{EncodeDateTime({2026, 3, 2, 10, 0, 0, 0})};
  fs::path dir_;
  TExclusiveUseLimits limits_;
  TLogger logger_;
  std::mutex mutex_;
  std::string log_;
  std::vector<std::string> notices_;
  std::unique_ptr<ExclusiveUse> use_;
};

TEST_F(ExclusiveUseTest, UnknownRegisterGives17AndLeavesTheListAsItWas) {
  StoreRegister(100);
  ASSERT_TRUE(Use().FKKMList_Add(7, "PEERGUID", "10.0.0.9"));
  EXPECT_EQ(CodeOf([&] { OnWorker([&] { Use().GetKKM(1, 555); }); }), 17);
  EXPECT_EQ(CodeOf([&] { OnWorker([&] { Use().GetKKM(1, 0); }); }), 17);
  const auto list = Use().BusyListSnapshot();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ofd_id, 7u);
}

TEST_F(ExclusiveUseTest, UnreadableRegistersGive19Not17) {
  StoreRegister(100);
  // A damaged row: the table cannot be read, which is not "no such register".
  Exec("INSERT INTO `TKKMObject` (`Object`) VALUES ('not json')");
  EXPECT_EQ(CodeOf([&] { OnWorker([&] { Use().GetKKM(1, 100); }); }), 19);
  EXPECT_EQ(BusyCount(), 0u);
}

// Passes every statement on and remembers the most rows one query of the registers table gave.
class TRowCountingSession final : public TForwardingSession {
 public:
  TRowCountingSession(std::unique_ptr<IDBSession> inner,
                      std::shared_ptr<std::atomic<std::size_t>> most)
      : TForwardingSession(std::move(inner)), most_(std::move(most)) {}
  TDBResult Query(std::string_view sql, const TDBParams& params) override {
    TDBResult r = TForwardingSession::Query(sql, params);
    if (sql.find(CashRegisterTableName.Get()) != sql.npos && r.RowCount() > *most_)
      *most_ = r.RowCount();
    return r;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> most_;
};

TEST_F(ExclusiveUseTest, LookupReadsTheTableAPageAtATime) {
  // More than two pages of rows, one ofd_id on two rows in different pages: the first row is it.
  const std::size_t rows = 2 * kRegisterLookupPage + 50;
  {
    auto conn = NewFDConnection(kKorvaneDBConnection);
    conn->StartTransaction();
    for (std::size_t i = 1; i <= rows; ++i) {
      const std::size_t ofd_id = i == 40 || i == kRegisterLookupPage + 40 ? 777 : 1000 + i;
      QueryExecSQL(*conn, "INSERT INTO `TKKMObject` (`Object`) VALUES (:p0)",
                   {{"p0", "{\"ofd_id\":" + std::to_string(ofd_id) + "}"}});
    }
    conn->Commit();
  }
  auto most = std::make_shared<std::atomic<std::size_t>>(0);
  RegisterConnectionDef(FindConnectionDefPool(kKorvaneDBConnection)->Def(),
                        [most](const TDBConnectionDef& d) -> std::unique_ptr<IDBSession> {
                          return std::make_unique<TRowCountingSession>(OpenSQLiteSession(d), most);
                        });
  OnWorker([&] {
    EXPECT_EQ(Use().GetKKM(1, 777)->ID, 40);
    EXPECT_EQ(Use().GetKKM(2, 1000 + rows)->ID, static_cast<std::int64_t>(rows));
    EXPECT_EQ(CodeOf([&] { Use().GetKKM(3, 999); }), 17);
  });
  EXPECT_GT(*most, 0u);
  // The table as a whole is never held in memory at once.
  EXPECT_LE(*most, kRegisterLookupPage);
  EXPECT_EQ(BusyCount(), 0u);
}

// Among hundreds of registers a take reads the rows of its own register only, and a take of an
// unknown one reads none: the keys kept with the rows find them.
TEST_F(ExclusiveUseTest, ATakeReadsOnlyTheRowsOfItsRegister) {
  const std::int64_t first = StoreRegister(777);
  for (std::uint32_t i = 1; i <= 300; ++i) StoreRegister(2000 + i);
  StoreRegister(777);
  {
    auto conn = NewFDConnection(kKorvaneDBConnection);
    ASSERT_EQ(KeyUnkeyedRegisterRows(*conn), 302u);  // stored here without their keys
  }
  const auto total = CountRowsRead(kKorvaneDBConnection, CashRegisterTableName.Get());
  OnWorker([&] {
    EXPECT_EQ(Use().GetKKM(1, 777)->ID, first);
    EXPECT_EQ(CodeOf([&] { Use().GetKKM(2, 999); }), 17);
  });
  EXPECT_LE(*total, 2u);
  EXPECT_EQ(BusyCount(), 0u);
}

TEST_F(ExclusiveUseTest, TakeLoadsAndPreparesReleaseSavesOrDrops) {
  const std::int64_t id = StoreRegister(100);
  OnWorker([&] {
    TKKMHold kkm = Use().GetKKM(42, 100);
    EXPECT_EQ(kkm->ID, id);
    EXPECT_EQ(kkm->GetEventTimestamp(), 42);
    EXPECT_NE(kkm->GetFDConnection(), nullptr);
    EXPECT_TRUE(Use().isKKMInBusyList(100));
    kkm->req_num = 77;
    kkm.Release(false);  // nothing written
    EXPECT_FALSE(kkm.Held());
    EXPECT_FALSE(Use().isKKMInBusyList(100));
    TKKMHold again = Use().GetKKM(43, 100);
    EXPECT_EQ(again->req_num, 0);
    again->req_num = 78;
    again.Release(true);
    {
      TKKMHold third = Use().GetKKM(44, 100);
      EXPECT_EQ(third->req_num, 78);
      third->req_num = 79;
    }  // out of scope unreleased: given back without saving
    EXPECT_EQ(Use().GetKKM(45, 100)->req_num, 78);
  });
  EXPECT_EQ(BusyCount(), 0u);
}

TEST_F(ExclusiveUseTest, WaiterIsWokenByTheReleaseNotByThePoll) {
  StoreRegister(100);
  // A poll far longer than the test: only the release's wake-up can hand the register over.
  limits_.poll = 20s;
  std::promise<void> taken, release;
  std::atomic<bool> second_holds{false};
  auto first = std::async(std::launch::async, [&] {
    TKKMHold kkm = Use().GetKKM(1, 100);
    taken.set_value();
    release.get_future().wait();
    kkm.Release(true);
  });
  RunMainThreadUntil([&] { return BusyCount() == 1; }, 1ms);
  auto second = std::async(std::launch::async, [&] {
    TKKMHold kkm = Use().GetKKM(2, 100);
    second_holds = true;
  });
  Pump(50ms);  // the second taker is waiting now
  EXPECT_FALSE(second_holds);
  release.set_value();
  const auto until = std::chrono::steady_clock::now() + 3s;
  RunMainThreadUntil([&] { return second_holds || std::chrono::steady_clock::now() > until; }, 1ms);
  EXPECT_TRUE(second_holds);
  RunMainThreadUntil([&] { return second.wait_for(0s) == std::future_status::ready; }, 1ms);
  first.get();
  second.get();
  EXPECT_EQ(BusyCount(), 0u);
}

TEST_F(ExclusiveUseTest, TakenForTheBusyLimitGives69) {
  StoreRegister(100);
  ASSERT_TRUE(Use().FKKMList_Add(100, "PEERGUID", "10.0.0.9"));  // a peer holds it
  limits_.poll = 1ms;
  std::atomic<int> code{-1};
  auto waiter = std::async(std::launch::async, [&] {
    try {
      Use().GetKKM(5150, 100);
      code = 0;
    } catch (const std::exception& e) {
      code = GetHelpContext(e);
    }
  });
  Pump(50ms);
  clock_.Advance(19'999);
  Pump(30ms);
  EXPECT_EQ(code, -1);  // still waiting below 20 whole seconds
  clock_.Advance(1);
  RunMainThreadUntil([&] { return waiter.wait_for(0s) == std::future_status::ready; }, 1ms);
  EXPECT_EQ(code, 69);
  EXPECT_NE(Log().find("[5150] TKorvaneMain.GetKKM exception: kkm_is_busy_too_long "
                       "(ofd_id: 100)"),
            std::string::npos);
  EXPECT_EQ(BusyCount(), 1u);  // the peer's entry, unchanged
}

TEST_F(ExclusiveUseTest, HolderWorkingPastTheIdleLimitKeepsItsEntry) {
  StoreRegister(100);
  StoreRegister(200);
  limits_.keep_alive = 5ms;
  ASSERT_TRUE(Use().FKKMList_Add(300, "PEERGUID", "10.0.0.9"));
  std::promise<void> done;
  auto holder = std::async(std::launch::async, [&] {
    TKKMHold kkm = Use().GetKKM(1, 100);
    done.get_future().wait();
    return kkm.Lost();
  });
  RunMainThreadUntil([&] { return BusyCount() == 2; }, 1ms);
  clock_.Advance(25'000);
  // The keep-alive refreshes the working holder's entry; nobody refreshes the peer's.
  const auto until = std::chrono::steady_clock::now() + 3s;
  RunMainThreadUntil(
      [&] {
        for (const auto& e : Use().BusyListSnapshot())
          if (e.ofd_id == 100 && e.last_activity_date.ms == Now().ms) return true;
        return std::chrono::steady_clock::now() > until;
      },
      1ms);
  Use().SweepStaleBusyEntries();
  EXPECT_TRUE(Use().isKKMInBusyList(100));
  EXPECT_FALSE(Use().isKKMInBusyList(300));
  done.set_value();
  RunMainThreadUntil([&] { return holder.wait_for(0s) == std::future_status::ready; }, 1ms);
  EXPECT_FALSE(holder.get());
}

TEST_F(ExclusiveUseTest, ReleaseGivesBackOnlyItsOwnTake) {
  StoreRegister(100);
  // The second take waits out the first one's lease, which nothing extends meanwhile.
  limits_.lease_ttl = 300ms;
  std::promise<void> first_taken, swept, second_taken;
  auto first = std::async(std::launch::async, [&] {
    TKKMHold kkm = Use().GetKKM(1, 100);
    first_taken.set_value();
    swept.get_future().wait();
    const bool lost = kkm.Lost();
    second_taken.get_future().wait();
    kkm.Release(true);
    return lost;
  });
  // Taken in full, its lease too: the busy entry alone appears before the lease is taken, and a
  // second take in between would hold the lease the first one waits for.
  auto taken = first_taken.get_future();
  RunMainThreadUntil([&] { return taken.wait_for(0s) == std::future_status::ready; }, 1ms);
  EXPECT_EQ(BusyCount(), 1u);
  // The entry is dropped behind the holder's back (as a peer's free notice does).
  Use().FKKMList_Delete(100);
  swept.set_value();
  TKKMHold second;
  auto taker = std::async(std::launch::async, [&] { second = Use().GetKKM(2, 100); });
  RunMainThreadUntil([&] { return taker.wait_for(0s) == std::future_status::ready; }, 1ms);
  taker.get();
  second_taken.set_value();
  RunMainThreadUntil([&] { return first.wait_for(0s) == std::future_status::ready; }, 1ms);
  EXPECT_TRUE(first.get());                 // the first hold knew it was lost
  EXPECT_TRUE(Use().isKKMInBusyList(100));  // the second take survived the first release
  OnWorker([&] { second.Release(false); });
  EXPECT_EQ(BusyCount(), 0u);
}

TEST_F(ExclusiveUseTest, BusyListAddAndDelete) {
  auto& s = Use();
  EXPECT_FALSE(s.FKKMList_Add(0, "PEERGUID", "10.0.0.9"));
  EXPECT_TRUE(s.FKKMList_Add(9, "PEERGUID", "10.0.0.9"));
  EXPECT_FALSE(s.FKKMList_Add(9, NodeIdentity().FGUID, "10.0.0.1"));
  EXPECT_TRUE(s.isKKMInBusyList(9));
  s.FKKMList_Delete(9);
  EXPECT_FALSE(s.isKKMInBusyList(9));
  s.FKKMList_Delete(9);  // nothing left: nothing happens
}

// Own takes are announced to the peers, taken and then free; a peer's entry is not announced,
// and a peer's free notice drops only the sender's own entry.
TEST_F(ExclusiveUseTest, OwnTakesAreAnnouncedPeersEntriesAreNot) {
  StoreRegister(100);
  OnWorker([&] { Use().GetKKM(1, 100).Release(false); });
  Use().PeerTook(7, "PEERGUID", "10.0.0.9");
  EXPECT_TRUE(Use().isKKMInBusyList(7));
  Use().PeerFreed(7, "OTHERGUID", "10.0.0.8");
  EXPECT_TRUE(Use().isKKMInBusyList(7));
  Use().PeerFreed(7, "peerguid", "10.0.0.9");
  EXPECT_FALSE(Use().isKKMInBusyList(7));
  EXPECT_EQ(Notices(), (std::vector<std::string>{"100:1", "100:0"}));
}

// A peer killed while it held registers comes back under a new id: its start frees what its
// address held under any other id at once, and a caller waiting for one of them gets it without
// the poll. Entries of other addresses, the new run's own and this instance's stay.
TEST_F(ExclusiveUseTest, ARestartedPeersStartFreesWhatItsEarlierRunHeld) {
  StoreRegister(7);
  limits_.poll = 20s;  // only a wake-up can hand the register over within the test
  Use().PeerTook(7, "OLDRUN", "10.0.0.9");
  Use().PeerTook(8, "OLDRUN", "10.0.0.9");
  Use().PeerTook(9, "THIRDPEER", "10.0.0.8");
  Use().PeerTook(10, "NEWRUN", "10.0.0.9");
  ASSERT_TRUE(Use().FKKMList_Add(11, NodeIdentity().FGUID, "10.0.0.9"));
  std::atomic<bool> taken{false};
  auto waiter = std::async(std::launch::async, [&] {
    TKKMHold kkm = Use().GetKKM(1, 7);
    taken = true;
    kkm.Release(false);
  });
  Pump(50ms);
  ASSERT_FALSE(taken);
  Use().PeerStarted("newrun", "10.0.0.9");
  const auto until = std::chrono::steady_clock::now() + 3s;
  RunMainThreadUntil([&] { return taken || std::chrono::steady_clock::now() > until; }, 1ms);
  EXPECT_TRUE(taken);
  if (!taken) Use().PeerFreed(7, "OLDRUN", "10.0.0.9");  // the waiter must end all the same
  RunMainThreadUntil([&] { return waiter.wait_for(0s) == std::future_status::ready; }, 1ms);
  waiter.get();
  std::vector<std::uint32_t> left;
  for (const auto& e : Use().BusyListSnapshot()) left.push_back(e.ofd_id);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::uint32_t>{9, 10, 11}));
  EXPECT_NE(Log().find("Peer 10.0.0.9 started anew: 2 registers of its earlier run are free"),
            std::string::npos);
}

}  // namespace
}  // namespace korvane
