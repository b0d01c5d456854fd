#include "foundation/http/rest_listener.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/range/iterator_range.hpp>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "foundation/core/main_thread.h"
#include "foundation/core/utils.h"

namespace korvane {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

void SetError(error_code& ec) {
  if (errno == EAGAIN || errno == EWOULDBLOCK)
    ec = asio::error::timed_out;
  else
    ec.assign(errno, boost::system::system_category());
}

// Writes an answer from a request thread straight to the socket, which is non-blocking: each
// wait for room may take the time-out, so a peer that stops reading cannot hold the thread.
class TSocketWriter : public TAnswerOutput {
 public:
  TSocketWriter(int fd, int timeout_ms) : fd_(fd), timeout_ms_(std::max(0, timeout_ms)) {}

  // Sends everything or fails.
  void WriteAll(std::string_view a, std::string_view b, error_code& ec) override {
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()},
                    {const_cast<char*>(b.data()), b.size()}};
    int first = 0, count = b.empty() ? 1 : 2;
    ec = {};
    while (first < count) {
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = static_cast<std::size_t>(count - first);
      const ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r < 0) {
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitWritable(ec)) continue;
        if (!ec) SetError(ec);
        return;
      }
      std::size_t sent = static_cast<std::size_t>(r);
      while (first < count && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
      if (first < count) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
        iov[first].iov_len -= sent;
      }
    }
  }

  // Sends `size` bytes of a file from its start, through the kernel, or fails.
  void SendFile(int file_fd, std::uint64_t size, error_code& ec) override {
    off_t offset = 0;
    ec = {};
    while (static_cast<std::uint64_t>(offset) < size) {
      const std::uint64_t left = size - static_cast<std::uint64_t>(offset);
      const ssize_t r = ::sendfile(fd_, file_fd, &offset, std::min<std::uint64_t>(left, 1u << 20));
      if (r > 0) continue;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (WaitWritable(ec)) continue;
        return;
      }
      if (r == 0) {  // the file shrank under us: the promised length cannot be kept
        ec = asio::error::eof;
        return;
      }
      SetError(ec);
      return;
    }
  }

 private:
  bool WaitWritable(error_code& ec) {
    for (;;) {
      pollfd p{fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, timeout_ms_);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        SetError(ec);
        return false;
      }
      if (ready == 0) {
        ec = asio::error::timed_out;
        return false;
      }
      return true;
    }
  }
  int fd_;
  int timeout_ms_;
};

// A peer that closed without sending anything is not a failure worth a log line.
bool IsGracefulClose(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof;
}

bool IsPeerGone(const error_code& ec) {
  return ec == asio::error::broken_pipe || ec == asio::error::connection_reset;
}

// After a refusal the peer may still be sending: the answer must not be lost to a reset.
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr auto kLingerWait = std::chrono::milliseconds(200);
constexpr std::size_t kFirstRead = 512;
// What a connection's header may hold without a share of the budget, its buffer and its parsed
// fields together: an ordinary request's header never waits on bodies for it, and thousands of
// connections hold no more than this each beyond the budget.
constexpr std::uint64_t kFreeHeaderBytes = 4 * 1024;
// What one parsed field holds beside its name and value: its list and set links and the
// allocator's own (measured 80 bytes).
constexpr std::uint64_t kFieldBytes = 96;
// The most a body's read room grows to: a large body in reads of a header's room (512 bytes)
// kept the I/O threads, and every other caller's request behind them, busy with thousands of
// reads. The room grows with what the body has brought and the budget has charged, so silent
// and slow peers hold no more than before.
constexpr std::size_t kBodyReadRoom = 64 * 1024;

std::uint64_t ParsedHeaderBytes(const http::request<http::string_body>& m) {
  std::uint64_t n = m.method_string().size() + m.target().size();
  for (const auto& f : m) n += f.name_string().size() + f.value().size() + kFieldBytes;
  return n;
}

}  // namespace

struct TRestListener::TIo {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  asio::strand<asio::io_context::executor_type> accept_strand = asio::make_strand(context);
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer retry{accept_strand};  // accept again after running out of descriptors
  std::vector<std::thread> threads;
  int listen_fd = -1;
  // Every open connection, under the listener's mutex; `busy` of them have begun their request.
  std::unordered_set<std::shared_ptr<TConnection>> connections;
  int busy = 0;
};

// One connection from accept to close. Its socket and timer live on a strand of their own; a
// request thread touches the socket only while no operation of the strand is pending.
class TRestListener::TConnection : public std::enable_shared_from_this<TConnection> {
 public:
  TConnection(TRestListener& listener, tcp::socket socket)
      : l_(listener), socket_(std::move(socket)), timer_(socket_.get_executor()) {
    error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    if (!ec) ip_ = peer.address().to_string();
    fd_ = socket_.native_handle();
  }
  ~TConnection() { l_.body_budget_.Give(taken_); }

  int Descriptor() const { return fd_; }
  bool Begun() const { return begun_; }  // under the listener's mutex

  void Open() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->Start(); });
  }

 private:
  // On the strand. The first read is a small one of our own: a silent peer holds no more than
  // this buffer, and a request that has begun to arrive is known for Stop's grace.
  void Start() {
    error_code ec;
    socket_.non_blocking(true, ec);
    ArmDeadline(std::chrono::milliseconds(l_.limits_.io_timeout_ms));
    socket_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->FirstRead(ec, n);
                            });
  }

  void FirstRead(error_code ec, std::size_t n) {
    buffer_.commit(n);
    {
      MutexLock lock(l_.mutex_);
      if (!ec && n > 0 && !l_.stopping_) {
        begun_ = true;
        ++l_.io_->busy;
      }
    }
    if (!begun_) {
      // Stop closes the connections whose request has not begun, quietly.
      if (l_.Stopping()) return Finish();
      return Failed(ec ? ec : asio::error::eof);
    }
    parser_.emplace();
    parser_->header_limit(l_.limits_.max_header_bytes);
    parser_->body_limit(boost::none);  // checked by hand below, before the body is read
    ReadHeader();
  }

  // The header is read into a buffer that may hold header_room_ bytes; when it is full, the room
  // doubles, taken from the budget beyond the free part, so that slow headers together hold no
  // more than bodies may.
  void ReadHeader() {
    buffer_.max_size(header_room_);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              self->HeaderRead(ec);
                            });
  }

  void GrowHeaderRoom() {
    const std::size_t most = l_.limits_.max_header_bytes + kFirstRead;
    if (header_room_ >= most) return Failed(http::error::header_limit);
    const std::size_t room = header_room_ + std::min(header_room_, most - header_room_);
    // A header the budget cannot hold is refused as a body beyond it is.
    if (!ChargeHeader(room)) return Refused();
    header_room_ = room;
    ReadHeader();
  }

  // The header's share of the budget set to what it holds beyond the free part; false, with the
  // share as it was, when the budget has not that much left.
  bool ChargeHeader(std::uint64_t holds) {
    const std::uint64_t share = holds > kFreeHeaderBytes ? holds - kFreeHeaderBytes : 0;
    if (share > header_taken_) {
      if (!l_.body_budget_.Take(share - header_taken_)) return false;
      taken_ += share - header_taken_;
    } else if (share < header_taken_) {
      // An ordinary header holds no share: the budget every connection shares is not touched.
      l_.body_budget_.Give(header_taken_ - share);
      taken_ -= header_taken_ - share;
    }
    header_taken_ = share;
    return true;
  }

  void HeaderRead(error_code ec) {
    if (ec == http::error::buffer_overflow) return GrowHeaderRoom();
    if (ec) return Failed(ec);
    // Known by their nodes, not their count: a trailer field whose name the header has is put
    // beside that field, not at the end.
    header_fields_.clear();
    for (const auto& f : parser_->get()) header_fields_.push_back(&f);
    std::sort(header_fields_.begin(), header_fields_.end());
    // From here the parsed fields are held until the answer is sent. The buffer, no longer
    // bounded, serves the body's reads; a long header's is given up for one of a body read's size.
    buffer_.max_size(std::numeric_limits<std::size_t>::max());
    if (buffer_.capacity() > kFreeHeaderBytes) {
      boost::beast::flat_buffer rest;
      const std::size_t n = buffer_.size();
      asio::buffer_copy(rest.prepare(std::max<std::size_t>(n, kFreeHeaderBytes)), buffer_.data());
      rest.commit(n);
      buffer_ = std::move(rest);
    }
    if (!ChargeHeader(buffer_.capacity() + ParsedHeaderBytes(parser_->get()))) return Refused();
    const auto& h = parser_->get();
    // Only the interim answer can be promised; any other expectation is refused unread.
    bool continue_expected = false;
    for (const auto& f : boost::make_iterator_range(h.equal_range(http::field::expect))) {
      if (!EqualsIgnoreCase({f.value().data(), f.value().size()}, "100-continue")) {
        refusal_status_ = 417;
        return Refused();
      }
      continue_expected = h.version() >= 11;
    }
    const auto length = parser_->content_length();
    if (length && *length > l_.limits_.max_body_bytes) return Refused();
    if (parser_->is_done()) return Complete();
    // The body takes its share of the budget as its bytes arrive (ReadBody): a peer that states
    // a length, or begins a chunked body, and then sends nothing holds none of it.
    parser_->body_limit(length ? *length : l_.limits_.max_body_bytes);
    if (continue_expected) {
      // The peer waits for our word: a length the budget has no room for now is refused unread.
      if (length && !l_.body_budget_.Fits(*length)) return Refused();
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (ec) return self->Failed(ec, true);
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  // A read at a time; what the body holds after each is taken from the budget, or the request is
  // refused, so bodies together hold no more than the budget, give or take a read each.
  void ReadBody() {
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t) {
                            if (ec == http::error::body_limit) return self->Refused();
                            if (ec) return self->Failed(ec);
                            if (!self->ChargeBody()) return self->Refused();
                            if (self->parser_->is_done()) return self->Complete();
                            const auto room = static_cast<std::size_t>(
                                std::min<std::uint64_t>(kBodyReadRoom, self->body_taken_));
                            if (self->buffer_.capacity() < room) self->buffer_.reserve(room);
                            self->ReadBody();
                          });
  }

  bool ChargeBody() {
    const std::uint64_t holds = parser_->get().body().size();
    if (holds <= body_taken_) return true;
    l_.server_.body_reads_.fetch_add(1, std::memory_order_relaxed);
    if (!l_.body_budget_.Take(holds - body_taken_)) return false;
    taken_ += holds - body_taken_;
    body_taken_ = holds;
    return true;
  }

  // A read or write failed: the failure is logged (unless the peer simply left) and the
  // connection closes; a request the HTTP layer cannot read is answered first.
  void Failed(error_code ec, bool writing = false) {
    StopDeadline();
    if (timed_out_) ec = asio::error::timed_out;
    if (IsGracefulClose(ec) || (ec == asio::error::operation_aborted && !timed_out_) ||
        (writing && IsPeerGone(ec)))
      return Finish();
    const bool answer =
        ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::partial_message;
    // Logged here, before the close, as the peer may look for the line once it sees the close;
    // a line is handed to the log writer, which a request thread for each would not speed up.
    l_.LogFailure(ec.category().name(), ec.message());
    if (!answer) return Finish();
    buffer_ = {};
    l_.Run([self = shared_from_this()] { self->Refuse(nullptr); });
  }

  void Refused() {
    StopDeadline();
    buffer_ = {};
    l_.Run([self = shared_from_this()] {
      std::optional<TRestRequest> request;
      try {
        // A header refused before it is whole names no request.
        if (self->parser_->is_header_done()) {
          self->parser_->get().body().clear();
          self->DropTrailer();
          request.emplace(self->parser_->release(), self->ip_, false);
          request->BelieveForwardedFor(self->l_.server_.trusted_proxies_);
        }
      } catch (const std::exception& e) {
        // Refused all the same, naming the request only when it was made.
        self->l_.LogFailure(GetExceptionClassName(e), e.what());
      } catch (...) {
        self->l_.LogFailure("unknown", "");
      }
      self->Refuse(request ? &*request : nullptr);
    });
  }

  void Complete() {
    StopDeadline();
    buffer_ = {};  // nothing more is read: a pipelined rest goes unanswered after our close
    l_.Run([self = shared_from_this()] { self->Serve(); });
  }

  // A chunked body's trailer may add fields: the request is judged by its header alone, so no
  // trailer field can name the caller or its address.
  void DropTrailer() {
    auto& m = parser_->get();
    for (auto f = m.begin(); f != m.end();)
      f = std::binary_search(header_fields_.begin(), header_fields_.end(), &*f) ? std::next(f)
                                                                                 : m.erase(f);
  }

  // On a request thread.
  void Serve() {
    try {
      DropTrailer();
      const bool has_body = !parser_->get().body().empty();
      TRestRequest request(parser_->release(), ip_, has_body);
      request.BelieveForwardedFor(l_.server_.trusted_proxies_);
      parser_.reset();
      TRestResponse response;
      try {
        if (request.CommandType() == hcUnknown)
          l_.server_.DoCommandOther(request, response);
        else
          l_.server_.DoCommandGet(request, response);
      } catch (const std::exception& e) {
        l_.server_.ProcessException(GetExceptionClassName(e), e.what());
        response = TRestResponse{};
        response.ContentType = "application/json";
        l_.server_.BuildHttpResponse(TBaseRestServer::EventTimestamp(request), &response,
                                     rc::method_execution_exception, 500);
      }
      Send(response, request.CommandType() == hcHEAD);
    } catch (const std::exception& e) {
      l_.LogFailure(GetExceptionClassName(e), e.what());
    } catch (...) {
      // Nothing thrown here may end the process.
      l_.LogFailure("unknown", "");
    }
    Finish();
  }

  // On a request thread: the code 2 answer (400, or 417 for an expectation), then a lingering
  // close.
  void Refuse(TRestRequest* request) {
    try {
      TRestResponse response;
      response.ContentType = "application/json";
      std::int64_t id = kNoDateEventTimestamp;
      if (request) {
        id = TBaseRestServer::EventTimestamp(*request);
        l_.server_.LogArrival(id, *request);
      }
      l_.server_.BuildHttpResponse(id, &response, rc::invalid_fields, refusal_status_);
      Send(response, false);
    } catch (const std::exception& e) {
      // The connection closes unanswered: the line says why.
      l_.LogFailure(GetExceptionClassName(e), e.what());
    } catch (...) {
      // The budget and the close below must happen whatever was thrown.
      l_.LogFailure("unknown", "");
    }
    parser_.reset();
    l_.body_budget_.Give(std::exchange(taken_, 0));
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->Linger(); });
  }

  void Send(const TRestResponse& response, bool head) {
    TSocketWriter writer(fd_, l_.limits_.io_timeout_ms);
    const error_code ec = WriteResponse(response, head, writer);
    if (ec && !IsPeerGone(ec)) l_.server_.ProcessException(ec.category().name(), ec.message());
  }

  // On the strand: stop writing, take what is still in flight for a moment, then close.
  void Linger() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    sink_ = std::make_unique<std::array<char, 16 * 1024>>();
    LingerRead();
  }
  void LingerRead() {
    ArmDeadline(kLingerWait);
    socket_.async_read_some(asio::buffer(*sink_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->StopDeadline();
                              self->lingered_ += n;
                              if (ec || self->lingered_ >= kLingerBytes) return self->Finish();
                              self->LingerRead();
                            });
  }

  // The deadline cancels whatever waits on the socket; a deadline stopped or re-armed since it
  // was set does nothing when it fires late.
  void ArmDeadline(std::chrono::milliseconds after) {
    const std::uint64_t generation = ++deadline_generation_;
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
      if (ec || generation != self->deadline_generation_) return;
      self->timed_out_ = true;
      error_code ignored;
      self->socket_.cancel(ignored);
    });
  }
  void StopDeadline() {
    ++deadline_generation_;
    timer_.cancel();
  }

  // Once, from any thread: the connection leaves the listener and its socket closes.
  void Finish() {
    if (finished_.exchange(true)) return;
    l_.body_budget_.Give(std::exchange(taken_, 0));
    auto self = shared_from_this();
    {
      MutexLock lock(l_.mutex_);
      // Before the close: Stop never cuts a reused descriptor number.
      if (begun_) --l_.io_->busy;
      l_.io_->connections.erase(self);
    }
    asio::dispatch(socket_.get_executor(), [self] {
      error_code ec;
      self->timer_.cancel();
      self->socket_.close(ec);
    });
    l_.server_.requests_answered_.fetch_add(1, std::memory_order_relaxed);
    l_.Changed();
  }

  TRestListener& l_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  int fd_ = -1;
  std::string ip_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<std::array<char, 16 * 1024>> sink_;  // what a lingering close reads away
  std::size_t lingered_ = 0;
  std::uint64_t taken_ = 0;         // bytes of the budget, given back once the answer is sent
  std::uint64_t header_taken_ = 0;  // the header's part of taken_
  std::uint64_t body_taken_ = 0;    // the body's part of taken_
  std::vector<const void*> header_fields_;  // the fields the header brought, sorted
  int refusal_status_ = 400;
  std::size_t header_room_ = kFirstRead;
  std::uint64_t deadline_generation_ = 0;
  bool timed_out_ = false;
  bool begun_ = false;
  std::atomic<bool> finished_{false};
};

TRestListener::TRestListener(TBaseRestServer& server, const TRestServerLimits& limits)
    : server_(server), limits_(limits), body_budget_(limits.body_budget_bytes) {}

TRestListener::~TRestListener() {
  Deactivate();
}

void TRestListener::Activate(const std::string& ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  connection_nice_ = errno == 0 ? std::min(nice + kConnectionThreadNiceness, 19) : kNoNice;

  io_ = std::make_unique<TIo>();
  error_code ec;
  io_->listen_fd = fd;
  io_->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    io_.reset();
    throw std::system_error(ec.value(), std::generic_category(), "listen " + shown);
  }
  {
    MutexLock lock(mutex_);
    active_listener_ = true;
  }
  asio::dispatch(io_->accept_strand, [this] { Accept(); });
  try {
    for (int i = 0; i < std::max(1, limits_.io_threads); ++i)
      io_->threads.emplace_back([this] {
        LowerPriority();
        for (;;) {
          try {
            io_->context.run();
            return;
          } catch (const std::exception& e) {
            // A handler's failure ends nothing but itself.
            LogFailure(GetExceptionClassName(e), e.what());
          } catch (...) {
            LogFailure("unknown", "");
          }
        }
      });
  } catch (...) {
    // Fewer threads than asked serve all the same; none at all cannot.
    if (io_->threads.empty()) {
      {
        MutexLock lock(mutex_);
        active_listener_ = false;
      }
      io_.reset();
      throw std::system_error(EAGAIN, std::generic_category(), "no connection thread");
    }
  }
}

void TRestListener::LowerPriority() const {
  // Every line a connection logs is written by the main thread: sharing the processor equally
  // with dozens of connection threads, it falls behind under load and then holds them all up.
  // Taken from the listener's creator, not the spawning thread, so that it is not lowered twice.
  if (connection_nice_ != kNoNice) ::setpriority(PRIO_PROCESS, 0, connection_nice_);
}

void TRestListener::LogFailure(std::string_view class_name, std::string_view message) noexcept {
  try {
    server_.ProcessException(class_name, message);
  } catch (...) {
    // The log writer's own failure has nowhere else to be told; the connection goes on.
  }
}

void TRestListener::Accept() {
  io_->acceptor.async_accept(
      asio::make_strand(io_->context), [this](error_code ec, tcp::socket socket) {
        if (!ec) {
          auto connection = std::make_shared<TConnection>(*this, std::move(socket));
          bool open;
          {
            MutexLock lock(mutex_);
            open = !stopping_;
            if (open) io_->connections.insert(connection);
          }
          if (open) connection->Open();
          Accept();
          return;
        }
        {
          MutexLock lock(mutex_);
          if (stopping_ || ec == asio::error::operation_aborted) return;
        }
        if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
            ec == asio::error::would_block || ec.value() == EPROTO) {
          Accept();
          return;
        }
        LogFailure("accept", std::generic_category().message(ec.value()));
        // Out of descriptors or memory: give the open connections time to end.
        io_->retry.expires_after(std::chrono::milliseconds(50));
        io_->retry.async_wait([this](error_code ec) {
          if (!ec) Accept();
        });
      });
}

void TRestListener::Run(std::function<void()> job) {
  MutexLock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (static_cast<int>(jobs_.size()) > idle_workers_ &&
      static_cast<int>(workers_.size()) < std::max(1, limits_.max_connections))
    SpawnLocked();
  work_.notify_one();
}

void TRestListener::SpawnLocked() {
  // Threads that ended on their own have nothing left to do but return.
  for (auto& t : exited_) t.join();
  exited_.clear();
  try {
    const std::uint64_t key = ++next_worker_;
    workers_.emplace_back(key, std::thread([this, key] { WorkerLoop(key); }));
  } catch (...) {
    // No thread to be had: the job waits for the threads there are.
  }
}

void TRestListener::WorkerLoop(std::uint64_t key) {
  LowerPriority();
  MutexLock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      if (pool_stopping_) break;
      ++idle_workers_;
      const bool woken = work_.wait_for(
          lock.Native(), std::chrono::milliseconds(std::max(1, limits_.idle_thread_ms)),
          [this]() REQUIRES(mutex_) { return !jobs_.empty() || pool_stopping_; });
      --idle_workers_;
      if (!woken) break;  // idle for a spell: the thread is given back
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_jobs_;
    lock.Unlock();
    try {
      job();
    } catch (const std::exception& e) {
      // Jobs catch their own failures; nothing may end the process from here.
      LogFailure(GetExceptionClassName(e), e.what());
    } catch (...) {
      LogFailure("unknown", "");
    }
    job = nullptr;
    lock.Lock();
    --running_jobs_;
    changed_.notify_all();
    WakeMainThread();
  }
  const auto self = std::find_if(workers_.begin(), workers_.end(),
                                 [key](const auto& w) { return w.first == key; });
  if (self != workers_.end()) {
    exited_.push_back(std::move(self->second));
    workers_.erase(self);
  }
  lock.Unlock();
  Changed();
}

bool TRestListener::Stopping() {
  MutexLock lock(mutex_);
  return stopping_;
}

void TRestListener::Changed() {
  changed_.notify_all();
  WakeMainThread();
}

template <class Pred>
bool TRestListener::WaitFor(Pred pred, std::chrono::steady_clock::time_point deadline) {
  const bool main = IsMainThread();
  MutexLock lock(mutex_);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (main) {
      // Request threads may be waiting for the main thread to write their log lines.
      lock.Unlock();
      RunMainThreadQueue(std::chrono::milliseconds(2));
      lock.Lock();
    } else {
      changed_.wait_for(lock.Native(), std::chrono::milliseconds(50));
    }
  }
  return true;
}

void TRestListener::Deactivate() {
  // A second caller waits for the first to finish rather than returning early.
  MutexLock stop_lock(stop_mutex_);
  {
    MutexLock lock(mutex_);
    if (!active_listener_ || stopping_) return;
    stopping_ = true;
    // Connections whose request has not begun have nothing to finish: they close at once.
    for (const auto& c : io_->connections)
      if (!c->Begun()) ::shutdown(c->Descriptor(), SHUT_RDWR);
  }
  // New connections are refused from here on; the listen queue is dropped.
  ::shutdown(io_->listen_fd, SHUT_RDWR);
  asio::dispatch(io_->accept_strand, [this] {
    error_code ec;
    io_->retry.cancel();
    io_->acceptor.close(ec);
  });
  const auto all_done = [this]() REQUIRES(mutex_) {
    return io_->connections.empty() && jobs_.empty() && running_jobs_ == 0;
  };
  const auto grace = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(std::max(0, limits_.stop_grace_ms));
  if (!WaitFor(all_done, grace)) {
    MutexLock lock(mutex_);
    for (const auto& c : io_->connections) ::shutdown(c->Descriptor(), SHUT_RDWR);
  }
  WaitFor(all_done, std::chrono::steady_clock::time_point::max());
  // Nothing is left for the I/O threads but the closes already handed to them.
  io_->work.reset();
  for (auto& t : io_->threads) t.join();
  io_->threads.clear();
  std::vector<std::pair<std::uint64_t, std::thread>> workers;
  std::vector<std::thread> exited;
  {
    MutexLock lock(mutex_);
    pool_stopping_ = true;
    workers.swap(workers_);
    exited.swap(exited_);
  }
  work_.notify_all();
  for (auto& [key, t] : workers) t.join();
  for (auto& t : exited) t.join();
  {
    MutexLock lock(mutex_);
    exited.swap(exited_);
  }
  for (auto& t : exited) t.join();
  MutexLock lock(mutex_);
  active_listener_ = false;
}

bool TBodyBudget::Fits(std::uint64_t want) const noexcept {
  const std::uint64_t used = used_.load(std::memory_order_relaxed);
  return used <= budget_ && want <= budget_ - used;
}

bool TBodyBudget::Take(std::uint64_t want) noexcept {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    if (used > budget_ || want > budget_ - used) return false;
    if (used_.compare_exchange_weak(used, used + want, std::memory_order_relaxed)) return true;
  }
}

void TBodyBudget::Give(std::uint64_t bytes) noexcept {
  used_.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace korvane
