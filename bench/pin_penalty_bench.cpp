// PIN guessing against the service over HTTP, in one process, each guesser a client address of
// its own on 127.0.0.0/8 (the connection is bound to it), the penalty's delay shortened to 50 ms.
//
// pin_guesses_per_second_in_penalty: wrong PINs checked a second from one address in penalty with
// 64 guessers at once, against one guess per penalty delay; target ratio <= 1.5.
//
// pin_guesses_per_second_10_addresses: wrong PINs checked a second from 10 addresses in penalty
// (8 guessers each) against one address's (8 guessers), rounds alternating, medians compared;
// target ratio <= 2. Both end well within the penalty's minute.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "service/testing/http_service.h"

namespace {

using namespace korvane;
using namespace korvane::service_test;
using namespace korvane::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kDelay = 50ms;
constexpr auto kRound = 2s;
constexpr int kRounds = 3;

// The envelope code of one GetKKMList from the source address; -1 when no answer came.
int Guess(std::uint16_t port, const std::string& source, const std::string& pin) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  int code = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string request = "POST /GetKKMList HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: "
                                "Bearer " +
                                pin +
                                "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                "Connection: close\r\n\r\n{}";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      std::string answer;
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
      const auto at = answer.find("\"response_code\":");
      if (at != std::string::npos) code = std::atoi(answer.c_str() + at + 16);
    }
  }
  ::close(fd);
  return code;
}

// Puts the address into penalty: wrong PINs until the service counts enough of them.
void Warm(std::uint16_t port, const std::string& source) {
  for (int i = 0; i < kPinPenaltyWrongLimit; ++i) Guess(port, source, "9999");
}

// Checked wrong guesses a second from the addresses, `each` guessers per address.
double GuessRate(std::uint16_t port, const std::vector<std::string>& sources, int each) {
  std::vector<std::thread> warm;
  for (const auto& s : sources) warm.emplace_back([&, s] { Warm(port, s); });
  for (auto& t : warm) t.join();
  std::atomic<bool> stop{false};
  std::atomic<long> checked{0};
  std::vector<std::thread> guessers;
  const auto start = Clock::now();
  for (const auto& s : sources)
    for (int i = 0; i < each; ++i)
      guessers.emplace_back([&, s, i] {
        for (int n = 0; !stop; ++n)
          if (Guess(port, s, std::to_string(1000 + (i * 97 + n) % 8000)) == 5) ++checked;
      });
  std::this_thread::sleep_until(start + kRound);
  stop = true;
  for (auto& t : guessers) t.join();
  return checked / std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Address(int n) {
  return "127.0." + std::to_string(10 + n / 250) + "." + std::to_string(1 + n % 250);
}

}  // namespace

int main() {
  const double reference = 1.0 / std::chrono::duration<double>(kDelay).count();
  int next = 0;
  {
    TServiceHarness h(0);
    h.Service().pin_penalty.delay = kDelay;
    std::vector<double> rates;
    for (int r = 0; r < kRounds; ++r) rates.push_back(GuessRate(h.Port(), {Address(next++)}, 64));
    const double value = Median(rates);
    PrintRatioLine("pin_guesses_per_second_in_penalty", value, "guesses/s", reference,
                   value / reference, "ratio<=1.50", value / reference <= 1.5);
  }
  {
    TServiceHarness h(0);
    h.Service().pin_penalty.delay = kDelay;
    std::vector<double> one, ten;
    for (int r = 0; r < kRounds; ++r) {
      one.push_back(GuessRate(h.Port(), {Address(next++)}, 8));
      std::vector<std::string> sources;
      for (int i = 0; i < 10; ++i) sources.push_back(Address(next++));
      ten.push_back(GuessRate(h.Port(), sources, 8));
    }
    const double value = Median(ten), ref = Median(one);
    std::printf("INFO one address %.2f guesses/s, ten addresses %.2f guesses/s\n", ref, value);
    PrintRatioLine("pin_guesses_per_second_10_addresses", value, "guesses/s", ref,
                   ref > 0 ? value / ref : 0, "ratio<=2.00", ref > 0 && value / ref <= 2.0);
  }
  return 0;
}
