// The listener: one listening socket and a pool of connection threads, each serving one
// connection at a time from the first byte to the close. The pool grows with demand up to a cap;
// beyond it connections wait in the listen queue.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rest_server.h"

namespace korvane {

class TSocketStream;

// The bytes all request bodies in flight may hold together.
class TBodyBudget {
 public:
  explicit TBodyBudget(std::uint64_t budget) : budget_(budget) {}
  // Takes want bytes when they fit, else (partial) what is left, else nothing; returns the
  // bytes taken.
  std::uint64_t Take(std::uint64_t want, bool partial) noexcept;
  void Give(std::uint64_t bytes) noexcept;

 private:
  const std::uint64_t budget_;
  std::atomic<std::uint64_t> used_{0};
};

class TRestListener {
 public:
  TRestListener(TBaseRestServer& server, const TRestServerLimits& limits)
      : server_(server), limits_(limits), body_budget_(limits.body_budget_bytes) {}
  ~TRestListener() { Deactivate(); }

  void Activate(const std::string& ip, std::uint16_t port);
  void Deactivate();
  std::uint16_t Port() const { return port_; }

 private:
  void SpawnLocked();
  void WorkerLoop();
  void Serve(int fd, const sockaddr_in& peer);
  void Send(TSocketStream& stream, const TRestResponse& response, bool head);
  // After a refusal the peer may still be sending: stop writing, take what is in flight for a
  // moment and close, so the answer is not lost to a reset.
  void LingeringClose(int fd);
  void Refuse(TSocketStream& stream, int fd, TRestRequest* request);
  // Waits for the predicate, draining the main-thread queue meanwhile on the main thread.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::steady_clock::time_point deadline);

  TBaseRestServer& server_;
  const TRestServerLimits limits_;
  TBodyBudget body_budget_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  // Connection threads run this much below the thread that started the listener.
  static constexpr int kConnectionThreadNiceness = 3;
  static constexpr int kNoNice = 100;
  int connection_nice_ = kNoNice;

  std::mutex stop_mutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
  std::vector<int> connections_;  // being served; cut when Stop's grace runs out
  int idle_ = 0;                  // threads waiting in accept
  int active_ = 0;                // threads serving a connection
  int alive_ = 0;
  bool stopping_ = false;
  bool active_listener_ = false;
};

}  // namespace korvane
