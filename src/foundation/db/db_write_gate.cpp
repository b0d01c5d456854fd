/*
 * Keeps one gate per file path and hands it from writer to writer. Of returns the live gate for a
 * path or makes one; the map holds only weak pointers, so a gate lasts while some caller holds it.
 * Enter passes at once when the thread already owns the gate or when the gate is free and nobody
 * waits; otherwise it queues a waiter on its own stack and sleeps until Leave passes ownership to
 * it through HandOver, which takes the waiter chosen by Next. The thread-local counter set by
 * TDBWritePriority decides which kind of waiter Next picks.
 */
#include "foundation/db/db_write_gate.h"

#include <algorithm>
#include <map>

namespace korvane {

namespace {

// A count, not a flag, so nested TDBWritePriority objects keep the mark until the outermost one
// ends.
thread_local int t_priority = 0;

}  // namespace

TDBWritePriority::TDBWritePriority() noexcept {
  ++t_priority;
}

TDBWritePriority::~TDBWritePriority() {
  --t_priority;
}

bool TDBWritePriority::Active() noexcept {
  return t_priority > 0;
}

std::shared_ptr<TDBWriteGate> TDBWriteGate::Of(const std::string& path) {
  static Mutex mutex;
  static std::map<std::string, std::weak_ptr<TDBWriteGate>> gates GUARDED_BY(mutex);
  MutexLock lock(mutex);
  // A new path gets an empty slot here; a slot whose gate has expired gets a fresh gate.
  std::weak_ptr<TDBWriteGate>& slot = gates[path];
  std::shared_ptr<TDBWriteGate> gate = slot.lock();
  if (!gate) {
    gate = std::make_shared<TDBWriteGate>();
    slot = gate;
  }
  return gate;
}

bool TDBWriteGate::Enter(std::chrono::milliseconds limit) {
  const std::thread::id self = std::this_thread::get_id();
  MutexLock lock(mutex_);
  // Each Enter that returns true needs its own Leave before the gate is free.
  if (depth_ > 0 && owner_ == self) {
    ++depth_;
    return true;
  }
  const bool priority = TDBWritePriority::Active();
  if (depth_ == 0 && waiters_.empty()) {
    owner_ = self;
    depth_ = 1;
    last_was_priority_ = priority;
    return true;
  }
  // The queue keeps only this stack waiter's address, and it is removed either by HandOver or
  // below, before the frame ends.
  TWaiter waiter;
  waiter.thread = self;
  waiter.priority = priority;
  waiters_.push_back(&waiter);
  if (priority) ++priority_waiting_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!waiter.granted) {
    const bool timed_out =
        waiter.woken.wait_until(lock.Native(), deadline) == std::cv_status::timeout;
    ++wake_ups_;
    // The loop absorbs spurious wakeups, and granted wins over the timeout, so a hand-over that
    // lands at the deadline still counts as entry.
    if (timed_out && !waiter.granted) break;
  }
  if (waiter.granted) return true;  // the owner is this thread already
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
  if (priority) --priority_waiting_;
  return false;
}

TDBWriteGate::TWaiter* TDBWriteGate::Next() const {
  if (waiters_.empty()) return nullptr;
  // With three waiters, one of them marked, and the last turn marked: others is 2, priority_turn
  // is false, and the oldest unmarked waiter goes next.
  const std::size_t others = waiters_.size() - priority_waiting_;
  // A prioritised writer goes ahead of the others, but not twice in a row while others wait:
  // many uploads at once must not hold every document back.
  const bool priority_turn = priority_waiting_ > 0 && !(last_was_priority_ && others > 0);
  for (TWaiter* w : waiters_)
    if (w->priority == priority_turn) return w;
  return waiters_.front();
}

void TDBWriteGate::HandOver() {
  TWaiter* next = Next();
  if (!next) return;
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), next));
  if (next->priority) --priority_waiting_;
  // Owner and depth are set before the wake, so a thread calling Enter in between sees a taken
  // gate, not a free one.
  owner_ = next->thread;
  depth_ = 1;
  last_was_priority_ = next->priority;
  next->granted = true;
  next->woken.notify_one();
}

void TDBWriteGate::Leave() {
  MutexLock lock(mutex_);
  // A Leave on a free gate changes nothing; only the outermost Leave frees the gate and passes it
  // on.
  if (depth_ == 0 || --depth_ > 0) return;
  owner_ = {};
  HandOver();
}

std::size_t TDBWriteGate::Waiting() const {
  MutexLock lock(mutex_);
  return waiters_.size();
}

std::size_t TDBWriteGate::WakeUps() const {
  MutexLock lock(mutex_);
  return wake_ups_;
}

}  // namespace korvane
