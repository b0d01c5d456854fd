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
  std::string body;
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
  std::string data;
  if (!HttpStream(
          port, method, target, body, extra_headers, netns,
          [&](std::string_view bytes) { data.append(bytes); }, sent))
    return std::nullopt;
  const auto split = data.find("\r\n\r\n");
  if (split == std::string::npos) return std::nullopt;
  THttpAnswer ans;
  ans.head = data.substr(0, split);
  ans.body = data.substr(split + 4);
  std::sscanf(ans.head.c_str(), "HTTP/1.1 %d", &ans.status);
  return ans;
}

}  // namespace korvane::fakes
