#include "loopback_server.h"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace korvane::fakes {

namespace asio = boost::asio;

TLoopbackServer::TLoopbackServer() : acceptor_(io_) {
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
}

TLoopbackServer::~TLoopbackServer() {
  Stop();
}

void TLoopbackServer::Start() {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void TLoopbackServer::AcceptLoop() {
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*socket, ec);
    if (stopping_) return;
    if (ec) continue;
    ++connections_;
    std::lock_guard lock(mutex_);
    sockets_.push_back(socket);
    threads_.emplace_back([this, socket] {
      try {
        Serve(*socket);
      } catch (...) {
        // A fake peer's failure only ends its connection.
      }
      boost::system::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
    });
  }
}

void TLoopbackServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (accept_thread_.joinable()) {
    // Wakes the blocking accept: shutting the listener down does it wherever it listens (a
    // listener made inside another network namespace cannot be reached by the poke).
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    boost::system::error_code ignored;
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), ignored);
    accept_thread_.join();
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Wakes blocking reads and writes of the connection threads.
    for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    threads.swap(threads_);
  }
  stop_cv_.notify_all();
  for (auto& t : threads) t.join();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

bool TLoopbackServer::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void TLoopbackServer::WaitForStop() {
  std::unique_lock lock(mutex_);
  stop_cv_.wait(lock, [this] { return stopping_.load(); });
}

bool ReadAll(asio::ip::tcp::socket& s, void* data, std::size_t n) {
  boost::system::error_code ec;
  asio::read(s, asio::buffer(data, n), ec);
  return !ec;
}

bool WriteAll(asio::ip::tcp::socket& s, const void* data, std::size_t n) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(data, n), ec);
  return !ec;
}

std::uint16_t ClosedLoopbackPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::uint16_t port = a.local_endpoint().port();
  a.close();
  return port;
}

}  // namespace korvane::fakes
