#include "foundation/http/rest_listener.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "foundation/core/logger.h"
#include "foundation/core/main_thread.h"
#include "foundation/testing/rest_service.h"

namespace korvane {
namespace {

using namespace rest_test;

TEST(RestServerListenerTest, BodyLimitAndExpectContinue) {
  TRestServerLimits limits;
  limits.max_body_bytes = 1024;
  TTestServer server(limits);
  server.Start();
  const auto port = server.BoundPort();
  auto post = [](std::string extra, std::string body) {
    return "POST /Echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n" + body;
  };
  const std::string at_limit = "\"" + std::string(1022, 'x') + "\"";
  const THttpReply ok = Exchange(port, post("Content-Length: 1024\r\n", at_limit));
  EXPECT_EQ(ok.status, 200);
  EXPECT_THAT(ok.body, HasSubstr(std::string(1022, 'x')));

  // Chunked data past the limit is refused as soon as it is seen.
  const std::string chunk = "400\r\n" + std::string(1024, 'y') + "\r\n";
  const THttpReply chunked =
      Exchange(port, post("Transfer-Encoding: chunked\r\n", chunk + chunk + "0\r\n\r\n"));
  EXPECT_EQ(chunked.status, 400);
  EXPECT_EQ(chunked.Json().at("response_code"), 2);

  // Expect: 100-continue: the interim answer comes before the body is sent.
  const int fd = Connect(port);
  SendAll(fd, post("Content-Length: 8\r\nExpect: 100-continue\r\n", ""));
  EXPECT_EQ(ReadUntil(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(fd, R"({"a":1})" + std::string(" "));
  const THttpReply cont = ParseReply(ReadUntil(fd, {}));
  ::close(fd);
  EXPECT_EQ(cont.status, 200);
  EXPECT_EQ(cont.Json().at("response_data").at("a"), 1);

  // Any other expectation cannot be met: refused unread.
  for (const char* expect : {"Expect: 200-ok\r\n", "Expect: 100-continue, x\r\n",
                             "Expect: 100-continue\r\nExpect: later\r\n"}) {
    const THttpReply r = Exchange(port, post("Content-Length: 8\r\n" + std::string(expect), ""));
    EXPECT_EQ(r.status, 417) << expect;
    EXPECT_EQ(r.Json().at("response_code"), 2) << expect;
  }
}

TEST(RestServerListenerTest, BodiesOver16MiBAreRefusedUnread) {
  TRestServerLimits limits;  // the service's own body limit
  // A loaded machine may take its time over 16 MiB: only the answers count here.
  limits.io_timeout_ms = 600'000;
  constexpr int kWait = 600;
  TTestServer server(limits);
  server.Start();
  const auto port = server.BoundPort();
  // Only the header is sent: the answer must come without the body being read.
  const int fd = Connect(port, kWait);
  SendAll(fd,
          "POST /Echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
          "Content-Length: 16777217\r\n\r\n");
  const THttpReply r = ParseReply(ReadUntil(fd, {}));
  ::close(fd);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json().at("response_code"), 2);
  EXPECT_EQ(r.Json().at("response_data"), "invalid_fields");
  EXPECT_TRUE(server.Logged("] [POST] http://127.0.0.1/Echo", ltInfo));

  const std::string body = "\"" + std::string(16 * 1024 * 1024 - 2, 'z') + "\"";
  const THttpReply full =
      Exchange(port,
               "POST /Ping HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body,
               kWait);
  EXPECT_EQ(full.status, 200);
}

// A client that sends its request one byte at a time keeps every single read short: only a
// deadline for the whole request cuts it.
TEST(RestServerListenerTest, ATrickledRequestIsCutAtTheDeadline) {
  TRestServerLimits limits;
  limits.io_timeout_ms = 200;
  TTestServer server(limits);
  server.Start();
  const int fd = Connect(server.BoundPort());
  for (const char c : Get("GET /Ping", "X-Filler: 0123456789\r\n")) {
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;  // cut: the rest cannot be sent
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ParseReply(ReadUntil(fd, {})).status, 0);  // closed without an answer
  ::close(fd);
  EXPECT_TRUE(server.Logged("HTTP Exception: [", ltError));
  EXPECT_EQ(Exchange(server.BoundPort(), Get("GET /Ping")).status, 200);
}

std::int64_t StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
  return -1;
}

// Fifty clients each send a body of the largest size: the bodies the server holds together stay
// within the budget. A body's share is taken as its bytes arrive, so once the budget is full of
// held bodies every further one that asks to go on is answered unread, all at once.
// A large body is read in a body's room, not a header's: thousands of small reads kept the I/O
// threads, and every other caller behind them, busy.
TEST(RestServerListenerTest, ALargeBodyIsReadInLargeReads) {
  TTestServer server;
  server.Start();
  constexpr std::size_t kBody = 2 * 1024 * 1024;
  const std::string body = "\"" + std::string(kBody - 2, 'x') + "\"";
  const std::uint64_t before = server.BodyReads();
  const THttpReply r = Exchange(server.BoundPort(),
                                "POST /Echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                    std::to_string(kBody) + "\r\n\r\n" + body);
  EXPECT_EQ(r.status, 200);
  // 32 reads of the body's room, and a few growing ones before it.
  EXPECT_LE(server.BodyReads() - before, kBody / (16 * 1024)) << "reads of the body";
}

TEST(RestServerListenerTest, BodiesInFlightStayWithinTheBudget) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own allocator keeps freed blocks: sizes mean nothing there";
#endif
  TRestServerLimits limits;
  limits.max_body_bytes = 4 * 1024 * 1024;
  limits.body_budget_bytes = 16 * 1024 * 1024;
  limits.max_connections = 64;
  struct THolding : TTestServer {
    explicit THolding(TRestServerLimits l) : TTestServer(l) {
      RegisterEndpoint("Hold", [this](TRestRequest& rq, TRestResponse& rs) {
        std::unique_lock lock(hold_mutex);
        ++held;
        hold_changed.notify_all();
        hold_changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
        Ping(rq, rs);
      });
    }
    std::mutex hold_mutex;
    std::condition_variable hold_changed;
    int held = 0, answered_unread = 0;
    bool released = false;
  } server(limits);
  server.Start();
  const auto port = server.BoundPort();
  const std::string body(limits.max_body_bytes, 'b');
  constexpr int kClients = 50, kHeld = 4;  // kHeld bodies fill the budget

  std::ofstream("/proc/self/clear_refs") << "5";  // the peak below is this test's own
  const std::int64_t rss_before = StatusKiB("VmRSS:");
  std::vector<std::future<int>> clients;
  const auto client = [&] {
    const int fd = Connect(port);
    SendAll(fd, "POST /Hold HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n");
    std::string head = ReadUntil(fd, "\r\n\r\n");
    if (head.rfind("HTTP/1.1 100 ", 0) == 0) {
      SendAll(fd, body);
      head = ReadUntil(fd, {});
    } else {
      head += ReadUntil(fd, {});
      std::lock_guard lock(server.hold_mutex);
      ++server.answered_unread;
      server.hold_changed.notify_all();
    }
    ::close(fd);
    return ParseReply(head).status;
  };
  const auto wait_for = [&](int answered) {
    std::unique_lock lock(server.hold_mutex);
    return server.hold_changed.wait_for(lock, std::chrono::seconds(20), [&] {
      return server.held + server.answered_unread == answered;
    });
  };
  // One after another until the budget is full of held bodies, then all the rest at once.
  for (int i = 0; i < kHeld; ++i) {
    clients.push_back(std::async(std::launch::async, client));
    ASSERT_TRUE(wait_for(i + 1));
  }
  for (int i = kHeld; i < kClients; ++i) clients.push_back(std::async(std::launch::async, client));
  EXPECT_TRUE(wait_for(kClients));
  const std::int64_t peak = StatusKiB("VmHWM:");
  {
    std::lock_guard lock(server.hold_mutex);
    EXPECT_EQ(server.held, kHeld);
    EXPECT_EQ(server.answered_unread, kClients - kHeld);
    server.released = true;
  }
  server.hold_changed.notify_all();
  int ok = 0, refused = 0;
  for (auto& c : clients) {
    const int status = c.get();
    ok += status == 200;
    refused += status == 400;
  }
  EXPECT_EQ(ok, kHeld);
  EXPECT_EQ(refused, kClients - kHeld);
  EXPECT_LT((peak - rss_before) * 1024,
            static_cast<std::int64_t>(limits.body_budget_bytes) + 24 * 1024 * 1024);
}

// The server's ends of the port's connections, by the port of their client's end.
std::map<std::uint16_t, int> ServerEnds(std::uint16_t port) {
  std::map<std::uint16_t, int> ends;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0)
      ends[ntohs(peer.sin_port)] = fd;
  }
  return ends;
}

// Many peers trickle long headers together: what the server has read of them and holds stays
// within the budget, give or take a few KiB each, and the headers that would go beyond it are
// refused as bodies beyond it are. What the server holds is counted from the kernel's figures:
// a connection whose bytes have all left the client's queue and the server's has them all read.
TEST(RestServerListenerTest, TrickledHeadersTogetherStayWithinTheBudget) {
  TRestServerLimits limits;
  limits.body_budget_bytes = 1 << 20;
  limits.io_timeout_ms = 120'000;
  TTestServer server(limits);
  server.Start();
  const auto port = server.BoundPort();
  const std::string head = "GET /Ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: ";
  const std::string chunk(4096, 'x');
  constexpr int kPeers = 64, kChunks = 12;  // 48 KiB a header, within the header limit
  const std::uint64_t header_bytes = head.size() + kChunks * chunk.size();

  // One at a time, such headers are served as often as they come: each gives its share back.
  for (int i = 0; i < 40; ++i) {
    const std::string whole = head + std::string(kChunks * chunk.size(), 'x') + "\r\n\r\n";
    ASSERT_EQ(Exchange(port, whole).status, 200) << "request " << i;
  }

  struct TPeer {
    int fd = -1;
    std::uint16_t port = 0;
    bool answered = false;  // before its header is whole: refused
  };
  std::vector<TPeer> peers(kPeers);
  for (auto& p : peers) {
    p.fd = Connect(port);
    ASSERT_GE(p.fd, 0);
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(p.fd, reinterpret_cast<sockaddr*>(&a), &size);
    p.port = ntohs(a.sin_port);
    SendAll(p.fd, head);
  }
  const auto answered = [](TPeer& p) {
    pollfd ready{p.fd, POLLIN, 0};
    if (!p.answered) p.answered = ::poll(&ready, 1, 0) == 1;
    return p.answered;
  };
  for (int round = 0; round < kChunks; ++round)
    for (auto& p : peers)
      if (!answered(p)) SendAll(p.fd, chunk);

  // Settled: each peer is refused or has all it sent read by the server.
  std::uint64_t held = 0;
  int refused = 0;
  bool settled = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!settled && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto ends = ServerEnds(port);
    settled = true;
    held = 0;
    refused = 0;
    for (auto& p : peers) {
      if (answered(p)) {
        ++refused;
        continue;
      }
      const auto end = ends.find(p.port);
      int unsent = -1, unread = -1;
      ::ioctl(p.fd, SIOCOUTQ, &unsent);
      if (end != ends.end()) ::ioctl(end->second, FIONREAD, &unread);
      settled = settled && unsent == 0 && unread == 0;
      held += header_bytes;
    }
  }
  ASSERT_TRUE(settled);
  EXPECT_LE(held, limits.body_budget_bytes + kPeers * 8 * 1024)
      << kPeers - refused << " headers of " << header_bytes << " bytes held together";
  EXPECT_GT(refused, 0);
  for (auto& p : peers) {
    if (p.answered) {
      const THttpReply r = ParseReply(ReadUntil(p.fd, {}));
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.Json().at("response_code"), 2);
    } else {
      // A header held is served once whole.
      SendAll(p.fd, "\r\n\r\n");
      EXPECT_EQ(ParseReply(ReadUntil(p.fd, {})).status, 200);
    }
    ::close(p.fd);
  }
}

// A parsed header holds many times its wire size when its fields are tiny: it counts against
// the budget at what it holds, so that one of many fields is refused where the same bytes in one
// field are served.
TEST(RestServerListenerTest, AHeaderCountsAtWhatItsFieldsHoldParsed) {
  TRestServerLimits limits;
  limits.body_budget_bytes = 1 << 20;
  TTestServer server(limits);
  server.Start();
  std::string tiny;
  for (int i = 0; i < 15'000; ++i) tiny += "a:\r\n";
  const std::string one = "X-Filler: " + std::string(tiny.size() - 12, 'x') + "\r\n";
  EXPECT_EQ(Exchange(server.BoundPort(), Get("GET /Ping", one)).status, 200);
  const THttpReply refused = Exchange(server.BoundPort(), Get("GET /Ping", tiny));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Json().at("response_code"), 2);
}

// Peers that state a body of the largest size, or begin a chunked one, and then send nothing
// hold none of the budget: however many there are, a small body is served meanwhile.
TEST(RestServerListenerTest, SilentBodiesHoldNoBudget) {
  TRestServerLimits limits;
  limits.max_body_bytes = 64 * 1024;
  limits.body_budget_bytes = 256 * 1024;  // four such bodies would fill it
  limits.io_threads = 1;                  // a Ping answered comes after every header read before
  TTestServer server(limits);
  server.Start();
  const auto port = server.BoundPort();
  const std::string head = "POST /Echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string stated = "Content-Length: " + std::to_string(limits.max_body_bytes) + "\r\n";
  struct TCase {
    const char* name;
    std::string header;
    bool told_to_go_on = false;
  };
  const TCase silent[] = {
      {"stated length", stated + "\r\n"},
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n"},
      {"chunked, a chunk begun", "Transfer-Encoding: chunked\r\n\r\n8000\r\nabc"},
      {"stated length, told to go on", stated + "Expect: 100-continue\r\n\r\n", true},
  };
  constexpr int kEach = 16;  // all of them stay: 64 at the last sale
  const std::string sale = R"({"items":[{"type":1}]})";
  std::vector<int> fds;
  for (const auto& c : silent) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kEach; ++i) {
      const int fd = Connect(port);
      ASSERT_GE(fd, 0);
      SendAll(fd, head + c.header);
      if (c.told_to_go_on) {
        EXPECT_EQ(ReadUntil(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
      }
      fds.push_back(fd);
    }
    // Every byte sent is read by the server before the Ping, which is answered after them.
    for (bool settled = false; !settled;) {
      const auto ends = ServerEnds(port);
      settled = ends.size() == fds.size();
      for (const auto& [client_port, fd] : ends) {
        int unread = -1;
        ::ioctl(fd, FIONREAD, &unread);
        settled = settled && unread == 0;
      }
      if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(Exchange(port, Get("GET /Ping")).status, 200);
    const THttpReply r = Exchange(
        port, head + "Content-Length: " + std::to_string(sale.size()) + "\r\n\r\n" + sale);
    EXPECT_EQ(r.status, 200) << r.raw;
  }
  for (const int fd : fds) ::close(fd);
}

TEST_F(RestServerSocketTest, NothingThrownInAConnectionEndsTheProcess) {
  server_.thrower = [] { throw 42; };
  EXPECT_EQ(Exchange(port_, Get("GET /Fail")).status, 500);
  // A request the HTTP layer cannot read is answered and logged as its failure.
  const THttpReply bad = Exchange(port_, "GET /Ping HTTP/1.1\r\nBad Header\r\n\r\n");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(server_.Logged("HTTP Exception: [beast.http]", ltError));
  EXPECT_EQ(Exchange(port_, Get("GET /Ping")).status, 200);
}

TEST(RestServerListenerTest, ARefusalThatCannotBeAnsweredIsLogged) {
  struct TNoMessages : TTestServer {
    using TTestServer::TTestServer;
    std::string GetResponseMessage(int, const std::string&) override {
      throw std::runtime_error("no message table");
    }
  };
  TRestServerLimits limits;
  limits.max_body_bytes = 16;
  TNoMessages server(limits);
  server.Start();
  const THttpReply refused = Exchange(
      server.BoundPort(),
      "POST /Echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1024\r\n\r\n" +
          std::string(1024, 'x'));
  EXPECT_EQ(refused.status, 0) << "closed unanswered";
  EXPECT_TRUE(server.Logged("HTTP Exception: [runtime_error] no message table", ltError))
      << server.Logs();
}

TEST(RestServerListenerTest, RequestsBeyondTheCapWaitTheirTurn) {
  TRestServerLimits limits;
  limits.max_connections = 2;
  TTestServer server(limits);
  server.Start();
  const auto port = server.BoundPort();
  std::vector<std::future<int>> clients;
  for (int i = 0; i < 24; ++i)
    clients.push_back(std::async(std::launch::async,
                                 [port] { return Exchange(port, Get("GET /Ping?i=1")).status; }));
  for (auto& c : clients) EXPECT_EQ(c.get(), 200);
}

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Thousands of peers that send nothing, and some that send a byte at a time, hold a descriptor
// each but no thread: Ping is answered on fresh connections meanwhile, and the threads stay few.
TEST(RestServerListenerTest, ThousandsOfIdleConnectionsHoldNoThread) {
  constexpr int kTrickling = 20, kPings = 20;
  // A connection takes two descriptors here, the client's and the server's, and the rest of the
  // process a few hundred. The soft limit is raised as far as the hard one allows; under a low
  // hard limit fewer peers stay idle, but never fewer than a thousand.
  constexpr int kWantedIdle = 5000, kLeastIdle = 1000;
  constexpr rlim_t kSpare = 512;
  const auto descriptors = [](rlim_t n) { return 2 * (n + kTrickling + kPings) + kSpare; };
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < descriptors(kWantedIdle)) {
    files.rlim_cur = std::min(files.rlim_max, descriptors(kWantedIdle));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0) << std::strerror(errno);
  }
  const int idle = static_cast<int>(std::min<rlim_t>(
      kWantedIdle, files.rlim_cur < descriptors(0) ? 0 : (files.rlim_cur - descriptors(0)) / 2));
  ASSERT_GE(idle, kLeastIdle) << "the hard limit of open files (" << files.rlim_max
                              << ") leaves room for " << idle << " idle connections";
  if (idle < kWantedIdle)
    std::printf("%d idle connections: the hard limit of open files is %llu\n", idle,
                static_cast<unsigned long long>(files.rlim_max));
  TRestServerLimits limits;
  limits.listen_queue = 4096;       // the connections come faster than a loaded machine accepts
  limits.io_timeout_ms = 300'000;  // none is cut for its silence while the test runs
  TTestServer server(limits);
  server.Start();
  const auto port = server.BoundPort();
  const int threads_at_start = ThreadCount();
  std::vector<int> fds;
  for (int i = 0; i < idle + kTrickling; ++i) {
    const int fd = Connect(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    const std::string head = "GET /Ping HTTP/1.1\r\nX-Filler: ";
    for (std::size_t at = 0; !done; ++at) {
      const char c = at < head.size() ? head[at] : 'x';
      for (int i = idle; i < idle + kTrickling; ++i) ::send(fds[i], &c, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  int peak = ThreadCount() - 1;  // not counting the trickler
  for (int i = 0; i < kPings; ++i) {
    const THttpReply r = Exchange(port, Get("GET /Ping"));
    peak = std::max(peak, ThreadCount() - 1);
    if (r.status != 200) {
      ADD_FAILURE() << "Ping " << i << " was not answered";
      break;
    }
  }
  done = true;
  trickler.join();
  EXPECT_LE(peak, threads_at_start + 8);
  for (const int fd : fds) ::close(fd);
}

// Request threads start as requests need them, up to the cap, and end once idle for a spell;
// the next request starts one again.
TEST(RestServerListenerTest, RequestThreadsAreStartedOnDemandAndGivenBack) {
  constexpr int kCap = 8;
  TRestServerLimits limits;
  limits.max_connections = kCap;
  limits.idle_thread_ms = 50;
  struct TGathering : TTestServer {
    explicit TGathering(TRestServerLimits l) : TTestServer(l) {
      // Answers once kCap requests run together, which needs a thread each.
      RegisterEndpoint("Gather", [this](TRestRequest& rq, TRestResponse& rs) {
        std::unique_lock lock(mutex);
        ++running;
        peak_threads = std::max(peak_threads, ThreadCount());
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return running >= kCap; });
        peak_threads = std::max(peak_threads, ThreadCount());
        Ping(rq, rs);
      });
    }
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0, peak_threads = 0;
  } server(limits);
  server.Start();
  const auto port = server.BoundPort();
  const int threads_at_start = ThreadCount();
  std::vector<std::future<int>> clients;
  // Twice the cap: the second half waits its turn and is served by the same threads.
  for (int i = 0; i < 2 * kCap; ++i)
    clients.push_back(std::async(std::launch::async, [port] {
      return Exchange(port, Get("GET /Gather")).status;
    }));
  for (auto& c : clients) EXPECT_EQ(c.get(), 200);
  EXPECT_GE(server.peak_threads, threads_at_start + kCap);
  EXPECT_LE(server.peak_threads, threads_at_start + kCap + 2 * kCap);  // the clients' own
  // Given back: no request thread is left once they have been idle for the spell.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ThreadCount() > threads_at_start && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ThreadCount(), threads_at_start);
  EXPECT_EQ(Exchange(port, Get("GET /Ping")).status, 200);
}

TEST(RestServerListenerTest, SilentAndStalledPeersCannotHoldTheOnlyConnectionThread) {
  TRestServerLimits limits;
  limits.max_connections = 1;
  limits.io_timeout_ms = 50;
  TTestServer server(limits);
  server.Start();
  const int silent = Connect(server.BoundPort());   // never sends a byte
  const int stalled = Connect(server.BoundPort());  // stops halfway through its header
  SendAll(stalled, "GET /Ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_EQ(Exchange(server.BoundPort(), Get("GET /Ping")).status, 200);
  EXPECT_EQ(ReadUntil(stalled, {}), "");  // closed without an answer
  EXPECT_TRUE(server.Logged("HTTP Exception: [", ltError));
  ::close(stalled);
  ::close(silent);
}

TEST(RestServerListenerTest, StopLetsRunningRequestsFinish) {
  TTestServer server;
  server.Start();
  const auto port = server.BoundPort();
  EXPECT_TRUE(server.Logged("[TBaseRestServer.Start] FServer prepared", ltGeneral));
  auto client =
      std::async(std::launch::async, [port] { return Exchange(port, Get("GET /Block")); });
  server.entered.get_future().wait();
  auto stop = std::async(std::launch::async, [&] { return server.Stop(); });
  // Once the listener is closed the running request may finish.
  for (;;) {
    const int fd = Connect(port);
    if (fd < 0) break;
    ::close(fd);
    std::this_thread::yield();
  }
  server.release.set_value();
  EXPECT_TRUE(stop.get());
  EXPECT_EQ(client.get().status, 200);
  EXPECT_FALSE(server.Started());
  server.Destroy();
  EXPECT_TRUE(server.Logged("TBaseRestServer.Destroy", ltGeneral));
}

// Stop runs on the main thread, which also writes every log line. A request that logs more than
// the main thread's backlog takes waits for the main thread: Stop must run the queue while it
// waits for the request, or the two wait for each other for good.
TEST(RestServerListenerTest, StopDrainsTheLogQueueOfTheRequestsItWaitsFor) {
  SetMainThread();
  const auto dir =
      std::filesystem::temp_directory_path() / ("korvane_stop_logs_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  TLogger log;
  log.LogPrefix = "stop";
  log.LogDirectory = dir.string();
  log.log_level_to_file = llAll;
  constexpr std::size_t kLines = kMaxPostedBacklog + 100;
  TRestServerLimits limits;
  // Ample for a loaded or sanitized run; a request the queue does not serve never ends at all.
  limits.stop_grace_ms = 10'000;
  TTestServer server(limits);
  server.RegisterEndpoint("Flood", [&](TRestRequest& rq, TRestResponse& rs) {
    server.entered.set_value();
    // Logs only once Stop has closed the listener and waits for this request.
    for (int i = 0; i < 1000; ++i) {
      const int fd = Connect(server.BoundPort());
      if (fd < 0) break;
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (std::size_t i = 0; i < kLines; ++i) log.WriteLogG("line %d", {i});
    server.Ping(rq, rs);
  });
  server.Start();
  const auto port = server.BoundPort();
  auto client =
      std::async(std::launch::async, [port] { return Exchange(port, Get("GET /Flood")); });
  server.entered.get_future().wait();
  // A Stop that never returns ends the test binary rather than hanging it.
  std::promise<void> stopped;
  std::thread watchdog([done = stopped.get_future()]() mutable {
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      std::fprintf(stderr, "Stop never returned: the main-thread queue was not run\n");
      std::_Exit(1);
    }
  });
  EXPECT_TRUE(server.Stop());
  stopped.set_value();
  watchdog.join();
  EXPECT_EQ(client.get().status, 200);
  DrainMainThreadQueue();
  CloseLogSinks();
  std::size_t lines = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);)
      lines += line.find("]: line ") != std::string::npos;
  }
  EXPECT_EQ(lines, kLines);
  std::filesystem::remove_all(dir);
}

TEST(RestServerListenerTest, StopCutsARequestThatOutlivesTheGrace) {
  TRestServerLimits limits;
  limits.stop_grace_ms = 0;
  TTestServer server(limits);
  server.Start();
  const auto port = server.BoundPort();
  auto client =
      std::async(std::launch::async, [port] { return Exchange(port, Get("GET /Block")); });
  server.entered.get_future().wait();
  auto stop = std::async(std::launch::async, [&] { return server.Stop(); });
  const THttpReply cut = client.get();  // the connection is closed under the endpoint
  EXPECT_EQ(cut.status, 0);
  server.release.set_value();
  EXPECT_TRUE(stop.get());
}

TEST(RestServerListenerTest, BindFailureThrows) {
  TTestServer first;
  first.Start();
  struct TSamePort : TTestServer {
    explicit TSamePort(std::uint16_t port) { FHTTPPort = port; }
  } second(first.BoundPort());
  EXPECT_THROW(second.Start(), std::system_error);
  EXPECT_FALSE(second.Started());
}

// A file answer goes out whole from the disk with its length, and only for GET, not HEAD.
TEST(RestServerListenerTest, ContentFileIsSentFromTheDisk) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("content-file-" + std::to_string(::getpid())))
          .string();
  std::string bytes;
  for (int i = 0; i < 300'000; ++i) bytes.push_back(static_cast<char>(i * 7));
  std::ofstream(path, std::ios::binary) << bytes;

  class TFileServer : public TTestServer {
   public:
    explicit TFileServer(std::string path) {
      RegisterEndpoint("File", [path](TRestRequest&, TRestResponse& rs) {
        rs.ContentType = "application/save";
        rs.SetContentFile(std::make_shared<TContentFile>(path));
      });
    }
  } server(path);
  server.Start();
  const THttpReply got = Exchange(server.BoundPort(), Get("GET /File"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.Header("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(got.body, bytes);
  const THttpReply head = Exchange(server.BoundPort(), Get("HEAD /File"));
  EXPECT_EQ(head.Header("content-length"), std::to_string(bytes.size()));
  EXPECT_TRUE(head.body.empty());
  std::filesystem::remove(path);
}

// Behind a trusted proxy the request is logged (and judged by the PIN penalty) under the address
// the proxy forwarded; from any other peer the header is the client's own word and is ignored.
TEST(RestServerListenerTest, ForwardedForIsBelievedOnlyFromATrustedProxy) {
  struct TServer : TTestServer {
    TServer() {
      trusted_proxies_ = TTrustedProxies::Parse("127.0.0.1");
      RegisterEndpoint("Whom", [this](TRestRequest& rq, TRestResponse& rs) {
        BuildHttpResponse(EventTimestamp(rq), &rs, std::string_view(rq.RemoteIP()), 200);
      });
    }
  };
  TServer server;
  server.Start();
  const auto from = [&server](const char* source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << source;
    a.sin_port = htons(server.BoundPort());
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << source;
    SendAll(fd,
            "GET /Whom HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "X-Forwarded-For: 6.6.6.6, 203.0.113.7\r\n\r\n");
    const THttpReply r = ParseReply(ReadUntil(fd, {}));
    ::close(fd);
    return std::string(r.Json().at("response_data").as_string());
  };
  EXPECT_EQ(from("127.0.0.1"), "203.0.113.7");
  EXPECT_EQ(from("127.0.0.2"), "127.0.0.2");
  EXPECT_TRUE(server.Logged("/Whom, RemoteIP: 203.0.113.7, Headers:", ltInfo)) << server.Logs();
  EXPECT_TRUE(server.Logged("/Whom, RemoteIP: 127.0.0.2, Headers:", ltInfo)) << server.Logs();
}

// A chunked body's trailer comes after the body, unchecked by anything that judged the header:
// none of its fields names the caller or its address.
TEST(RestServerListenerTest, ATrailerNamesNoCaller) {
  struct TServer : TTestServer {
    TServer() {
      trusted_proxies_ = TTrustedProxies::Parse("127.0.0.1");
      RegisterEndpoint("Whom", [this](TRestRequest& rq, TRestResponse& rs) {
        const std::string whom = GetAuthorizationString(rq) + "@" + std::string(rq.RemoteIP()) +
                                 " " + GetRequestData(rq);
        BuildHttpResponse(EventTimestamp(rq), &rs, std::string_view(whom), 200);
      });
    }
  } server;
  server.Start();
  struct TCase {
    const char* name;
    const char* request;
    const char* whom;
  };
  const TCase cases[] = {
      {"new names", "POST /Whom HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Transfer-Encoding: chunked\r\nTrailer: Authorization\r\n\r\n"
       "2\r\n{}\r\n0\r\nAuthorization: 1234\r\nX-Forwarded-For: 203.0.113.7\r\n\r\n",
       "@127.0.0.1 {}"},
      // A field of a name the header has is kept beside it, not at the end.
      {"names the header has", "POST /Whom HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "X-Forwarded-For: 10.0.0.1\r\nTransfer-Encoding: chunked\r\nAuthorization: 42\r\n\r\n"
       "2\r\n{}\r\n0\r\nX-Forwarded-For: 203.0.113.7\r\nAuthorization: 1234\r\n\r\n",
       "42@10.0.0.1 {}"},
  };
  for (const TCase& c : cases) {
    const THttpReply r = Exchange(server.BoundPort(), c.request);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.Json().at("response_data"), c.whom) << c.name;
  }
}

}  // namespace
}  // namespace korvane
