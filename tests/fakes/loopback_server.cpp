#include "loopback_server.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <fstream>
#include <random>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace korvane::fakes {

namespace asio = boost::asio;

namespace {

// The first port the kernel hands to outgoing connections (ip_local_port_range).
std::uint16_t EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 32768;
  in >> low;
  return static_cast<std::uint16_t>(low);
}

}  // namespace

TLoopbackServer::TLoopbackServer(std::uint16_t port) : acceptor_(io_), port_(port) {
  if (port_ == 0) {
    // A port below the range of outgoing connections, so that while the server refuses no
    // client takes the port and it can listen there again.
    const std::uint16_t low = EphemeralLow();
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 100 && low > 11000; ++attempt) {
      port_ = static_cast<std::uint16_t>(10000 + random() % (low - 10000));
      boost::system::error_code ec;
      if (Listen(ec)) return;
      acceptor_.close(ec);
    }
    port_ = 0;
  }
  boost::system::error_code ec;
  if (!Listen(ec)) throw boost::system::system_error(ec, "listen");
  port_ = acceptor_.local_endpoint().port();
}

bool TLoopbackServer::Listen(boost::system::error_code& ec) {
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port_);
  acceptor_.open(ep.protocol(), ec);
  // Kept from processes the test starts: a child holding the socket would listen on for us.
  if (!ec) ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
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
    if (stopping_ || refusing_) return;
    if (ec) continue;
    ::fcntl(socket->native_handle(), F_SETFD, FD_CLOEXEC);
    ++connections_;
    JoinFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    connections_list_.push_back({socket, done, std::thread([this, socket, done] {
                                   try {
                                     Serve(*socket);
                                   } catch (...) {
                                     // A fake peer's failure only ends its connection.
                                   }
                                   boost::system::error_code ignored;
                                   socket->shutdown(tcp::socket::shutdown_both, ignored);
                                   *done = true;
                                 })});
  }
}

void TLoopbackServer::JoinFinished() {
  std::vector<TConnection> finished;
  {
    std::lock_guard lock(mutex_);
    std::vector<TConnection> running;
    for (auto& c : connections_list_) (*c.done ? finished : running).push_back(std::move(c));
    connections_list_.swap(running);
  }
  for (auto& c : finished) c.thread.join();
}

void TLoopbackServer::WakeAccept() {
  // Shutting the listener down ends the blocking accept wherever it listens (a listener made
  // inside another network namespace cannot be reached by the poke); a connection of our own
  // does it too. The loop then sees why and returns.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  boost::system::error_code ignored;
  tcp::socket poke(io_);
  poke.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), ignored);
  accept_thread_.join();
}

void TLoopbackServer::SetRefusing(bool refuse) {
  std::lock_guard control(control_mutex_);
  if (stopping_ || refuse == refusing_) return;
  if (refuse) {
    refusing_ = true;
    if (accept_thread_.joinable()) WakeAccept();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return;
  }
  // A connection still holding the port (one of ours lingering) gives way soon.
  boost::system::error_code ec;
  for (int attempt = 0; !Listen(ec); ++attempt) {
    acceptor_.close(ec);
    if (attempt == 200) throw boost::system::system_error(ec, "listen again");
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  refusing_ = false;
  std::lock_guard lock(mutex_);
  if (started_) accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void TLoopbackServer::Stop() {
  std::lock_guard control(control_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (accept_thread_.joinable()) WakeAccept();
  std::vector<TConnection> connections;
  {
    std::lock_guard lock(mutex_);
    // Wakes blocking reads and writes of the connection threads.
    for (auto& c : connections_list_) ::shutdown(c.socket->native_handle(), SHUT_RDWR);
    connections.swap(connections_list_);
  }
  stop_cv_.notify_all();
  for (auto& c : connections) c.thread.join();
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
