// A TCP server on 127.0.0.1 at a free port below the range of outgoing connections (or a chosen
// one) that serves each connection on a
// thread of its own with blocking calls; finished connection threads are joined as new
// connections come. Stop (or destruction) wakes every blocked call and joins the threads.
// SetRefusing(true) closes the listening socket, so connections are refused as by a host whose
// server is down, until SetRefusing(false) listens on the same port again.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::fakes {

class TLoopbackServer {
 public:
  using tcp = boost::asio::ip::tcp;

  explicit TLoopbackServer(std::uint16_t port = 0);
  virtual ~TLoopbackServer();
  TLoopbackServer(const TLoopbackServer&) = delete;
  TLoopbackServer& operator=(const TLoopbackServer&) = delete;

  std::uint16_t Port() const noexcept { return port_; }
  std::size_t Connections() const noexcept { return connections_; }
  // Idempotent. Derived classes call it first in their destructors, so no connection thread
  // runs into a half-destroyed object.
  void Stop();
  void SetRefusing(bool refuse);
  bool Refusing() const noexcept { return refusing_; }

 protected:
  // Starts accepting; called by the derived constructor once it is ready to serve.
  void Start();
  virtual void Serve(tcp::socket& socket) = 0;
  bool Stopping() const noexcept { return stopping_; }
  // Sleeps up to `d`; false when the server is stopping.
  bool Pause(std::chrono::milliseconds d);
  // Waits until the server stops.
  void WaitForStop();
  boost::asio::io_context& Io() { return io_; }

 private:
  struct TConnection {
    std::shared_ptr<tcp::socket> socket;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  void AcceptLoop();
  bool Listen(boost::system::error_code& ec);
  void WakeAccept();
  void JoinFinished();

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<std::size_t> connections_{0};
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::vector<TConnection> connections_list_;
  std::thread accept_thread_;
  std::mutex control_mutex_;  // Stop and SetRefusing, one at a time
  bool started_ = false;
  bool stopped_ = false;
};

// Reads exactly n bytes; false when the peer closed or the link broke first.
bool ReadAll(boost::asio::ip::tcp::socket& s, void* data, std::size_t n);
bool WriteAll(boost::asio::ip::tcp::socket& s, const void* data, std::size_t n);

// A port on 127.0.0.1 where nothing listens (bound and released): connecting is refused.
std::uint16_t ClosedLoopbackPort();

}  // namespace korvane::fakes
