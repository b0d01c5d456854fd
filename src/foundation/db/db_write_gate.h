// One writer at a time per SQLite file within this process, with an order among the waiters.
//
// SQLite lets one session of a file write at a time and makes the others poll with growing
// pauses, so under many writers whoever comes last tends to come first, and one thread that
// needs the lock again and again (the offline-queue upload, one commit per uploaded row) gets
// about the share of any one of dozens of document writers: its register's queue grows faster
// than it empties while the shop sells. Here the writers of the process wait in the gate instead
// and a thread marked with TDBWritePriority goes ahead of those waiting without the mark (though
// never twice in a row while they wait).
//
// The gate is handed over: the writer leaving it wakes the one waiter whose turn is next (the
// oldest of its kind) and makes it the owner, so that a release wakes one thread, not every
// waiter to find all but one of them must wait again.
//
// A thread already in the gate passes again (a second session of the same thread). A waiter
// gives up after its limit and writes without the gate, as before, leaving the last word to
// SQLite's busy timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "foundation/core/thread_annotations.h"

namespace korvane {

// While one lives on a thread, that thread's writes go ahead of the unmarked waiters.
class TDBWritePriority {
 public:
  TDBWritePriority() noexcept;
  ~TDBWritePriority();
  TDBWritePriority(const TDBWritePriority&) = delete;
  TDBWritePriority& operator=(const TDBWritePriority&) = delete;
  static bool Active() noexcept;
};

class TDBWriteGate {
 public:
  // The gate of a file (one per path and process).
  static std::shared_ptr<TDBWriteGate> Of(const std::string& path);

  // True when the calling thread is in the gate now (to be left with Leave); false after the
  // limit passed without a turn.
  bool Enter(std::chrono::milliseconds limit);
  void Leave();
  // Threads waiting for their turn now (tests).
  std::size_t Waiting() const;

 // Times a waiting thread was woken (tests: one per release that has a waiter).
  std::size_t WakeUps() const;

 private:
  // Its fields are under the gate's mutex_.
  struct TWaiter {
    std::thread::id thread;
    bool priority = false;
    bool granted = false;  // the gate was handed to it
    std::condition_variable woken;
  };
  // The waiter whose turn is next, or null.
  TWaiter* Next() const REQUIRES(mutex_);
  void HandOver() REQUIRES(mutex_);  // with the gate free

  mutable Mutex mutex_;
  std::deque<TWaiter*> waiters_ GUARDED_BY(mutex_);  // in the order they came
  std::thread::id owner_ GUARDED_BY(mutex_);
  std::size_t depth_ GUARDED_BY(mutex_) = 0;
  std::size_t priority_waiting_ GUARDED_BY(mutex_) = 0;
  std::size_t wake_ups_ GUARDED_BY(mutex_) = 0;
  // The latest turn went to a prioritised writer.
  bool last_was_priority_ GUARDED_BY(mutex_) = false;
};

}  // namespace korvane
