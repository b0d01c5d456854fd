// The background monitor's timing and the upload mode of a cycle.
//
// The monitor starts after a random delay, ticks every second, starts an upload cycle 60 s after
// the previous one ended (KORVANE_UPLOAD_PERIOD_S) and sweeps idle busy entries every 10 s; tests
// shorten all of it (the periods are measured on the service's clock, Now(), which tests move by
// hand).
//
// BackgroundMonitor runs it: the monitor thread, the upload cycle and the upload of one register,
// which takes the register through exclusive use. The service owns one and forwards its names to
// it; what it asks of the service goes through BackgroundMonitorCallbacks.
#pragma once

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stop_token>
#include <string_view>
#include <thread>

#include "cashregister/journal/cash_register.h"
#include "foundation/core/datetime.h"
#include "foundation/core/format.h"
#include "foundation/core/logger.h"
#include "service/config/settings.h"

namespace korvane {

class ExclusiveUse;

// Sets the C library's allocator up before any thread starts: at most `arenas` pools (0 keeps
// its own choice), and every pool's freed memory given back, not only the first pool's.
// malloc_trim, run by the monitor once the service is idle, trims the free end of the first pool
// and the free blocks inside every pool, but never the free end of the other pools; it even moves
// the small freed blocks it gathers there. Only a large free() in such a pool trims its end, and
// only above a limit that the C library raises with the largest block ever freed (up to 64 MB a
// pool). So small blocks are merged as they are freed, the limit stays fixed and low, and blocks
// up to 32 MB still come from the pools.
void SetUpAllocator(std::int64_t arenas);

struct TMonitorTiming {
  std::function<std::chrono::milliseconds()> start_delay;  // empty: RandomStartDelay
  std::chrono::milliseconds tick{1000};
  std::int64_t cycle_period_s = 60;  // after the end of the previous cycle
  std::int64_t sweep_period_s = 10;
  std::int64_t idle_limit_s = 20;  // a busy entry this old is dropped
  // Upload threads of one asynchronous cycle running at once; the rest wait for a free place.
  // The automatic mode goes asynchronous for up to 20 registers, each on a thread of its own.
  std::size_t max_upload_threads = 20;
  // An upload keeps its register for this many rows and this long (on upload_clock; empty:
  // the steady clock) before it gives way to a caller waiting for it: more rows than the one
  // caller served in between makes, so a register under steady load still comes back online,
  // and few enough for a till.
  std::size_t upload_turn_rows = 3;
  std::chrono::milliseconds upload_turn{250};
  std::function<std::chrono::steady_clock::time_point()> upload_clock;
  // Gives the allocator's free memory back to the system once the service has gone a tick
  // without taking a register.
  std::function<void()> give_back_memory = [] { ::malloc_trim(0); };

  // 110 + 100 * r10 + 10 * r100 ms, r10 in 0..9 and r100 in 0..99 (110 to 2000 ms).
  static std::chrono::milliseconds RandomStartDelay();
};

struct TUploadMode {
  bool async = false;
  std::string_view text;  // "Async", "Sync", "Async (Auto)", "Sync (Auto)"
};

// What the monitor asks of the service.
struct BackgroundMonitorCallbacks {
  std::function<void(const std::string& data, std::initializer_list<TFormatArg> params,
                     TLogType type)>
      log;
  // Register takes and answered requests so far: any change since the last tick is activity.
  std::function<std::uint64_t()> activity;
  // The upload method of the settings, read at every cycle.
  std::function<TOfflineQueueUploadMethod()> upload_method;
  // The logger the registers of a cycle write to.
  std::function<const TLogger&()> logger;
};

class BackgroundMonitor {
 public:
  // timing: read as the monitor goes, so a change (tests shorten it) counts from the next step.
  BackgroundMonitor(const TMonitorTiming& timing, ExclusiveUse& exclusive_use,
                    BackgroundMonitorCallbacks callbacks)
      : timing_(timing), exclusive_use_(exclusive_use), callbacks_(std::move(callbacks)) {}
  BackgroundMonitor(const BackgroundMonitor&) = delete;
  BackgroundMonitor& operator=(const BackgroundMonitor&) = delete;
  ~BackgroundMonitor() { Stop(); }

  // Writes its info line and starts the monitor thread (once).
  void Start();
  // Ends and joins the monitor with its cycle and upload threads; a second call does nothing.
  void Stop();
  // One upload cycle over every stored register; `stop` ends it before the next register/row.
  void CheckOfflineQueue(std::stop_token stop = {});
  // Uploads one register's offline queue while holding it; after its turn it gives the register
  // up between rows to a caller waiting for it (on any instance) and takes it back, ahead of the
  // others waiting, once that caller has it; failures are logged, never raised.
  void doKKMCheckOfflineQueue(std::uint32_t ofd_id, std::stop_token stop = {});
  static TUploadMode ChooseUploadMode(TOfflineQueueUploadMethod method, int offline,
                                      int invalid_token);

  std::atomic<TDateTime> FLastOfflineQueueUploadTime{TDateTime{}};
  std::atomic<bool> isOfflineQueueUploadActive{false};

 private:
  void WriteLog(const std::string& data, std::initializer_list<TFormatArg> params,
                TLogType type) const {
    if (callbacks_.log) callbacks_.log(data, params, type);
  }
  void WriteLog(const std::string& data, TLogType type) const { WriteLog(data, {}, type); }
  void BackgroundMonitorLoop(std::stop_token stop);
  void OfflineQueueJob(std::stop_token stop);

  const TMonitorTiming& timing_;
  ExclusiveUse& exclusive_use_;
  BackgroundMonitorCallbacks callbacks_;
  std::jthread FBackgroundMonitor;
  std::jthread cycle_thread_;  // started and joined by the monitor only
  std::atomic<bool> monitor_ended_{false};
};

}  // namespace korvane
