#include "foundation/main_thread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace korvane {

namespace {

struct TWorkItem {
  const std::function<void()>* procedure;
  std::exception_ptr error;
  std::atomic<bool> done{false};
};

struct TQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<TWorkItem>> items;
  bool woken = false;
};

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
  }
  q.wake.notify_one();
  item->done.wait(false, std::memory_order_acquire);
  if (item->error) std::rethrow_exception(item->error);
}

std::size_t RunMainThreadQueue(std::chrono::milliseconds timeout) {
  auto& q = Queue();
  std::deque<std::shared_ptr<TWorkItem>> batch;
  {
    std::unique_lock lock(q.mutex);
    if (q.items.empty() && !q.woken)
      q.wake.wait_for(lock, timeout, [&] { return !q.items.empty() || q.woken; });
    q.woken = false;
    batch.swap(q.items);
  }
  for (auto& item : batch) {
    try {
      (*item->procedure)();
    } catch (...) {
      item->error = std::current_exception();
    }
    item->done.store(true, std::memory_order_release);
    item->done.notify_one();
  }
  return batch.size();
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
  RunMainThreadQueue(std::chrono::milliseconds(0));
}

}  // namespace korvane
