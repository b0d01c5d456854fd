// The main-thread work queue: other threads hand work to the main thread and wait for it.
// This is how the logger and other shared state are kept to one writer at a time.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <functional>

#include "foundation/core/thread_annotations.h"

namespace korvane {

bool IsMainThread() noexcept;
// Names the thread that drains the queue (the process's first thread unless a test says
// otherwise).
void SetMainThread() noexcept;
// True while the calling thread runs a batch of handed-over work (not for work run directly).
bool InMainThreadBatch() noexcept;

// The main thread as the analysis sees it: state marked GUARDED_BY(kMainThread) is touched only
// in main-thread steps, and a step says it is one with AssertMainThread().
class CAPABILITY("role") TMainThreadRole {};
inline constexpr TMainThreadRole kMainThread{};

// A main-thread step runs on the thread that serves the queue: the one SetMainThread named (a
// step run at once there) or the one running the batch it was handed to. Checked in debug builds
// only, so release builds pay nothing for it.
inline void AssertMainThread() noexcept ASSERT_CAPABILITY(kMainThread) {
  assert(IsMainThread() || InMainThreadBatch());
}

// Runs the procedure on the main thread and returns when it has run; on the main thread it runs
// at once. An exception raised by the procedure is raised again in the caller.
void SyncInMainThread(const std::function<void()>& procedure);

// Hands the procedure to the main thread without waiting for it (it runs in FIFO order with the
// rest of the queue; on the main thread it runs at once). When the main thread has fallen
// kMaxPostedBacklog items behind, the caller waits until it takes the queue. Failures of posted
// work are dropped: post only work that handles its own.
inline constexpr std::size_t kMaxPostedBacklog = 8192;
void PostToMainThread(std::function<void()> procedure);

// Main-loop side. Waits up to `timeout` for queued work, then runs everything queued at that
// moment, one item at a time in FIFO order. Returns the number of items run.
std::size_t RunMainThreadQueue(std::chrono::milliseconds timeout);
// Ends a wait in RunMainThreadQueue early (for a stop request).
void WakeMainThread() noexcept;

// A procedure run after each batch of queued work and before its callers resume (the logger
// writes a batch's lines to their files in one go there). Register before threads start.
void AddMainThreadBatchHook(std::function<void()> hook);

// Runs queued work until the queue is empty (at the end of the process, so no line is lost).
void DrainMainThreadQueue();

// Drains the queue until the predicate holds (checked after every batch). For tests and tools
// that start worker threads which log.
void RunMainThreadUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds tick = std::chrono::milliseconds(5));

// Waits until a worker thread being stopped has set `ended` as its last step (join it after). The
// worker may be waiting for a main-thread step, so on the main thread the queue is served
// meanwhile; any other thread only waits.
void ServeMainThreadUntilEnded(const std::atomic<bool>& ended);

}  // namespace korvane
