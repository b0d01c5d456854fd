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
// A thread already in the gate passes again (a second session of the same thread). A waiter
// gives up after its limit and writes without the gate, as before, leaving the last word to
// SQLite's busy timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::thread::id owner_;
  std::size_t depth_ = 0;
  std::size_t waiting_ = 0, priority_waiting_ = 0;
  bool last_was_priority_ = false;  // the latest turn went to a prioritised writer
};

}  // namespace korvane
