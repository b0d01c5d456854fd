// The background monitor's timing and the upload mode of a cycle.
//
// The monitor starts after a random delay, ticks every second, starts an upload cycle 60 s after
// the previous one ended (KORVANE_UPLOAD_PERIOD_S) and sweeps idle busy entries every 10 s; tests
// shorten all of it (the periods are measured on the service's clock, Now(), which tests move by
// hand).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace korvane {

struct TMonitorTiming {
  std::function<std::chrono::milliseconds()> start_delay;  // empty: RandomStartDelay
  std::chrono::milliseconds tick{1000};
  std::int64_t cycle_period_s = 60;  // after the end of the previous cycle
  std::int64_t sweep_period_s = 10;
  std::int64_t idle_limit_s = 20;  // a busy entry this old is dropped
  // Upload threads of one asynchronous cycle running at once; the rest wait for a free place.
  // The automatic mode goes asynchronous for up to 20 registers, each on a thread of its own.
  std::size_t max_upload_threads = 20;
  // Gives the allocator's free memory back to the system once the service has gone a tick
  // without taking a register; empty: malloc_trim.
  std::function<void()> give_back_memory;

  // 110 + 100 * r10 + 10 * r100 ms, r10 in 0..9 and r100 in 0..99 (110 to 2000 ms).
  static std::chrono::milliseconds RandomStartDelay();
};

struct TUploadMode {
  bool async = false;
  std::string_view text;  // "Async", "Sync", "Async (Auto)", "Sync (Auto)"
};

}  // namespace korvane
