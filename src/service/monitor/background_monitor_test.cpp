// The background monitor with its periods shortened and the clock moved by hand: upload cycles,
// their counts and mode, the sweep, and the end of every thread at stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <forward_list>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cashregister/journal/register_table.h"
#include "foundation/testing/forwarding_session.h"
#include "service/testing/service_core.h"

namespace korvane {
namespace {

using namespace service_test;

TEST(UploadMode, AutomaticThresholdAndFixedChoices) {
  struct {
    TOfflineQueueUploadMethod method;
    int offline, invalid;
    bool async;
    const char* text;
  } cases[] = {
      {umAuto, 30, 12, true, "Async (Auto)"}, {umAuto, 35, 10, false, "Sync (Auto)"},
      {umAuto, 20, 0, true, "Async (Auto)"},  {umAuto, 21, 0, false, "Sync (Auto)"},
      {umSync, 1, 0, false, "Sync"},          {umAsync, 90, 0, true, "Async"},
  };
  for (const auto& c : cases) {
    const TUploadMode m = TKorvaneMain::ChooseUploadMode(c.method, c.offline, c.invalid);
    EXPECT_EQ(m.async, c.async) << c.text;
    EXPECT_EQ(m.text, c.text);
  }
}

class BackgroundMonitorTest : public ServiceTest {
 protected:
  std::int64_t StoreOffline(std::uint32_t ofd_id, bool invalid_token = false,
                            bool blocked = false) {
    TCashRegister r;
    r.ofd_id = ofd_id;
    r.is_offline = true;
    r.offline_start_date = Now();
    r.is_invalid_token = invalid_token;
    r.is_blocked = blocked;
    r.shift_document_number = 1;
    return StoreRegister(r);
  }
  bool IsOffline(std::int64_t id) {
    auto conn = NewFDConnection(kKorvaneDBConnection);
    for (const auto& o : DBObjectListLoad(conn, CashRegisterTableName.Get(), true))
      if (o.at("ID").to_number<std::int64_t>() == id) return o.at("is_offline").as_bool();
    return false;
  }
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(BackgroundMonitorTest, CycleCountsUploadsAndWarnsOfDuplicates) {
  const std::int64_t ready = StoreOffline(100);
  const std::int64_t twin = StoreOffline(100);  // the same ofd_id again
  const std::int64_t refused = StoreOffline(200, /*invalid_token*/ true);
  const std::int64_t blocked = StoreOffline(300, false, /*blocked*/ true);
  StoreRegister(400);  // online
  StoreRegister(0);    // no register at all: neither counted nor uploaded
  // A queued row that cannot be decoded: that register's upload fails.
  const std::int64_t failing = StoreOffline(500);
  Exec(
      "INSERT INTO `operations` (`request_date`, `kkm_id`, `is_offline`, `is_processed`, "
      "`req_num`, `request_data`) VALUES (:d, :k, 1, 0, 7, :b)",
      {{"d", Now()}, {"k", failing}, {"b", TDBBlob{"not a message"}}});

  OnWorker([&] { Service().CheckOfflineQueue(); });
  EXPECT_FALSE(IsOffline(ready));  // an empty queue: back online
  EXPECT_TRUE(IsOffline(twin));    // uploaded once only
  EXPECT_TRUE(IsOffline(refused));
  EXPECT_TRUE(IsOffline(blocked));
  EXPECT_TRUE(IsOffline(failing));
  // The failed upload left its register free at once.
  EXPECT_TRUE(Service().BusyListSnapshot().empty());
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("WARNING! KKM duplicates found: id=" + std::to_string(twin) + ", ofd_id=100"),
            std::string::npos);
  EXPECT_NE(log.find("[TKorvaneMain.CheckOfflineQueue] Offline: 5, InvalidToken: 1, "
                     "LongTimeDisconnected: 0"),
            std::string::npos);
  EXPECT_NE(log.find("[TKorvaneMain.CheckOfflineQueue] Upload Mode: Async (Auto)"),
            std::string::npos);
  EXPECT_NE(log.find("[TKorvaneMain.CheckOfflineQueue] All threads (2) started, waiting for "
                     "them..."),
            std::string::npos);
  EXPECT_NE(log.find("[TKorvaneMain.CheckOfflineQueue] Job done"), std::string::npos);
}

// Counts the register threads inside the offline queue's count at once; each waits there until
// `expected` have come in, or for a bound far above any upload.
struct TMeeting {
  std::mutex mutex;
  std::condition_variable cv;
  int inside = 0, most = 0, expected = 0;
  void Arrive() {
    std::unique_lock lock(mutex);
    most = std::max(most, ++inside);
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return most >= expected; });
    --inside;
  }
};

class TMeetingSession final : public TForwardingSession {
 public:
  TMeetingSession(std::unique_ptr<IDBSession> inner, TMeeting& meeting)
      : TForwardingSession(std::move(inner)), meeting_(meeting) {}
  TDBResult Query(std::string_view sql, const TDBParams& params) override {
    if (sql.find("COUNT(*)") != sql.npos && sql.find("is_offline") != sql.npos) meeting_.Arrive();
    return TForwardingSession::Query(sql, params);
  }

 private:
  TMeeting& meeting_;
};

// Twenty offline registers, the most the automatic mode uploads on threads: all twenty upload at
// once, none waits for another's thread to end.
TEST_F(BackgroundMonitorTest, TwentyOfflineRegistersUploadAtOnce) {
  constexpr int kRegisters = 20;
  for (int i = 0; i < kRegisters; ++i) StoreOffline(1000 + i);
  static TMeeting meeting;  // the pool's sessions may outlive the test
  meeting.expected = kRegisters;
  RegisterConnectionDef(FindConnectionDefPool(kKorvaneDBConnection)->Def(),
                        [&](const TDBConnectionDef& d) -> std::unique_ptr<IDBSession> {
                          return std::make_unique<TMeetingSession>(OpenSQLiteSession(d), meeting);
                        });
  OnWorker([&] { Service().CheckOfflineQueue(); });
  EXPECT_EQ(meeting.most, kRegisters);
  EXPECT_NE(ServiceLog().find("Upload Mode: Async (Auto)"), std::string::npos);
  EXPECT_NE(ServiceLog().find("All threads (20) started"), std::string::npos);
}

// More registers upload at once than the pool holds connections, with a short deadline: no
// upload waits for a connection while it holds one, and every register comes back online.
TEST_F(BackgroundMonitorTest, MoreUploadsAtOnceThanThePoolHoldsAllFinish) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(StoreOffline(2000 + i));
  TDBConnectionDef def = FindConnectionDefPool(kKorvaneDBConnection)->Def();
  def.PoolMaximumItems = 3;
  def.PoolWaitTimeout = std::chrono::milliseconds(3000);
  RegisterConnectionDef(def);
  OnWorker([&] { Service().CheckOfflineQueue(); });
  for (const std::int64_t id : ids) EXPECT_FALSE(IsOffline(id)) << id;
  EXPECT_EQ(ServiceLog().find("no free connection"), std::string::npos);
}

// Among hundreds of online registers a cycle reads the offline one's row, not every register's,
// and still counts them all.
TEST_F(BackgroundMonitorTest, ACycleReadsTheOfflineRegistersOnly) {
  for (std::uint32_t i = 1; i <= 300; ++i) {
    TCashRegister r;
    r.ofd_id = 3000 + i;
    r.is_invalid_token = i % 100 == 0;
    r.shift_document_number = 1;
    StoreRegister(r);
  }
  const std::int64_t offline = StoreOffline(100);
  {
    auto conn = NewFDConnection(kKorvaneDBConnection);
    ASSERT_EQ(KeyUnkeyedRegisterRows(*conn), 301u);  // stored here without their keys
  }
  const auto total = CountRowsRead(kKorvaneDBConnection, CashRegisterTableName.Get());
  OnWorker([&] { Service().CheckOfflineQueue(); });
  // The counts' one row, the offline register's row, its take's row and its state's.
  EXPECT_LE(*total, 4u);
  EXPECT_NE(ServiceLog().find("Offline: 1, InvalidToken: 3, LongTimeDisconnected: 0"),
            std::string::npos);
  EXPECT_FALSE(IsOffline(offline));  // its empty queue uploaded: online again
}

TEST_F(BackgroundMonitorTest, NoCandidatesWritesOnlyTheCounts) {
  StoreRegister(400);
  OnWorker([&] { Service().CheckOfflineQueue(); });
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("Offline: 0, InvalidToken: 0, LongTimeDisconnected: 0"), std::string::npos);
  EXPECT_EQ(log.find("Upload Mode"), std::string::npos);
  EXPECT_EQ(log.find("Job done"), std::string::npos);
}

TEST_F(BackgroundMonitorTest, CyclesFollowThePreviousEndAndTheSweepDropsIdleEntries) {
  auto& s = Service();
  s.monitor_timing.start_delay = [] { return std::chrono::milliseconds(0); };
  s.monitor_timing.tick = 1ms;
  s.FSettings.offline_queue_upload_method = umSync;
  const std::int64_t first = StoreOffline(100);
  ASSERT_TRUE(s.FKKMList_Add(900, "PEERGUID", "10.0.0.9"));
  s.StartBackgroundMonitor();
  // The first cycle starts at the first tick.
  RunMainThreadUntil([&] { return !IsOffline(first) && !s.isOfflineQueueUploadActive; }, 1ms);
  const std::int64_t second = StoreOffline(200);
  Pump(50ms);
  EXPECT_TRUE(IsOffline(second));  // 60 s have not passed since the cycle ended
  EXPECT_TRUE(s.isKKMInBusyList(900));
  clock_.Advance(60'000);
  RunMainThreadUntil([&] { return !IsOffline(second) && !s.isKKMInBusyList(900); }, 1ms);
  s.StopBackgroundMonitor();  // joins the monitor and its cycle
  const std::string log = ServiceLog();
  EXPECT_EQ(Count(log, "[TKorvaneMain.CheckOfflineQueue] Upload Mode: Sync"), 2u);
  EXPECT_NE(log.find("TKorvaneMain.StartBackgroundMonitor"), std::string::npos);
  EXPECT_NE(log.find("terminated"), std::string::npos);
}

TEST_F(BackgroundMonitorTest, MemoryGoesBackOncePerIdleSpell) {
  auto& s = Service();
  StoreRegister(100);
  s.monitor_timing.start_delay = [] { return std::chrono::milliseconds(0); };
  s.monitor_timing.tick = 1ms;
  s.monitor_timing.cycle_period_s = 3600;
  std::atomic<int> given{0};
  s.monitor_timing.give_back_memory = [&] { ++given; };
  const auto wait_for = [&](int n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    RunMainThreadUntil([&] { return given >= n || std::chrono::steady_clock::now() > until; }, 1ms);
    Pump(50ms);
  };
  s.StartBackgroundMonitor();
  wait_for(1);
  EXPECT_EQ(given, 1);  // idle all along: once
  OnWorker([&] { s.GetKKM(1, 100).Release(true); });
  wait_for(2);
  EXPECT_EQ(given, 2);
  // A burst that takes no register (a Ping; bodies refused as too large) is activity too.
  ASSERT_TRUE(s.TBaseRestServer::Start());
  ASSERT_TRUE(OnWorker([&] { return fakes::Http(s.BoundPort(), "GET", "/Ping", "", "")
                                 .has_value(); }));
  wait_for(3);
  EXPECT_EQ(given, 3);
  s.StopBackgroundMonitor();
}

long StatusKB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// A burst as request threads make it, on several threads at once: a large body read and dropped
// (left to itself, the C library raises its trim limit on that), a few large blocks and the many
// small ones of a parsed tree, all freed, then a request of small blocks only. Then the idle
// service's trim runs, and every pool is back near where it was.
TEST(FreedMemory, ABurstOnSeveralThreadsGoesBackAtTheIdleTrim) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own allocator keeps freed blocks: sizes mean nothing there";
#endif
  SetUpAllocator(0);  // as the service at its start, with the C library's choice of pools
  const auto give_back = TMonitorTiming{}.give_back_memory;
  constexpr int kThreads = 8;
  constexpr int kBlocks = 14;      // 1 MB each
  constexpr int kNodes = 400'000;  // 48 bytes each: about 25 MB with the allocator's own
  give_back();
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  const long before_kb = StatusKB("VmRSS");
  std::latch dropped(kThreads);
  std::latch held(kThreads);  // all of it held at once
  std::latch freed(kThreads);
  std::latch leave(1);
  // Half the threads stay, as busy request threads do, and half end before the trim, as request
  // threads do after an idle spell; in each half, half the threads free the tree last and half
  // the large blocks.
  std::vector<std::jthread> staying, ending;
  for (int t = 0; t < kThreads; ++t)
    (t % 2 == 0 ? staying : ending).emplace_back([&, t] {
      { std::string body(8 << 20, 'b'); }
      dropped.arrive_and_wait();
      {
        const bool tree_last = t % 4 >= 2;
        std::vector<std::string> blocks;
        std::forward_list<std::array<char, 48>> tree;  // small blocks only
        const auto add_blocks = [&] {
          for (int b = 0; b < kBlocks; ++b) blocks.emplace_back(1 << 20, 'k');
        };
        if (!tree_last) add_blocks();  // below the tree, freed after it
        for (int n = 0; n < kNodes; ++n) tree.emplace_front();
        if (tree_last) add_blocks();
        held.arrive_and_wait();
        if (tree_last) blocks.clear();
      }
      if (t % 4 >= 2) {
        std::forward_list<std::array<char, 96>> small_request;
        for (int n = 0; n < 100'000; ++n) small_request.emplace_front();
      }
      freed.count_down();
      if (t % 2 == 0) leave.wait();
    });
  freed.wait();
  ending.clear();
  give_back();
  const long peak_kb = StatusKB("VmHWM") - before_kb;
  const long kept_kb = StatusKB("VmRSS") - before_kb;
  leave.count_down();
  staying.clear();
  EXPECT_GT(peak_kb, kThreads * (30 << 10)) << "the burst did not happen";
  EXPECT_LT(kept_kb, 8 << 10) << "kept " << kept_kb << " kB of a peak of " << peak_kb << " kB";
}

}  // namespace
}  // namespace korvane
