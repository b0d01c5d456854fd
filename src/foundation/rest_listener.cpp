#include "foundation/rest_listener.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <poll.h>
#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <cerrno>
#include <limits>
#include <system_error>

#include "foundation/main_thread.h"
#include "foundation/utils.h"

namespace korvane {

namespace http = boost::beast::http;

// A connected socket as a Beast synchronous stream. Reads share one deadline, so a peer that
// trickles its request in byte by byte is cut when the whole request has taken too long; writes
// time out by SO_SNDTIMEO.
class TSocketStream {
 public:
  TSocketStream(int fd, std::chrono::steady_clock::time_point read_deadline)
      : fd_(fd), read_deadline_(read_deadline) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    iovec iov[16];
    int n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < 16; ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      iov[n].iov_base = b.data();
      iov[n].iov_len = b.size();
      ++n;
    }
    ec = {};
    if (n == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n);
    for (;;) {
      // The data is usually there already (TCP_DEFER_ACCEPT): try first, wait only when not.
      const ssize_t r = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (r > 0) return static_cast<std::size_t>(r);
      if (r == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        SetError(ec);
        return 0;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          read_deadline_ - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      const int ready = left.count() > 0
                            ? ::poll(&p, 1,
                                     static_cast<int>(std::min<std::int64_t>(
                                         left.count(), std::numeric_limits<int>::max())))
                            : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        SetError(ec);
        return 0;
      }
      if (ready == 0) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
    }
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    iovec iov[16];
    int n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < 16; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(b.data());
      iov[n].iov_len = b.size();
      ++n;
    }
    ec = {};
    return n == 0 ? 0 : Send(iov, n, ec);
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends `size` bytes of a file from its start, through the kernel, or fails.
  void SendFile(int file_fd, std::uint64_t size, boost::system::error_code& ec) {
    off_t offset = 0;
    ec = {};
    while (static_cast<std::uint64_t>(offset) < size) {
      const std::uint64_t left = size - static_cast<std::uint64_t>(offset);
      const ssize_t r = ::sendfile(fd_, file_fd, &offset, std::min<std::uint64_t>(left, 1u << 20));
      if (r > 0) continue;
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {  // the file shrank under us: the promised length cannot be kept
        ec = boost::asio::error::eof;
        return;
      }
      SetError(ec);
      return;
    }
  }

  // Sends everything or fails.
  void WriteAll(std::string_view a, std::string_view b, boost::system::error_code& ec) {
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()},
                    {const_cast<char*>(b.data()), b.size()}};
    int first = 0, count = b.empty() ? 1 : 2;
    ec = {};
    while (first < count) {
      std::size_t sent = Send(iov + first, count - first, ec);
      if (ec) return;
      while (first < count && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
      if (first < count) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
        iov[first].iov_len -= sent;
      }
    }
  }

 private:
  std::size_t Send(iovec* iov, int n, boost::system::error_code& ec) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n);
    for (;;) {
      const ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno == EINTR) continue;
      SetError(ec);
      return 0;
    }
  }
  static void SetError(boost::system::error_code& ec) {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      ec = boost::asio::error::timed_out;
    else
      ec.assign(errno, boost::system::system_category());
  }
  int fd_;
  std::chrono::steady_clock::time_point read_deadline_;
};

namespace {

void SetSocketTimeouts(int fd, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A peer that closed without sending anything is not a failure worth a log line.
bool IsGracefulClose(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == boost::asio::error::eof;
}

bool IsPeerGone(const boost::system::error_code& ec) {
  return ec == boost::asio::error::broken_pipe || ec == boost::asio::error::connection_reset;
}

}  // namespace

void TRestListener::Activate(const std::string& ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted sockets inherit the time-outs, which saves two calls per connection; accept itself
  // then wakes once per time-out, which the connection threads simply repeat.
  SetSocketTimeouts(fd, limits_.io_timeout_ms);
  // A connection reaches accept only once its request has begun to arrive: a connection thread
  // then never sleeps waiting for the first bytes, and a peer that connects and stays silent
  // holds no thread at all.
  const int defer_seconds = std::max(1, limits_.io_timeout_ms / 1000);
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  const std::string shown = (ip.empty() ? "0.0.0.0" : ip) + ":" + std::to_string(port);
  if (ip.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    throw std::system_error(EINVAL, std::generic_category(), "bind " + shown);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, limits_.listen_queue) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "bind " + shown);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  connection_nice_ = errno == 0 ? std::min(nice + kConnectionThreadNiceness, 19) : kNoNice;
  std::lock_guard lock(mutex_);
  active_listener_ = true;
  const int initial = std::min(limits_.max_connections, 4);
  for (int i = 0; i < initial; ++i) SpawnLocked();
  if (alive_ == 0) {
    active_listener_ = false;
    listen_fd_ = -1;
    ::close(fd);
    throw std::system_error(EAGAIN, std::generic_category(), "no connection thread");
  }
}

void TRestListener::SpawnLocked() {
  try {
    threads_.emplace_back([this] { WorkerLoop(); });
    ++idle_;
    ++alive_;
  } catch (...) {
    // No thread to be had: the connections wait in the listen queue for the ones we have.
  }
}

template <class Pred>
bool TRestListener::WaitFor(Pred pred, std::chrono::steady_clock::time_point deadline) {
  const bool main = IsMainThread();
  std::unique_lock lock(mutex_);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (main) {
      // Connection threads may be waiting for the main thread to write their log lines.
      lock.unlock();
      RunMainThreadQueue(std::chrono::milliseconds(2));
      lock.lock();
    } else {
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  return true;
}

void TRestListener::Deactivate() {
  // A second caller waits for the first to finish rather than returning early.
  std::lock_guard stop_lock(stop_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (!active_listener_ || stopping_) return;
    stopping_ = true;
  }
  // Wakes the threads blocked in accept; the listen queue is dropped.
  ::shutdown(listen_fd_, SHUT_RDWR);
  const auto grace = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(std::max(0, limits_.stop_grace_ms));
  if (!WaitFor([this] { return active_ == 0; }, grace)) {
    std::lock_guard lock(mutex_);
    for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  WaitFor([this] { return alive_ == 0; }, std::chrono::steady_clock::time_point::max());
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::lock_guard lock(mutex_);
  active_listener_ = false;
}

void TRestListener::WorkerLoop() {
  // Every line a connection logs is written by the main thread: sharing the processor equally
  // with dozens of connection threads, it falls behind under load and then holds them all up.
  // Taken from the listener's creator, not the spawning thread, so that it is not lowered twice.
  if (connection_nice_ != kNoNice) ::setpriority(PRIO_PROCESS, 0, connection_nice_);
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
      }
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EAGAIN) continue;
      try {
        server_.ProcessException("accept", std::generic_category().message(err));
      } catch (...) {
      }
      // Out of descriptors or memory: give the running connections time to end.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      --idle_;
      ++active_;
      connections_.push_back(fd);
      if (idle_ == 0 && !stopping_ && alive_ < limits_.max_connections) SpawnLocked();
    }
    try {
      Serve(fd, peer);
    } catch (...) {
      // Serve catches everything itself; nothing may end the process from here.
    }
    server_.requests_answered_.fetch_add(1, std::memory_order_relaxed);
    bool stop;
    {
      std::lock_guard lock(mutex_);
      std::erase(connections_, fd);  // before close: Stop never cuts a reused descriptor number
      --active_;
      ++idle_;
      stop = stopping_;
    }
    ::close(fd);
    if (stop) {
      changed_.notify_all();
      WakeMainThread();
      break;
    }
  }
  {
    std::lock_guard lock(mutex_);
    --idle_;
    --alive_;
  }
  changed_.notify_all();
  WakeMainThread();
}

void TRestListener::Send(TSocketStream& stream, const TRestResponse& response, bool head) {
  const std::string header = response.SerializeHeader();
  boost::system::error_code ec;
  const auto& file = response.ContentFile();
  if (file && !head) {
    stream.WriteAll(header, {}, ec);
    if (!ec) stream.SendFile(file->Descriptor(), file->Size(), ec);
  } else {
    stream.WriteAll(header, head || file ? std::string_view{} : std::string_view(response.Body()),
                    ec);
  }
  if (ec && !IsPeerGone(ec)) server_.ProcessException(ec.category().name(), ec.message());
}

void TRestListener::LingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  SetSocketTimeouts(fd, 200);
  char sink[16 * 1024];
  std::size_t total = 0;
  while (total < 1024 * 1024) {
    const ssize_t r = ::recv(fd, sink, sizeof sink, 0);
    if (r <= 0) break;
    total += static_cast<std::size_t>(r);
  }
}

void TRestListener::Refuse(TSocketStream& stream, int fd, TRestRequest* request) {
  TRestResponse response;
  response.ContentType = "application/json";
  std::int64_t id = kNoDateEventTimestamp;
  if (request) {
    id = TBaseRestServer::EventTimestamp(*request);
    server_.LogArrival(id, *request);
  }
  server_.BuildHttpResponse(id, &response, rc::invalid_fields, 400);
  Send(stream, response, false);
  LingeringClose(fd);
}

std::uint64_t TBodyBudget::Take(std::uint64_t want, bool partial) noexcept {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t left = used < budget_ ? budget_ - used : 0;
    const std::uint64_t take = want <= left ? want : partial ? left : 0;
    if (take == 0 && want != 0) return 0;
    if (used_.compare_exchange_weak(used, used + take, std::memory_order_relaxed)) return take;
  }
}

void TBodyBudget::Give(std::uint64_t bytes) noexcept {
  used_.fetch_sub(bytes, std::memory_order_relaxed);
}

void TRestListener::Serve(int fd, const sockaddr_in& peer) {
  TSocketStream stream(
      fd, std::chrono::steady_clock::now() + std::chrono::milliseconds(limits_.io_timeout_ms));
  // The bytes this request holds of the budget, given back once its answer is sent.
  struct TTaken {
    TBodyBudget& budget;
    std::uint64_t bytes = 0;
    ~TTaken() { budget.Give(bytes); }
  } taken{body_budget_};
  try {
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);

    // One read buffer per connection thread, kept from one connection to the next.
    thread_local boost::beast::flat_buffer buffer;
    buffer.clear();
    if (buffer.capacity() > 256 * 1024) buffer.shrink_to_fit();
    http::request_parser<http::string_body> parser;
    parser.header_limit(limits_.max_header_bytes);
    parser.body_limit(boost::none);  // checked by hand below, before the body is read
    boost::system::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (IsGracefulClose(ec)) return;
      server_.ProcessException(ec.category().name(), ec.message());
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::partial_message)
        Refuse(stream, fd, nullptr);
      return;
    }
    const auto length = parser.content_length();
    bool refuse = length && *length > limits_.max_body_bytes;
    if (!refuse && !parser.is_done()) {
      // A body is held whole in memory, so all of them together must fit the budget: a stated
      // length is taken in full or refused unread; a chunked body may grow to what is left.
      const std::uint64_t want = length ? *length : limits_.max_body_bytes;
      taken.bytes = body_budget_.Take(want, !length);
      refuse = taken.bytes == 0 && want != 0;
      parser.body_limit(taken.bytes);
    }
    if (!refuse && !parser.is_done()) {
      const auto& h = parser.get();
      const auto expect = h[http::field::expect];
      if (h.version() >= 11 && EqualsIgnoreCase({expect.data(), expect.size()}, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream.WriteAll(kContinue, {}, ec);
        if (ec) {
          if (!IsPeerGone(ec)) server_.ProcessException(ec.category().name(), ec.message());
          return;
        }
      }
      http::read(stream, buffer, parser, ec);
      if (ec == http::error::body_limit) {
        refuse = true;
      } else if (ec) {
        if (!IsGracefulClose(ec)) server_.ProcessException(ec.category().name(), ec.message());
        return;
      }
    }
    const bool has_body = !refuse && !parser.get().body().empty();
    if (refuse) parser.get().body().clear();
    TRestRequest request(parser.release(), ip, has_body);
    if (refuse) {
      Refuse(stream, fd, &request);
      return;
    }

    TRestResponse response;
    try {
      if (request.CommandType() == hcUnknown)
        server_.DoCommandOther(request, response);
      else
        server_.DoCommandGet(request, response);
    } catch (const std::exception& e) {
      server_.ProcessException(GetExceptionClassName(e), e.what());
      response = TRestResponse{};
      response.ContentType = "application/json";
      server_.BuildHttpResponse(TBaseRestServer::EventTimestamp(request), &response,
                                rc::method_execution_exception, 500);
    }
    Send(stream, response, request.CommandType() == hcHEAD);
  } catch (const std::exception& e) {
    try {
      server_.ProcessException(GetExceptionClassName(e), e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      server_.ProcessException("unknown", "");
    } catch (...) {
    }
  }
}

}  // namespace korvane
