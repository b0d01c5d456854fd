// Compiled by the thread_safety_check test with clang's -Wthread-safety as errors: with
// KORVANE_CASE 0 this file must compile, with each other case it must fail. A mark that stopped
// working (an empty macro under clang, a lock without its attributes) would let the
// KORVANE_THREAD_SAFETY build pass while it checks nothing.
#include <condition_variable>
#include <vector>

#include "foundation/core/main_thread.h"
#include "foundation/core/thread_annotations.h"

namespace korvane {

class TCounter {
 public:
  void Add() {
    MutexLock lock(mutex_);
    ++value_;
    Wake();
  }
  void WaitPositive() {
    MutexLock lock(mutex_);
    changed_.wait(lock.Native(), [this]() REQUIRES(mutex_) { return value_ > 0; });
  }
  void AddAroundSlowStep() {
    MutexLock lock(mutex_);
    ++value_;
    lock.Unlock();
    SlowStep();
    lock.Lock();
    ++value_;
  }
#if KORVANE_CASE == 1  // a write without the lock
  void Wrong() {
    ++value_;
  }
#elif KORVANE_CASE == 2  // a call without the lock the callee requires
  void Wrong() {
    Wake();
  }
#elif KORVANE_CASE == 3  // a read after the lock was let go
  int Wrong() {
    MutexLock lock(mutex_);
    lock.Unlock();
    return value_;
  }
#elif KORVANE_CASE == 4  // a condition variable's predicate not marked as run under the lock
  void Wrong() {
    MutexLock lock(mutex_);
    changed_.wait(lock.Native(), [this] { return value_ > 0; });
  }
#endif

 private:
  void Wake() REQUIRES(mutex_) {
    changed_.notify_all();
  }
  static void SlowStep() {}

  Mutex mutex_;
  std::condition_variable changed_;
  int value_ GUARDED_BY(mutex_) = 0;
};

class TMainThreadList {
 public:
  void Step() {
    AssertMainThread();
    Append(1);
  }
#if KORVANE_CASE == 5  // main-thread state touched outside a main-thread step
  void Wrong() {
    list_.clear();
  }
#elif KORVANE_CASE == 6  // a main-thread step called from outside one
  void Wrong() {
    Append(2);
  }
#endif

 private:
  void Append(int value) REQUIRES(kMainThread) {
    list_.push_back(value);
  }

  std::vector<int> list_ GUARDED_BY(kMainThread);
};

}  // namespace korvane
