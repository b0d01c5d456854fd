#include "foundation/main_thread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane {

namespace {

struct TWorkItem {
  const std::function<void()>* procedure = nullptr;
  std::function<void()> posted;  // work handed over without waiting for it
  std::exception_ptr error;
  std::atomic<bool> done{false};
};

struct TQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable room;  // posters held by a full backlog wait here
  int held = 0;                  // how many of them
  std::deque<std::shared_ptr<TWorkItem>> items;
  bool woken = false;
  bool idle = false;     // the main thread sleeps on an empty queue: a post must wake it
  bool awaited = false;  // a caller waits for queued work: no pause before the batch
  std::vector<std::function<void()>> batch_hooks;
};

thread_local bool t_in_batch = false;

constexpr std::chrono::milliseconds kPostedWorkPause{1};

TQueue& Queue() {
  static TQueue q;
  return q;
}

std::atomic<std::thread::id> g_main_thread{std::this_thread::get_id()};

}  // namespace

bool IsMainThread() noexcept {
  return std::this_thread::get_id() == g_main_thread.load();
}
void SetMainThread() noexcept {
  g_main_thread.store(std::this_thread::get_id());
}

void SyncInMainThread(const std::function<void()>& procedure) {
  if (IsMainThread()) {
    procedure();
    return;
  }
  // Shared with the queue: the main thread may still be notifying when the caller returns.
  auto item = std::make_shared<TWorkItem>();
  item->procedure = &procedure;
  auto& q = Queue();
  {
    std::lock_guard lock(q.mutex);
    q.items.push_back(item);
    q.awaited = true;
  }
  q.wake.notify_one();
  // A line is written in microseconds: look a little before sleeping, since a sleep and a
  // wake-up cost more than the work itself.
  for (int spin = 0; spin < 2000 && !item->done.load(std::memory_order_acquire); ++spin)
    if (spin > 100) std::this_thread::yield();
  item->done.wait(false, std::memory_order_acquire);
  if (item->error) std::rethrow_exception(item->error);
}

void PostToMainThread(std::function<void()> procedure) {
  if (IsMainThread()) {
    procedure();
    return;
  }
  auto& q = Queue();
  auto item = std::make_shared<TWorkItem>();
  item->posted = std::move(procedure);
  bool wake;
  {
    std::unique_lock lock(q.mutex);
    if (q.items.size() >= kMaxPostedBacklog) {
      // A main thread that falls behind makes writers wait instead of letting the backlog grow,
      // but only until it takes the queue: not for the whole batch, and asleep, since spinning
      // writers would take the processor from the one thread they wait for.
      q.awaited = true;
      ++q.held;
      q.wake.notify_one();
      q.room.wait(lock, [&] { return q.items.size() < kMaxPostedBacklog; });
      --q.held;
    }
    q.items.push_back(std::move(item));
    wake = q.idle;
  }
  // An awake main thread takes this item with its next batch; only a sleeping one is woken.
  if (wake) q.wake.notify_one();
}

std::size_t RunMainThreadQueue(std::chrono::milliseconds timeout) {
  auto& q = Queue();
  std::deque<std::shared_ptr<TWorkItem>> batch;
  bool held;
  {
    std::unique_lock lock(q.mutex);
    if (q.items.empty() && !q.woken) {
      q.idle = true;
      q.wake.wait_for(lock, timeout, [&] { return !q.items.empty() || q.woken; });
      q.idle = false;
    }
    // Nobody waits for posted work (log lines): let more of it gather for a moment, so that
    // under load the main thread wakes once per batch rather than once per line. Work that a
    // caller waits for ends the pause at once.
    if (!q.items.empty() && !q.awaited && !q.woken && timeout.count() > 0)
      q.wake.wait_for(lock, std::min(timeout, kPostedWorkPause),
                      [&] { return q.awaited || q.woken; });
    q.woken = false;
    q.awaited = false;
    batch.swap(q.items);
    held = q.held != 0;
  }
  if (held) q.room.notify_all();
  if (batch.empty()) return 0;
  t_in_batch = true;
  for (auto& item : batch) {
    try {
      if (item->procedure)
        (*item->procedure)();
      else
        item->posted();
    } catch (...) {
      item->error = std::current_exception();  // nobody waits for a posted item's outcome
    }
  }
  t_in_batch = false;
  for (auto& hook : q.batch_hooks) hook();
  for (auto& item : batch) {
    if (!item->procedure) continue;
    item->done.store(true, std::memory_order_release);
    item->done.notify_one();
  }
  return batch.size();
}

void AddMainThreadBatchHook(std::function<void()> hook) {
  auto& q = Queue();
  std::lock_guard lock(q.mutex);
  q.batch_hooks.push_back(std::move(hook));
}

bool InMainThreadBatch() noexcept {
  return t_in_batch;
}

void WakeMainThread() noexcept {
  auto& q = Queue();
  {
    std::lock_guard lock(q.mutex);
    q.woken = true;
  }
  q.wake.notify_one();
}

void RunMainThreadUntil(const std::function<bool()>& done, std::chrono::milliseconds tick) {
  while (!done()) RunMainThreadQueue(tick);
  DrainMainThreadQueue();
}

void DrainMainThreadQueue() {
  while (RunMainThreadQueue(std::chrono::milliseconds(0)) != 0) {
  }
}

}  // namespace korvane
