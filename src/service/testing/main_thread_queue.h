// Test support for code that hands steps to the main thread: a clock tests move by hand from any
// thread, and the test's thread serving the main-thread queue while workers run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>

#include "foundation/core/datetime.h"
#include "foundation/core/main_thread.h"

namespace korvane::service_test {

// A clock moved by hand, safe to read from any thread.
class TSharedClock : public IClock {
 public:
  explicit TSharedClock(TDateTime start) : ms_(start.ms) {}
  TDateTime Now() const override { return TDateTime{ms_.load()}; }
  void Advance(std::int64_t ms) { ms_ += ms; }
  void Set(TDateTime t) { ms_ = t.ms; }

 private:
  std::atomic<std::int64_t> ms_;
};

// Runs f on a worker thread while this (main) thread serves the main-thread queue.
template <class F>
auto OnWorker(F f) {
  auto task = std::async(std::launch::async, std::move(f));
  RunMainThreadUntil(
      [&] { return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      std::chrono::milliseconds(1));
  return task.get();
}

// Serves the main-thread queue for a while (lets worker threads reach their wait).
inline void Pump(std::chrono::milliseconds how_long) {
  const auto until = std::chrono::steady_clock::now() + how_long;
  RunMainThreadUntil([&] { return std::chrono::steady_clock::now() >= until; },
                     std::chrono::milliseconds(1));
}

}  // namespace korvane::service_test
