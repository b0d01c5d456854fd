// Ping over HTTP against a running service on 127.0.0.1, quiet and then beside thousands of
// idle connections and hundreds that send a byte a second, in alternating rounds.
//   idle_ping_bench <port> [rounds] [seconds per round] [idle] [trickling]
// Prints INFO lines per round and BENCH ping_p99_with_5000_idle_ms (ratio = loaded p99 /
// quiet p99 of the medians, target <= 3; MISS when any Ping fails).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"

namespace {

using Clock = std::chrono::steady_clock;

std::uint16_t g_port = 0;

int Connect() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(g_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};  // a Ping not answered in 10 s counts as failed
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One Ping on a fresh connection; its latency in milliseconds, or a negative value on failure.
double Ping() {
  static const std::string request = "GET /Ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto start = Clock::now();
  const int fd = Connect();
  if (fd < 0) return -1;
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size());
  std::string got;
  char buf[4096];
  for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (!ok || got.rfind("HTTP/1.1 200 ", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct TRound {
  double p50 = 0, p99 = 0;
  std::size_t pings = 0, failed = 0;
};

// Pings from `clients` threads one after another for `seconds`.
TRound MeasurePings(int clients, double seconds) {
  std::vector<std::vector<double>> per(clients);
  std::atomic<std::size_t> failed{0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        while (Clock::now() < end) {
          const double ms = Ping();
          if (ms < 0)
            ++failed;
          else
            per[c].push_back(ms);
        }
      });
  }
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  TRound r;
  r.pings = all.size() + failed;
  r.failed = failed;
  if (!all.empty()) {
    r.p50 = all[all.size() / 2];
    r.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

// Connections that send nothing, and connections that send one byte of a never-ending header
// each second, held while the Pings run.
class TLoad {
 public:
  TLoad(int idle, int trickling) {
    for (int i = 0; i < idle + trickling; ++i) {
      const int fd = Connect();
      if (fd < 0) {
        ++open_failures_;
        continue;
      }
      (i < idle ? idle_ : trickling_).push_back(fd);
    }
    trickler_ = std::jthread([this](std::stop_token stop) { Trickle(stop); });
  }
  ~TLoad() {
    trickler_.request_stop();
    trickler_.join();
    for (const int fd : idle_) ::close(fd);
    for (const int fd : trickling_) ::close(fd);
  }
  int OpenFailures() const { return open_failures_; }
  std::size_t SendFailures() const { return send_failures_; }
  double WorstLagMs() const { return worst_lag_ms_; }

 private:
  void Trickle(std::stop_token stop) {
    static const std::string head = "GET /Ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: ";
    auto tick = Clock::now();
    for (std::size_t at = 0; !stop.stop_requested(); ++at) {
      const char c = at < head.size() ? head[at] : 'x';
      for (const int fd : trickling_)
        if (::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) ++send_failures_;
      // How late this second's bytes went out: the generator keeps up while this stays small.
      worst_lag_ms_ = std::max(
          worst_lag_ms_, std::chrono::duration<double, std::milli>(Clock::now() - tick).count());
      tick += std::chrono::seconds(1);
      while (!stop.stop_requested() && Clock::now() < tick)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<int> idle_, trickling_;
  int open_failures_ = 0;
  std::size_t send_failures_ = 0;
  double worst_lag_ms_ = 0;
  std::jthread trickler_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[(v.size() - 1) / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: idle_ping_bench <port> [rounds] [seconds] [idle] [trickling]\n");
    return 2;
  }
  g_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 8;
  const int idle = argc > 4 ? std::atoi(argv[4]) : 5000;
  const int trickling = argc > 5 ? std::atoi(argv[5]) : 500;
  constexpr int kClients = 2;  // Pings one after another: latency, not the server's limit

  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < static_cast<rlim_t>(idle + trickling + 256)) {
    std::fprintf(stderr, "idle_ping_bench: %llu open files allowed, %d needed\n",
                 static_cast<unsigned long long>(files.rlim_cur), idle + trickling + 256);
    return 1;
  }

  MeasurePings(kClients, 1);  // warm-up
  std::vector<double> quiet_p99, loaded_p99;
  std::size_t failed = 0;
  for (int round = 1; round <= rounds; ++round) {
    const TRound quiet = MeasurePings(kClients, seconds);
    TRound loaded;
    int open_failures;
    std::size_t send_failures;
    double lag;
    {
      TLoad load(idle, trickling);
      loaded = MeasurePings(kClients, seconds);
      open_failures = load.OpenFailures();
      send_failures = load.SendFailures();
      lag = load.WorstLagMs();
    }
    quiet_p99.push_back(quiet.p99);
    loaded_p99.push_back(loaded.p99);
    failed += quiet.failed + loaded.failed + static_cast<std::size_t>(open_failures);
    std::printf(
        "INFO idle_ping round %d: quiet p50 %.3f p99 %.3f ms (%zu Pings, %zu failed); with %d "
        "idle and %d trickling: p50 %.3f p99 %.3f ms (%zu Pings, %zu failed), %d connections "
        "not opened, %zu trickled bytes not sent, trickler at most %.1f ms late\n",
        round, quiet.p50, quiet.p99, quiet.pings, quiet.failed, idle, trickling, loaded.p50,
        loaded.p99, loaded.pings, loaded.failed, open_failures, send_failures, lag);
    std::fflush(stdout);
  }
  const double loaded = Median(loaded_p99), quiet = Median(quiet_p99);
  const double ratio = quiet > 0 ? loaded / quiet : 0;
  const bool pass = failed == 0 && ratio > 0 && ratio <= 3;
  // MISS as well when any Ping failed.
  std::printf("BENCH ping_p99_with_5000_idle_ms %.3f ms ref=%.3f ratio=%.3f target=ratio<=3.00 %s\n",
              loaded, quiet, ratio, pass ? "PASS" : "MISS");
  if (failed != 0) std::printf("INFO idle_ping %zu Pings failed\n", failed);
  return 0;
}
