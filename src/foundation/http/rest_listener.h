// The listener: one listening socket, a few I/O threads that accept connections and read their
// requests asynchronously, and a pool of request threads that run complete requests. A
// connection holds no thread while its request is still arriving, so silent and slow peers cost
// a descriptor each, not a thread. Request threads start on demand up to a cap and end after an
// idle spell; beyond the cap complete requests wait their turn.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/thread_annotations.h"
#include "foundation/http/rest_server.h"

namespace korvane {

// The bytes all requests in flight may hold together: their bodies, and their headers beyond a
// small part of each.
class TBodyBudget {
 public:
  explicit TBodyBudget(std::uint64_t budget) : budget_(budget) {}
  // Takes want bytes when they fit; false, taking nothing, when they do not.
  bool Take(std::uint64_t want) noexcept;
  void Give(std::uint64_t bytes) noexcept;
  // Whether want bytes would fit now; nothing is taken.
  bool Fits(std::uint64_t want) const noexcept;

 private:
  const std::uint64_t budget_;
  std::atomic<std::uint64_t> used_{0};
};

class TRestListener {
 public:
  TRestListener(TBaseRestServer& server, const TRestServerLimits& limits);
  ~TRestListener();

  void Activate(const std::string& ip, std::uint16_t port);
  void Deactivate();
  std::uint16_t Port() const { return port_; }

 private:
  struct TIo;
  class TConnection;
  friend class TConnection;

  void Accept();
  // Hands a job to the request threads, starting one when none is free and the cap allows.
  void Run(std::function<void()> job);
  void SpawnLocked() REQUIRES(mutex_);
  void WorkerLoop(std::uint64_t key);
  void JoinExited();
  // Waits for the predicate, draining the main-thread queue meanwhile on the main thread.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::steady_clock::time_point deadline);
  void Changed();
  bool Stopping();
  void LowerPriority() const;
  // The server's "HTTP Exception" line; one the log writer itself cannot take is dropped.
  void LogFailure(std::string_view class_name, std::string_view message) noexcept;

  TBaseRestServer& server_;
  const TRestServerLimits limits_;
  TBodyBudget body_budget_;
  std::unique_ptr<TIo> io_;
  std::uint16_t port_ = 0;
  // Connection threads (I/O and request threads) run this much below the thread that started
  // the listener.
  static constexpr int kConnectionThreadNiceness = 3;
  static constexpr int kNoNice = 100;
  int connection_nice_ = kNoNice;

  Mutex stop_mutex_;
  // Also guards the connections of io_ and whether each has begun its request (not marked: they
  // are fields of other objects, which the analysis cannot tie to this mutex).
  Mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable work_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  std::vector<std::pair<std::uint64_t, std::thread>> workers_ GUARDED_BY(mutex_);
  // Request threads that ended on their own, to be joined.
  std::vector<std::thread> exited_ GUARDED_BY(mutex_);
  std::uint64_t next_worker_ GUARDED_BY(mutex_) = 0;
  int idle_workers_ GUARDED_BY(mutex_) = 0;
  int running_jobs_ GUARDED_BY(mutex_) = 0;
  // No new connections; the pool serves what is left.
  bool stopping_ GUARDED_BY(mutex_) = false;
  // The request threads end once their jobs are done.
  bool pool_stopping_ GUARDED_BY(mutex_) = false;
  bool active_listener_ GUARDED_BY(mutex_) = false;
};

}  // namespace korvane
