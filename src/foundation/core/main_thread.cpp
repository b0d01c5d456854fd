#include "foundation/core/main_thread.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/core/thread_annotations.h"

namespace korvane {

namespace {

// A caller's wait for its step: it sleeps on a futex of its own, and the main thread calls into
// the kernel only for a caller that went to sleep. (The library's atomic wait yields the processor
// a dozen times before it sleeps, which on a busy machine only adds system calls.)
class TDone {
 public:
  void Wait() noexcept {
    for (int spin = 0; spin < 100; ++spin) {
      if (state_.load(std::memory_order_acquire) == kDone) return;
      __builtin_ia32_pause();
    }
    int expected = kRunning;
    if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire))
      expected = kSleeping;
    while (expected != kDone) {
      ::syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
      expected = state_.load(std::memory_order_acquire);
    }
  }
  void Set() noexcept {
    if (state_.exchange(kDone, std::memory_order_release) == kSleeping)
      ::syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

 private:
  static constexpr int kRunning = 0, kSleeping = 1, kDone = 2;
  std::atomic<int> state_{kRunning};
};

struct TWorkItem {
  const std::function<void()>* procedure = nullptr;
  std::exception_ptr error;
  TDone done;
};

struct TNode {
  TNode* next = nullptr;
  std::function<void()> posted;       // work handed over without waiting for it
  std::shared_ptr<TWorkItem> waited;  // or work a caller waits for
};

// Writers push onto a lock-free stack, so that many threads logging at once never queue up on a
// lock (nor sleep behind a holder that lost its processor); the main thread takes the whole
// stack at once and runs it oldest first. The mutex serves only the sleeps and wake-ups.
struct TQueue {
  std::atomic<TNode*> head{nullptr};
  std::atomic<std::size_t> queued{0};
  std::atomic<bool> idle{false};  // the main thread sleeps on an empty queue: a post must wake it
  Mutex mutex;
  std::condition_variable wake;
  std::condition_variable room;    // posters held by a full backlog wait here
  int held GUARDED_BY(mutex) = 0;  // how many of them
  bool woken GUARDED_BY(mutex) = false;
  // A caller waits for queued work: no pause before the batch.
  bool awaited GUARDED_BY(mutex) = false;
  // Added under the mutex before threads start, read by the main thread after each batch.
  std::vector<std::function<void()>> batch_hooks;
};

thread_local bool t_in_batch = false;

constexpr std::chrono::milliseconds kPostedWorkPause{1};

TQueue& Queue() {
  static TQueue q;
  return q;
}

std::atomic<std::thread::id> g_main_thread{std::this_thread::get_id()};

void Push(TQueue& q, TNode* node) {
  node->next = q.head.load(std::memory_order_relaxed);
  while (!q.head.compare_exchange_weak(node->next, node, std::memory_order_seq_cst,
                                       std::memory_order_relaxed)) {
  }
  q.queued.fetch_add(1, std::memory_order_relaxed);
}

// The main thread checks for work after saying it sleeps, a writer checks for a sleeper after
// pushing: one of the two sees the other. Only the first writer to see it wakes it, the rest
// do not crowd onto the mutex it is about to take.
void WakeIfIdle(TQueue& q) {
  if (!q.idle.exchange(false, std::memory_order_seq_cst)) return;
  { MutexLock lock(q.mutex); }  // the sleeper is inside its wait or has not checked yet
  q.wake.notify_one();
}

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
  auto node = std::make_unique<TNode>();
  node->waited = item;
  Push(q, node.release());
  {
    MutexLock lock(q.mutex);
    q.awaited = true;
  }
  q.wake.notify_one();
  item->done.Wait();
  if (item->error) std::rethrow_exception(item->error);
}

void PostToMainThread(std::function<void()> procedure) {
  if (IsMainThread()) {
    procedure();
    return;
  }
  auto& q = Queue();
  auto node = std::make_unique<TNode>();
  node->posted = std::move(procedure);
  if (q.queued.load(std::memory_order_relaxed) >= kMaxPostedBacklog) {
    // A main thread that falls behind makes writers wait instead of letting the backlog grow,
    // but only until it takes the queue: not for the whole batch, and asleep, since spinning
    // writers would take the processor from the one thread they wait for.
    MutexLock lock(q.mutex);
    q.awaited = true;
    ++q.held;
    q.wake.notify_one();
    q.room.wait(lock.Native(), [&] { return q.queued.load() < kMaxPostedBacklog; });
    --q.held;
  }
  Push(q, node.release());
  WakeIfIdle(q);
}

std::size_t RunMainThreadQueue(std::chrono::milliseconds timeout) {
  auto& q = Queue();
  const auto has_work = [&] { return q.head.load(std::memory_order_seq_cst) != nullptr; };
  {
    MutexLock lock(q.mutex);
    if (!has_work() && !q.woken) {
      q.idle.store(true, std::memory_order_seq_cst);
      q.wake.wait_for(lock.Native(), timeout,
                      [&]() REQUIRES(q.mutex) { return has_work() || q.woken; });
      q.idle.store(false, std::memory_order_relaxed);
    }
    // Nobody waits for posted work (log lines): let more of it gather for a moment, so that
    // under load the main thread wakes once per batch rather than once per line. Work that a
    // caller waits for ends the pause at once.
    if (has_work() && !q.awaited && !q.woken && timeout.count() > 0)
      q.wake.wait_for(lock.Native(), std::min(timeout, kPostedWorkPause),
                      [&]() REQUIRES(q.mutex) { return q.awaited || q.woken; });
    q.woken = false;
    q.awaited = false;
  }
  // Taken newest first: turned around into the order of posting.
  TNode* batch = nullptr;
  std::size_t count = 0;
  for (TNode* n = q.head.exchange(nullptr, std::memory_order_acquire); n;) {
    TNode* next = n->next;
    n->next = batch;
    batch = n;
    n = next;
    ++count;
  }
  struct TFree {
    TNode* list;
    ~TFree() {
      while (list) delete std::exchange(list, list->next);
    }
  } free_batch{batch};
  q.queued.fetch_sub(count, std::memory_order_seq_cst);
  bool held;
  {
    MutexLock lock(q.mutex);
    held = q.held != 0;
  }
  if (held) q.room.notify_all();
  if (count == 0) return 0;
  t_in_batch = true;
  for (TNode* n = batch; n; n = n->next) {
    try {
      if (n->waited)
        (*n->waited->procedure)();
      else
        n->posted();
    } catch (...) {
      // Nobody waits for a posted item's outcome.
      if (n->waited) n->waited->error = std::current_exception();
    }
  }
  t_in_batch = false;
  for (auto& hook : q.batch_hooks) hook();
  for (TNode* n = batch; n; n = n->next) {
    if (!n->waited) continue;
    n->waited->done.Set();
  }
  return count;
}

void AddMainThreadBatchHook(std::function<void()> hook) {
  auto& q = Queue();
  MutexLock lock(q.mutex);
  q.batch_hooks.push_back(std::move(hook));
}

bool InMainThreadBatch() noexcept {
  return t_in_batch;
}

void WakeMainThread() noexcept {
  auto& q = Queue();
  {
    MutexLock lock(q.mutex);
    q.woken = true;
  }
  q.wake.notify_one();
}

void RunMainThreadUntil(const std::function<bool()>& done, std::chrono::milliseconds tick) {
  while (!done()) RunMainThreadQueue(tick);
  DrainMainThreadQueue();
}

void ServeMainThreadUntilEnded(const std::atomic<bool>& ended) {
  while (!ended) {
    if (IsMainThread())
      RunMainThreadQueue(std::chrono::milliseconds(1));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void DrainMainThreadQueue() {
  while (RunMainThreadQueue(std::chrono::milliseconds(0)) != 0) {
  }
}

}  // namespace korvane
