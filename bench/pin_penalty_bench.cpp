// PIN guessing against the service over HTTP, in one process, each guesser a client address of
// its own on 127.0.0.0/8 (the connection is bound to it), the penalty's delay shortened to 50 ms.
// Every checked guess counts, right or wrong (the default administrator's PIN lies among them);
// a guess refused unchecked (429) does not, and its guesser tries again a moment later.
//
// pin_guesses_per_second_in_penalty: PINs checked a second from one address in penalty with 64
// guessers at once, against one guess per penalty delay; target ratio <= 1.5.
//
// pin_guesses_per_second_10_addresses, pin_guesses_per_second_40_addresses: PINs checked a second
// from 10 (40) addresses in penalty, 64 guessers each, against one address's (64 guessers),
// rounds alternating in one service, medians compared; target ratio <= 2. Each address is warmed
// into penalty first (past the service-wide bound its warming guesses wait their turns too).
//
// saveoperator_pin_probes_per_second: SaveOperator calls that set a PIN of the administrator's
// own probe operator (answered 200 or 12), a second, by one administrator from 8 addresses with 8
// probers each, against one guess per penalty delay; target ratio <= 1.5.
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
constexpr int kEach = 64;
constexpr auto kRetryAfter = 10ms;  // a guesser refused unchecked tries again this much later

struct TGuessAnswer {
  int status = -1;
  int code = -1;
  std::string answer;
  bool Checked() const { return status > 0 && status != 429 && code >= 0; }
};

// One POST of the body to /<endpoint> from the source address.
TGuessAnswer Ask(std::uint16_t port, const std::string& source, const std::string& endpoint,
                 const std::string& pin, const std::string& body) {
  TGuessAnswer out;
  const int fd = fakes::ConnectFrom(source, port);
  if (fd < 0) return out;
  {
    const std::string request =
        "POST /" + endpoint + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + pin +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.answer.append(buf, n);
      std::sscanf(out.answer.c_str(), "HTTP/1.1 %d", &out.status);
      const auto at = out.answer.find("\"response_code\":");
      if (at != std::string::npos) out.code = std::atoi(out.answer.c_str() + at + 16);
    }
  }
  ::close(fd);
  return out;
}

TGuessAnswer Guess(std::uint16_t port, const std::string& source, const std::string& pin) {
  return Ask(port, source, "GetKKMList", pin, "{}");
}

// Puts the address into penalty: wrong PINs until the service counts enough of them.
void Warm(std::uint16_t port, const std::string& source) {
  for (int i = 0; i < kPinPenaltyWrongLimit; ++i) Guess(port, source, "9999");
}

// Runs `each` callers per source for a round; each call returns whether it was checked. Checked
// calls a second.
template <class Call>
double Rate(const std::vector<std::string>& sources, int each, Call call) {
  std::atomic<bool> stop{false};
  std::atomic<long> checked{0};
  std::vector<std::thread> callers;
  const auto start = Clock::now();
  for (const auto& s : sources)
    for (int i = 0; i < each; ++i)
      callers.emplace_back([&, s, i] {
        for (int n = 0; !stop; ++n) {
          if (call(s, i, n))
            ++checked;
          else
            std::this_thread::sleep_for(kRetryAfter);
        }
      });
  std::this_thread::sleep_until(start + kRound);
  stop = true;
  for (auto& t : callers) t.join();
  return checked / std::chrono::duration<double>(Clock::now() - start).count();
}

// Checked guesses a second from the addresses, kEach guessers per address, after each is warmed.
double GuessRate(std::uint16_t port, const std::vector<std::string>& sources) {
  std::vector<std::thread> warm;
  for (const auto& s : sources) warm.emplace_back([&, s] { Warm(port, s); });
  for (auto& t : warm) t.join();
  return Rate(sources, kEach, [&](const std::string& s, int i, int n) {
    return Guess(port, s, std::to_string(1000 + (i * 97 + n) % 8000)).Checked();
  });
}

std::string Address(int n) {
  return "127.0." + std::to_string(10 + n / 250) + "." + std::to_string(1 + n % 250);
}

std::vector<std::string> Addresses(int& next, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(Address(next++));
  return out;
}

}  // namespace

int main() {
  const double reference = 1.0 / std::chrono::duration<double>(kDelay).count();
  int next = 0;
  {
    TServiceHarness h(0);
    h.Service().pin_penalty.delay = kDelay;
    std::vector<double> rates;
    for (int r = 0; r < kRounds; ++r) rates.push_back(GuessRate(h.Port(), Addresses(next, 1)));
    const double value = Median(rates);
    PrintRatioLine("pin_guesses_per_second_in_penalty", value, "guesses/s", reference,
                   value / reference, "ratio<=1.50", value / reference <= 1.5);
  }
  {
    TServiceHarness h(0);
    h.Service().pin_penalty.delay = kDelay;
    std::vector<double> one, ten, forty;
    for (int r = 0; r < kRounds; ++r) {
      one.push_back(GuessRate(h.Port(), Addresses(next, 1)));
      ten.push_back(GuessRate(h.Port(), Addresses(next, 10)));
      forty.push_back(GuessRate(h.Port(), Addresses(next, 40)));
    }
    const double ref = Median(one);
    std::printf("INFO one address %.2f guesses/s, 10 addresses %.2f, 40 addresses %.2f\n", ref,
                Median(ten), Median(forty));
    for (const auto& [name, rates] : {std::pair{"pin_guesses_per_second_10_addresses", &ten},
                                      std::pair{"pin_guesses_per_second_40_addresses", &forty}}) {
      const double value = Median(*rates);
      PrintRatioLine(name, value, "guesses/s", ref, ref > 0 ? value / ref : 0, "ratio<=2.00",
                     ref > 0 && value / ref <= 2.0);
    }
  }
  {
    TServiceHarness h(0);
    h.Service().pin_penalty.delay = kDelay;
    const std::string admin(kSecondAdminPin), local = "127.0.0.1";
    Ask(h.Port(), local, "SaveOperator", std::string(kAdminPin),
        R"({"name": "B", "access_pin": ")" + admin + R"(", "role": 1})");
    const TGuessAnswer made = Ask(h.Port(), local, "SaveOperator", admin,
                                  R"({"name": "probe", "access_pin": "3000", "role": 3})");
    const auto id_at = made.answer.find("\"id\":");
    if (made.code != 0 || id_at == std::string::npos) {
      std::fprintf(stderr, "pin_penalty_bench: the probe operator was not saved\n");
      return 1;
    }
    const std::string probe = R"({"id": )" +
                              std::to_string(std::atol(made.answer.c_str() + id_at + 5)) +
                              R"(, "role": 3, "access_pin": ")";
    const auto sources = Addresses(next, 8);
    std::vector<double> rates;
    for (int r = 0; r < kRounds; ++r)
      rates.push_back(Rate(sources, 8, [&](const std::string& s, int i, int n) {
        const std::string pin = std::to_string(1000 + (r * 4099 + i * 97 + n * 13) % 9000);
        const TGuessAnswer a = Ask(h.Port(), s, "SaveOperator", admin, probe + pin + "\"}");
        return a.Checked() && (a.code == 0 || a.code == 12);
      }));
    const double value = Median(rates);
    PrintRatioLine("saveoperator_pin_probes_per_second", value, "probes/s", reference,
                   value / reference, "ratio<=1.50", value / reference <= 1.5);
  }
  return 0;
}
