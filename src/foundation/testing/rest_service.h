// What the tests of the REST frame share: a service built as the real one is, a request made by
// hand, and a small blocking HTTP client on 127.0.0.1.
#pragma once

#include "foundation/http/rest_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "foundation/core/json_writer.h"

namespace korvane::rest_test {

using ::testing::HasSubstr;
using ::testing::Not;
namespace http = boost::beast::http;

// 25569 × 86,400,000 = 2,209,161,600,000, which needs more than 32 bits, hence the LL suffixes.
constexpr std::int64_t kNoDateId = 25569LL * 86'400'000LL;

// A service as the real one is built: its own endpoints registered in its constructor, its log
// slots overridden. Lines are kept in memory, written on the calling thread.
class TTestServer : public TBaseRestServer {
 public:
  // Port 0 lets the system choose a free port, which tests read back through BoundPort after
  // Start.
  explicit TTestServer(TRestServerLimits limits = {}) {
    limits_ = limits;
    http_bind_ip_ = "127.0.0.1";
    FHTTPPort = 0;
    RegisterEndpoint("SaveKKM", &TTestServer::SaveKKM);
    // GetKKMList is bound to the SaveKKM handler too, so both names answer {"saved":true}.
    RegisterEndpoint("GetKKMList", &TTestServer::SaveKKM);
    RegisterEndpoint("a_b_c", [this](TRestRequest& rq, TRestResponse& rs) {
      BuildHttpResponse(EventTimestamp(rq), &rs, std::string_view("abc"), 200);
    });
    RegisterEndpoint("Echo", [this](TRestRequest& rq, TRestResponse& rs) {
      BuildHttpResponse(EventTimestamp(rq), &rs, GetRequestData(rq), 200);
    });
    // The handler calls thrower, so a test can assign a function that throws to drive the failure
    // path. By default it does nothing.
    RegisterEndpoint("Fail", [this](TRestRequest&, TRestResponse&) { thrower(); });
    // This endpoint answers with a fixed header and a JSON body with credential-like fields, for
    // tests that check what reaches the log.
    RegisterEndpoint("Secret", [this](TRestRequest& rq, TRestResponse& rs) {
      GetRequestData(rq);
      rs.CustomHeaders.push_back({"Proxy-Authorization", "Basic c2VjcmV0LWhkcg=="});
      BuildHttpResponse(
          EventTimestamp(rq), &rs,
          std::string_view(R"({"operator":{"access_pin":"7310","db_password":"pg-pass-77"}})"),
          200);
    });
    // The handler signals entered and then waits until a test sets release, so a test that never
    // sets it leaves the handler blocked. Each promise can be set only once, so one server can
    // serve one Block request.
    RegisterEndpoint("Block", [this](TRestRequest& rq, TRestResponse& rs) {
      entered.set_value();
      release.get_future().wait();
      Ping(rq, rs);
    });
  }
  // Destroy runs here, while the derived WriteLog overrides still exist.
  ~TTestServer() override { Destroy(); }
  // For an endpoint of one test's own.
  using TBaseRestServer::Ping;
  using TBaseRestServer::RegisterEndpoint;

  using TBaseRestServer::WriteLog;
  // Handlers may log from server threads, so lines are appended under mutex_.
  void WriteLog(const std::string& data, TLogType type) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({data, type});
  }
  void WriteLog(const std::string& data, std::initializer_list<TFormatArg> params,
                TLogType type) override {
    WriteLog(Format(data, params), type);
  }
  std::string Logs() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& [text, type] : lines_) all += text + "\n";
    return all;
  }
  // A line matches only if its type is equal and its text contains the given substring.
  bool Logged(const std::string& text, TLogType type) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.second == type && l.first.find(text) != std::string::npos) return true;
    return false;
  }

  void SaveKKM(TRestRequest& rq, TRestResponse& rs) {
    BuildHttpResponse(EventTimestamp(rq), &rs, std::string_view(R"({"saved":true})"), 200);
  }

  std::function<void()> thrower = [] {};
  std::promise<void> entered, release;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, TLogType>> lines_;
};

inline TRestRequest MakeRequest(http::verb verb, std::string_view target,
                                std::vector<std::pair<std::string, std::string>> headers = {},
                                std::string body = {}) {
  // 11 stands for HTTP/1.1.
  TRestRequest::TBeastRequest r(verb, target, 11);
  for (auto& [n, v] : headers) r.set(n, v);
  // has_body is worked out before the body is moved into the request.
  const bool has_body = !body.empty();
  r.body() = std::move(body);
  return TRestRequest(std::move(r), "127.0.0.1", has_body);
}

// --- A small blocking HTTP client on 127.0.0.1 ------------------------------------------------

// A broken server fails the test instead of hanging it: a read waits at most `wait_seconds`.
inline int Connect(std::uint16_t port, int wait_seconds = 10) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The receive timeout makes a stalled read fail, which ends ReadUntil.
  timeval tv{wait_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A failed connect closes the socket and returns -1.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a signal. A partial
    // send loops over the rest, and an error stops the loop.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline std::string ReadUntil(int fd, std::string_view end_mark) {
  std::string got;
  char buf[4096];
  // An empty mark reads until the peer closes or the timeout ends the read.
  while (end_mark.empty() || got.find(end_mark) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

struct THttpReply {
  std::string raw;
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string Header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  boost::json::value Json() const {
    auto v = TryParseJson(body);
    return v ? *v : boost::json::value();
  }
};

inline THttpReply ParseReply(std::string raw) {
  THttpReply r;
  r.raw = raw;
  const std::size_t head_end = raw.find("\r\n\r\n");
  // Text that does not start with "HTTP/1.1 " or has no blank line leaves status 0 and only raw
  // filled.
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return r;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // getline keeps the \r. In "HTTP/1.1 404 Not Found\r" the status is at offset 9, and the reason
  // runs from offset 13 to one character before the end, which gives "Not Found".
  r.status = std::stoi(line.substr(9, 3));
  r.reason = line.size() > 13 ? line.substr(13, line.size() - 14) : "";
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // colon + 2 skips ": ". If a header name repeats, the last value wins.
    r.headers[name] = line.substr(colon + 2);
  }
  r.body = raw.substr(head_end + 4);
  return r;
}

// Without a connection this returns an empty reply with status 0. Reading goes on until the server
// closes or the timeout hits.
inline THttpReply Exchange(std::uint16_t port, std::string_view request, int wait_seconds = 10) {
  const int fd = Connect(port, wait_seconds);
  if (fd < 0) return {};
  SendAll(fd, request);
  THttpReply r = ParseReply(ReadUntil(fd, {}));
  ::close(fd);
  return r;
}

// Each line in extra_headers must end in \r\n; the final \r\n closes the header block.
inline std::string Get(std::string_view method_and_target, std::string extra_headers = {}) {
  return std::string(method_and_target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
         "\r\n";
}

class RestServerSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is started before its port is read, and a port of 0 stops the test.
    server_.Start();
    port_ = server_.BoundPort();
    ASSERT_NE(port_, 0);
  }
  TTestServer server_;
  std::uint16_t port_ = 0;
};

}  // namespace korvane::rest_test
