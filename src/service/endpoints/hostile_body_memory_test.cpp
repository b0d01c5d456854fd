// Large bodies without a PIN cost the service no more than the bodies themselves, within the
// listener's budget: the PIN is looked for without a tree of the body, the body is held once and
// logged up to its bound. Measured as the growth of the process's own peak resident size while
// such bodies arrive together, with every large block mapped on its own, so that a copy shows
// until it is freed and no longer.
#include <malloc.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/main_thread.h"
#include "service/testing/http_service.h"

namespace korvane::service_test {
namespace {

// One POST whose body is sent from the caller's buffer (not copied, so that the client adds
// nothing to the peak); the answer's status, 0 when none came. With `admitted`, the body waits
// for the server's 100 Continue, which comes while the budget has room for it, and `admitted` is
// called then; a refusal in its place is the answer.
int PostShared(std::uint16_t port, const std::string& target, const std::string& body,
               const std::function<void()>& admitted = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  const std::string head = "POST " + target +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                           (admitted ? "Expect: 100-continue\r\n" : "") +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  bool sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(head.size());
  std::string answer;
  char buf[4096];
  if (sent && admitted) {
    while (answer.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    sent = answer.rfind("HTTP/1.1 100 ", 0) == 0;
    if (sent) {
      answer.clear();
      admitted();
    }
  }
  for (std::size_t at = 0; sent && at < body.size();) {
    const ssize_t n = ::send(fd, body.data() + at, body.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;  // a refusal unread: the answer is there all the same
    at += static_cast<std::size_t>(n);
  }
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  int status = 0;
  std::sscanf(answer.c_str(), "HTTP/1.1 %d", &status);
  return status;
}

std::uintmax_t LogBytes(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".log") total += e.file_size();
  return total;
}

TEST(HostileBodyMemory, LargeBodiesWithoutAPinCostNoMoreThanTheBudget) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own allocator keeps freed blocks: sizes mean nothing there";
#endif
  ASSERT_EQ(::mallopt(M_MMAP_THRESHOLD, 256 * 1024), 1);
  TRestServerLimits limits;
  limits.max_body_bytes = 8 << 20;
  limits.body_budget_bytes = 32 << 20;
  TServiceHarness h(R"({"http_port": 0, "log_level_to_file": 2, "log_level_to_screen": 0, )"
                    R"("db_driver": "SQLite", "db_name": "KRVNE"})",
                    limits);
  // A long array of zeros: a tree of it takes many times its size.
  std::string body = "[0";
  while (body.size() + 3 <= limits.max_body_bytes) body += ",0";
  body += "]";
  ASSERT_LE(body.size(), limits.max_body_bytes);
  // What stays (threads, the database, the log files) is set up before the count starts.
  EXPECT_EQ(PostShared(h.Port(), "/GetKKMList", "{}"), 403);
  EXPECT_EQ(PostShared(h.Port(), "/Ping", "{}"), 200);
  SyncInMainThread([] {});
  const std::uintmax_t log_before = LogBytes(h.Dir());
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before_kb = StatusKB("VmRSS");

  constexpr int kClients = 8;
  std::vector<int> statuses(kClients);
  {
    // Only some bodies fit the budget together, and a body takes its share as it arrives: the
    // first GetKKMList is answered before the others start, so that a body without a PIN is
    // certainly looked into for one.
    std::vector<std::jthread> clients;
    statuses[0] = PostShared(h.Port(), "/GetKKMList", body, [] {});
    for (int i = 1; i < kClients; ++i)
      clients.emplace_back([&, i] {
        statuses[i] = PostShared(h.Port(), i % 2 ? "/Ping" : "/GetKKMList", body);
      });
  }
  SyncInMainThread([] {});
  const long peak_kb = StatusKB("VmHWM") - before_kb;
  int admitted = 0;
  for (int i = 0; i < kClients; ++i) {
    // Refused for the budget (400), or answered as without a PIN (403) or the Ping (200).
    const int answered = i % 2 ? 200 : 403;
    EXPECT_TRUE(statuses[i] == answered || statuses[i] == 400) << i << ": " << statuses[i];
    admitted += statuses[i] == answered;
  }
  EXPECT_EQ(statuses[0], 403) << "the body without a PIN admitted first";
  EXPECT_GE(admitted, 1);
  EXPECT_LE(static_cast<double>(peak_kb) * 1024,
            static_cast<double>(limits.body_budget_bytes) + (16 << 20))
      << "peak growth " << peak_kb << " kB for bodies of " << body.size() / 1024 << " kB";
  // Each body is logged up to its bound.
  EXPECT_LE(LogBytes(h.Dir()) - log_before, kClients * (kLoggedBodyBytes + 4096));
}

// A known caller's sales of a million empty lines each, together: each is refused for what it
// holds (a tree of it would take many times its size), costing little beyond its bytes.
TEST(HostileBodyMemory, SalesOfAMillionLinesCostLittleMoreThanTheirBytes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own allocator keeps freed blocks: sizes mean nothing there";
#endif
  ASSERT_EQ(::mallopt(M_MMAP_THRESHOLD, 256 * 1024), 1);
  TServiceHarness h(R"({"http_port": 0, "log_level_to_file": 2, "log_level_to_screen": 0, )"
                    R"("db_driver": "SQLite", "db_name": "KRVNE"})");
  std::string body = R"({"pin": ")" + std::string(kAdminPin) + R"(", "kkm_ofd_id": 4242, "items": [{})";
  for (int i = 1; i < 1'000'000; ++i) body += ",{}";
  body += "]}";
  EXPECT_EQ(PostShared(h.Port(), "/Ping", "{}"), 200);
  SyncInMainThread([] {});
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before_kb = StatusKB("VmRSS");
  constexpr int kClients = 8;
  std::vector<int> statuses(kClients);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i] { statuses[i] = PostShared(h.Port(), "/TradeOperation", body); });
  }
  SyncInMainThread([] {});
  const long peak_kb = StatusKB("VmHWM") - before_kb;
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(statuses[i], 400) << i;
  EXPECT_LE(static_cast<double>(peak_kb) * 1024,
            static_cast<double>(kClients * body.size()) + (64 << 20))
      << "peak growth " << peak_kb << " kB for bodies of " << body.size() / 1024 << " kB";
  EXPECT_EQ(h.Call("TradeOperation", body).code, 2);  // refused for what it holds
}

}  // namespace
}  // namespace korvane::service_test
