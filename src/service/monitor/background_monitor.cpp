// The background monitor: an upload cycle of the offline queues 60 s after the previous one
// ended, and every 10 s the sweep of busy entries idle for 20 s.
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "cashregister/engine/offline_queue.h"
#include "cashregister/journal/register_table.h"
#include "foundation/core/main_thread.h"
#include "foundation/core/result_codes.h"
#include "foundation/db/db_helpers.h"
#include "foundation/db/db_write_gate.h"
#include "service/monitor/background_monitor.h"
#include "service/registers/exclusive_use.h"

namespace korvane {

void SetUpAllocator(std::int64_t arenas) {
  if (arenas > 0) ::mallopt(M_ARENA_MAX, static_cast<int>(arenas));
  ::mallopt(M_MXFAST, 0);
  // Setting either limit stops the C library from raising both as large blocks are freed.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 512 << 10);
}

std::chrono::milliseconds TMonitorTiming::RandomStartDelay() {
  thread_local std::mt19937 random{std::random_device{}()};
  const int r10 = std::uniform_int_distribution<int>(0, 9)(random);
  const int r100 = std::uniform_int_distribution<int>(0, 99)(random);
  return std::chrono::milliseconds(110 + 100 * r10 + 10 * r100);
}

namespace {

// Sleeps, or returns early (false) when a stop is requested.
bool SleepFor(std::stop_token stop, std::chrono::milliseconds how_long) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, how_long, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

void BackgroundMonitor::Start() {
  WriteLog("TKorvaneMain.StartBackgroundMonitor", ltInfo);
  if (FBackgroundMonitor.joinable()) return;
  FBackgroundMonitor = std::jthread([this](std::stop_token stop) { BackgroundMonitorLoop(stop); });
}

void BackgroundMonitor::Stop() {
  if (!FBackgroundMonitor.joinable()) return;
  FBackgroundMonitor.request_stop();
  // The monitor and the cycle may wait for main-thread steps: serve them while they end.
  ServeMainThreadUntilEnded(monitor_ended_);
  FBackgroundMonitor.join();
}

void BackgroundMonitor::BackgroundMonitorLoop(std::stop_token stop) {
  const auto delay =
      timing_.start_delay ? timing_.start_delay() : TMonitorTiming::RandomStartDelay();
  if (SleepFor(stop, delay)) {
    TDateTime last_sweep = Now();
    // Register takes and answered requests: any of them since the last tick is activity.
    const auto activity = [this] { return callbacks_.activity(); };
    std::uint64_t last_activity = activity();
    bool given_back = false;
    while (!stop.stop_requested()) {
      if (!SleepFor(stop, timing_.tick)) break;
      // A burst of requests, whether or not they took a register (large bodies refused, a run
      // of bad PINs), leaves the freed memory in the allocator's pools: once the service is
      // idle it goes back to the system, once per idle spell.
      if (const std::uint64_t now_activity = activity(); now_activity != last_activity) {
        last_activity = now_activity;
        given_back = false;
      } else if (!given_back && !isOfflineQueueUploadActive) {
        if (timing_.give_back_memory) timing_.give_back_memory();
        given_back = true;
      }
      if (SecondsBetween(Now(), FLastOfflineQueueUploadTime.load()) >= timing_.cycle_period_s &&
          !isOfflineQueueUploadActive) {
        // Set before the cycle starts, so two cycles can never overlap.
        isOfflineQueueUploadActive = true;
        if (cycle_thread_.joinable()) cycle_thread_.join();  // the previous one has ended
        cycle_thread_ = std::jthread([this, stop] { OfflineQueueJob(stop); });
      }
      if (SecondsBetween(Now(), last_sweep) >= timing_.sweep_period_s) {
        try {
          exclusive_use_.SweepStaleBusyEntries(std::chrono::seconds(timing_.idle_limit_s));
        } catch (const std::exception& e) {
          // A failing sweep stops only this sweep; the next one comes a period later.
          WriteLog("SweepStaleBusyEntries exception: [%s] %s",
                   {GetExceptionClassName(e), GetExceptionText(e)}, ltError);
        }
        last_sweep = Now();
      }
    }
  }
  if (cycle_thread_.joinable()) cycle_thread_.join();
  WriteLog("Thread #%d terminated", {static_cast<std::int64_t>(::syscall(SYS_gettid))}, ltInfo);
  monitor_ended_ = true;
}

void BackgroundMonitor::OfflineQueueJob(std::stop_token stop) {
  isOfflineQueueUploadActive = true;
  try {
    CheckOfflineQueue(stop);
  } catch (const std::exception& e) {
    WriteLog("CheckOfflineQueue exception: [%s] %s",
             {GetExceptionClassName(e), GetExceptionText(e)}, ltError);
  }
  FLastOfflineQueueUploadTime = Now();
  isOfflineQueueUploadActive = false;
}

TUploadMode BackgroundMonitor::ChooseUploadMode(TOfflineQueueUploadMethod method, int offline,
                                                int invalid_token) {
  switch (method) {
    case umAsync:
      return {true, "Async"};
    case umSync:
      return {false, "Sync"};
    default:
      if (offline - invalid_token < 21) return {true, "Async (Auto)"};
      return {false, "Sync (Auto)"};
  }
}

void BackgroundMonitor::CheckOfflineQueue(std::stop_token stop) {
  exclusive_use_.RetryPendingWrites();
  // The counts come from the keys kept with every register's row, and only the rows that can
  // make a candidate are read: those of offline registers and any other row of their ofd_id.
  TDBConnectionPtr connection = NewFDConnection(kKorvaneDBConnection);
  std::vector<TRegisterRow> rows;
  TRegisterCounts counts;
  try {
    KeyUnkeyedRegisterRows(*connection);
    counts = CountRegisters(*connection, Now(), kOfflineLimitSeconds);
    rows = ReadOfflineRegisterRows(*connection);
  } catch (const std::exception& e) {
    DBLog("CheckOfflineQueue: the registers cannot be read [%s]: %s",
          {GetExceptionClassName(e), GetExceptionText(e)});
    throw CreateResultError(rc::db_error);
  }
  SafeFreeConnection(connection);
  std::vector<std::uint32_t> candidates;
  for (const TRegisterRow& row : rows) {
    TCashRegister reg;
    try {
      reg.FromJSON(row.text);
      reg.ID = row.id;
    } catch (const std::exception&) {
      reg.SetNil();
    }
    reg.SetLogger(callbacks_.logger());
    if (reg.ofd_id == 0) continue;
    const bool disconnected = isLongTimeDisconnected(reg);
    const bool known =
        std::find(candidates.begin(), candidates.end(), reg.ofd_id) != candidates.end();
    if (known)
      WriteLog("WARNING! KKM duplicates found: id=%d, ofd_id=%d", {reg.ID, reg.ofd_id}, ltInfo);
    if (reg.is_offline && !reg.is_invalid_token && !reg.is_blocked && !disconnected && !known)
      candidates.push_back(reg.ofd_id);
  }
  const auto offline = static_cast<int>(counts.offline);
  const auto invalid_token = static_cast<int>(counts.invalid_token);
  const auto long_disconnected = static_cast<int>(counts.long_disconnected);
  WriteLog(
      "[TKorvaneMain.CheckOfflineQueue] Offline: %d, InvalidToken: %d, LongTimeDisconnected: %d",
      {offline, invalid_token, long_disconnected}, ltInfo);
  if (candidates.empty()) return;
  const TUploadMode mode = ChooseUploadMode(callbacks_.upload_method(), offline, invalid_token);
  WriteLog("[TKorvaneMain.CheckOfflineQueue] Upload Mode: " + std::string(mode.text), ltInfo);
  if (!mode.async) {
    for (const std::uint32_t ofd_id : candidates) {
      if (stop.stop_requested()) break;
      doKKMCheckOfflineQueue(ofd_id, stop);
    }
  } else {
    // One thread per register, at most max_upload_threads at a time.
    std::vector<std::jthread> running;
    std::vector<std::shared_ptr<std::atomic<bool>>> finished;
    const auto reap = [&] {
      for (std::size_t i = 0; i < running.size();) {
        if (*finished[i]) {
          running[i].join();
          running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
          finished.erase(finished.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
    };
    std::size_t started = 0;
    for (const std::uint32_t ofd_id : candidates) {
      while (running.size() >= timing_.max_upload_threads && !stop.stop_requested()) {
        reap();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (stop.stop_requested()) break;
      auto done = std::make_shared<std::atomic<bool>>(false);
      running.emplace_back([this, ofd_id, stop, done] {
        doKKMCheckOfflineQueue(ofd_id, stop);  // KKMOfflineQueueWorker
        *done = true;
      });
      finished.push_back(done);
      ++started;
    }
    if (started > 0)
      WriteLog("[TKorvaneMain.CheckOfflineQueue] All threads (%d) started, waiting for them...",
               {started}, ltInfo);
    while (!running.empty()) {
      reap();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  WriteLog("[TKorvaneMain.CheckOfflineQueue] Job done", ltInfo);
}

void BackgroundMonitor::doKKMCheckOfflineQueue(std::uint32_t ofd_id, std::stop_token stop) {
  // The take, the upload and the release write ahead of new documents (see CheckOfflineQueue).
  const TDBWritePriority priority;
  // A till must not wait for a whole queue: after its turn the upload gives the register to a
  // caller waiting for it between rows and goes on after that caller's take, ahead of any other
  // caller. The register stays offline meanwhile, so what the caller makes joins the end of the
  // queue and leaves after it; as the turn uploads more rows than that, the queue still empties.
  bool ahead = false;
  while (!stop.stop_requested()) {
    bool gave_way = false;
    TKKMHold kkm;
    try {
      kkm = exclusive_use_.GetKKM(DateTimeToUnixMs(Now()), ofd_id, TAbsentKKM::fail, ahead);
      const auto now = [this] {
        return timing_.upload_clock ? timing_.upload_clock() : std::chrono::steady_clock::now();
      };
      const auto turn_end = now() + timing_.upload_turn;
      std::size_t rows = 0;  // uploaded in this turn: the question comes after each
      // The upload stops before its next row when the service stops or the take is lost; the
      // holder's entry and lease are kept alive meanwhile by the one keep-alive of every holder.
      std::stop_source upload_stop;
      std::stop_callback on_stop(stop, [&] { upload_stop.request_stop(); });
      std::stop_callback on_lost(kkm.LostToken(), [&] { upload_stop.request_stop(); });
      korvane::CheckOfflineQueue(*kkm, false, upload_stop.get_token(), [&] {
        return gave_way = ++rows >= timing_.upload_turn_rows && now() >= turn_end &&
                          exclusive_use_.IsKKMWaitedFor(kkm);
      });
      kkm.Release(true);
    } catch (const std::exception& e) {
      WriteLog("[TKorvaneMain.doKKMCheckOfflineQueue] exception: [%d / %s] %s",
               {GetHelpContext(e), GetExceptionClassName(e), GetExceptionText(e)}, ltError);
      if (kkm.Held()) kkm.Release(true);
      return;
    }
    if (!gave_way) return;
    exclusive_use_.WaitForGivenWay(ofd_id, stop);
    ahead = true;
  }
}

}  // namespace korvane
