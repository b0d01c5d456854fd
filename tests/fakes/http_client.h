// A minimal HTTP/1.1 client for tests: one request per connection to 127.0.0.1 (optionally from
// inside a network namespace the test made), the answer read until the peer closes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace korvane::fakes {

// A port of 127.0.0.1 that was free a moment ago: TCP, or UDP with SOCK_DGRAM.
inline std::uint16_t FreePort(int type = SOCK_STREAM) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A TCP connection to 127.0.0.1:port from the loopback address `source` (a client address of
// the caller's own, as the PIN penalty tells clients apart); -1 when it cannot be made.
inline int ConnectFrom(const std::string& source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket made inside the named network namespace (one the test created); an empty name gives
// one in the test's own namespace. The socket stays in its namespace wherever it is used.
inline int SocketIn(const std::string& netns, int type = SOCK_STREAM) {
  if (netns.empty()) return ::socket(AF_INET, type, 0);
  int fd = -1;
  std::thread([&] {
    const int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, type, 0);
    if (ns >= 0) ::close(ns);
  }).join();
  return fd;
}

struct THttpAnswer {
  int status = 0;
  std::string head;
  std::string body;  // de-chunked when it came in chunks
  // False when a chunked body ended before its last chunk (the answer was cut).
  bool complete = true;
};

// A header's value from the raw head of an answer (name without letter case).
inline std::string HeaderOf(const std::string& head, std::string name) {
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const auto from = at + 4 + name.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

// A chunked body (HTTP/1.1 message syntax) decoded as its bytes arrive, by hand and apart from
// the service's writer: the data goes to on_data, chunk extensions and trailer fields are
// skipped. Done once the last chunk and the trailer's end have come; Failed on a malformed frame.
class TDechunker {
 public:
  template <class F>
  void Feed(std::string_view bytes, F&& on_data) {
    while (!bytes.empty() && state_ != kDone && state_ != kFailed) {
      if (state_ == kData) {
        const std::size_t n = left_ < bytes.size() ? static_cast<std::size_t>(left_) : bytes.size();
        on_data(bytes.substr(0, n));
        bytes.remove_prefix(n);
        left_ -= n;
        if (left_ == 0) state_ = kDataEnd;
        continue;
      }
      const char c = bytes.front();
      bytes.remove_prefix(1);
      line_.push_back(c);
      if (state_ == kDataEnd) {
        if (line_.size() == 2) state_ = line_ == "\r\n" ? kSize : kFailed;
        if (state_ != kDataEnd) line_.clear();
        continue;
      }
      if (c != '\n') {
        if (line_.size() > 4096) state_ = kFailed;
        continue;
      }
      if (line_.size() < 2 || line_[line_.size() - 2] != '\r') {
        state_ = kFailed;
        continue;
      }
      const std::string line = line_.substr(0, line_.size() - 2);
      line_.clear();
      if (state_ == kTrailer) {
        if (line.empty()) state_ = kDone;
        continue;
      }
      // The size line: hex digits, then perhaps ";extension".
      const std::string digits = line.substr(0, line.find(';'));
      if (digits.empty() || digits.size() > 15 ||
          digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        state_ = kFailed;
        continue;
      }
      left_ = std::stoull(digits, nullptr, 16);
      state_ = left_ == 0 ? kTrailer : kData;
    }
  }
  bool Done() const { return state_ == kDone; }
  bool Failed() const { return state_ == kFailed; }

 private:
  enum { kSize, kData, kDataEnd, kTrailer, kDone, kFailed } state_ = kSize;
  std::uint64_t left_ = 0;
  std::string line_;
};

// An answer read as it arrives: the head kept, the body's bytes (de-chunked when the head says
// "Transfer-Encoding: chunked") handed to on_body.
class TAnswerReader {
 public:
  template <class F>
  void Feed(std::string_view bytes, F&& on_body) {
    if (!in_body_) {
      head_.append(bytes);
      const auto split = head_.find("\r\n\r\n");
      if (split == std::string::npos) return;
      const std::string rest = head_.substr(split + 4);
      head_.resize(split);
      in_body_ = true;
      chunked_ = HeaderOf(head_ + "\r\n", "Transfer-Encoding") == "chunked";
      bytes = rest;
      Body(bytes, on_body);
      return;
    }
    Body(bytes, on_body);
  }
  bool HasHead() const { return in_body_; }
  const std::string& Head() const { return head_; }
  bool Chunked() const { return chunked_; }
  // Whether the body came whole: a chunked one up to its last chunk.
  bool Complete() const { return !chunked_ || dechunker_.Done(); }

 private:
  template <class F>
  void Body(std::string_view bytes, F&& on_body) {
    if (bytes.empty()) return;
    if (chunked_)
      dechunker_.Feed(bytes, on_body);
    else
      on_body(bytes);
  }
  std::string head_;
  bool in_body_ = false;
  bool chunked_ = false;
  TDechunker dechunker_;
};

// One request on a fresh connection; the answer's bytes (head included) go to on_bytes as they
// arrive. False when nothing answers. `sent`, when given, tells whether the request reached a
// listener (a refused connection sends nothing).
template <class F>
bool HttpStream(std::uint16_t port, const std::string& method, const std::string& target,
                const std::string& body, const std::string& extra_headers, const std::string& netns,
                F&& on_bytes, bool* sent = nullptr) {
  if (sent) *sent = false;
  const int fd = SocketIn(netns);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers;
  if (!body.empty() || method == "POST")
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  const ssize_t out = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  if (sent) *sent = out > 0;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    on_bytes(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return true;
}

// One request on a fresh connection; nullopt when nothing answers. `sent` as for HttpStream.
inline std::optional<THttpAnswer> Http(std::uint16_t port, const std::string& method,
                                       const std::string& target, const std::string& body = {},
                                       const std::string& extra_headers = {},
                                       const std::string& netns = {}, bool* sent = nullptr) {
  TAnswerReader reader;
  THttpAnswer ans;
  if (!HttpStream(
          port, method, target, body, extra_headers, netns,
          [&](std::string_view bytes) {
            reader.Feed(bytes, [&](std::string_view part) { ans.body.append(part); });
          },
          sent))
    return std::nullopt;
  if (!reader.HasHead()) return std::nullopt;
  ans.head = reader.Head();
  ans.complete = reader.Complete();
  std::sscanf(ans.head.c_str(), "HTTP/1.1 %d", &ans.status);
  return ans;
}

}  // namespace korvane::fakes
