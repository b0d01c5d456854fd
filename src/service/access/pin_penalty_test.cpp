// The PIN guessing penalty: a guessing address is slowed and bounded, a correct PIN from it is
// still served, other addresses are untouched, the penalty ends with its minute; many addresses
// together are slowed beyond a service-wide bound, their right PINs as much as their wrong ones;
// guessers waiting their turn hold no more than a few request threads and do not hold up a stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <latch>
#include <mutex>

#include "service/endpoints/request_guard.h"
#include "service/testing/http_service.h"
#include "service/testing/service_core.h"

namespace korvane {
namespace {

using namespace service_test;

// Set by the test's wait_until on the thread whose request waited a turn.
thread_local bool t_waited = false;

std::string GuesserAddress(int n) {
  return "127.0." + std::to_string(10 + n / 250) + "." + std::to_string(1 + n % 250);
}

class PinPenaltyTest : public ServiceTest {
 protected:
  // The guard of an operator endpoint for a request from address; the code it failed with.
  int Guard(const std::string& pin, const std::string& address) {
    TRestRequest request = Post("{}", pin, address);
    try {
      TRequestGuard guard(Service(), request, "GetKKMList");
      return 0;
    } catch (const std::exception& e) {
      return GetHelpContext(e);
    }
  }
};

TEST_F(PinPenaltyTest, AGuesserIsSlowedAndBoundedOthersAreNot) {
  StoreOperator("4321", lrCashier);
  auto& penalty = Service().pin_penalty;
  penalty.delay = 100ms;
  std::vector<std::string> warnings;
  penalty.warn = [&](const std::string& line) { warnings.push_back(line); };
  const std::string guesser = "127.0.0.1", neighbour = "127.0.0.2";

  OnWorker([&] {
    for (int i = 0; i < kPinPenaltyWrongLimit - 1; ++i) EXPECT_EQ(Guard("1000", guesser), 5);
    EXPECT_EQ(Guard("", guesser), 5);  // an empty string guesses nothing
    EXPECT_FALSE(penalty.InPenalty(guesser));
    EXPECT_EQ(Guard("1001", guesser), 5);
    return 0;
  });
  EXPECT_TRUE(penalty.InPenalty(guesser));
  EXPECT_FALSE(penalty.InPenalty(neighbour));

  // Eight requests at once, six with the right PIN (tills behind one proxy) and two guesses:
  // each waits its turn, the turns one delay apart, and each is then judged by its PIN.
  std::mutex turns_mutex;
  std::vector<std::chrono::steady_clock::time_point> turns;
  penalty.wait_until = [&](std::chrono::steady_clock::time_point turn) {
    std::lock_guard lock(turns_mutex);
    turns.push_back(turn);
  };
  std::atomic<int> served{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      const int code = Guard(i < 6 ? "4321" : "1002", guesser);
      EXPECT_EQ(code, i < 6 ? 0 : 5) << i;
      (code == 0 ? served : refused)++;
    });
  RunMainThreadUntil([&] { return served + refused == 8; }, 1ms);
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, 6);
  ASSERT_EQ(turns.size(), 8u);
  std::sort(turns.begin(), turns.end());
  for (std::size_t i = 1; i < turns.size(); ++i) EXPECT_GE(turns[i] - turns[i - 1], penalty.delay);

  // Beyond its queue an address is refused unchecked, with an answer that says it is slowed.
  penalty.queue_limit = 2;
  std::latch waiting(2);
  std::latch go(1);
  penalty.wait_until = [&](std::chrono::steady_clock::time_point) {
    waiting.count_down();
    go.wait();
  };
  std::vector<std::thread> queued;
  std::atomic<int> queued_done{0};
  for (int i = 0; i < 2; ++i)
    queued.emplace_back([&] {
      EXPECT_EQ(Guard("4321", guesser), 0);
      ++queued_done;
    });
  waiting.wait();
  const int over = OnWorker([&] {
    TRestRequest request = Post("{}", "4321", guesser);
    try {
      TRequestGuard guard(Service(), request, "GetKKMList");
      return 0;
    } catch (const std::exception& e) {
      EXPECT_EQ(GetHttpStatus(e), 429);
      EXPECT_NE(std::string(e.what()).find("slowed"), std::string::npos) << e.what();
      return GetHelpContext(e);
    }
  });
  EXPECT_EQ(over, 1);
  go.count_down();
  RunMainThreadUntil([&] { return queued_done == 2; }, 1ms);
  for (auto& t : queued) t.join();
  penalty.wait_until = nullptr;

  OnWorker([&] {
    EXPECT_EQ(Guard("4321", guesser), 0);    // a correct PIN sent alone is served
    EXPECT_EQ(Guard("4321", neighbour), 0);  // other addresses are not in penalty
    return 0;
  });
  EXPECT_EQ(warnings.size(), 1u);  // one line per address and minute
  EXPECT_EQ(warnings[0].find("1002"), std::string::npos);
  clock_.Advance(kPinPenaltyWindowMs);
  EXPECT_FALSE(penalty.InPenalty(guesser));
}

TEST_F(PinPenaltyTest, ALookupThatFailsIsADatabaseErrorAndNoWrongPin) {
  StoreOperator("4321", lrCashier);
  const std::string tills = "127.0.0.1";
  OnWorker([&] { return Guard("4321", tills); });  // its row is remembered
  Exec("ALTER TABLE `TKKMOperator` RENAME TO `TKKMOperatorGone`");
  OnWorker([&] {
    for (int i = 0; i < 2 * kPinPenaltyWrongLimit; ++i) {
      EXPECT_EQ(Guard("4321", tills), 19);
      EXPECT_EQ(Guard("9999", tills), 19);
    }
    return 0;
  });
  EXPECT_FALSE(Service().pin_penalty.InPenalty(tills));
  Exec("ALTER TABLE `TKKMOperatorGone` RENAME TO `TKKMOperator`");
  EXPECT_EQ(OnWorker([&] { return Guard("4321", tills); }), 0);
}

TEST_F(PinPenaltyTest, ManyAddressesTogetherAreSlowedBeyondTheServiceWideBound) {
  StoreOperator("4321", lrCashier);
  auto& penalty = Service().pin_penalty;
  penalty.service_wrong_limit = 5;
  std::vector<std::string> warnings;
  penalty.warn = [&](const std::string& line) { warnings.push_back(line); };
  std::vector<std::chrono::steady_clock::time_point> turns;
  penalty.wait_until = [&](std::chrono::steady_clock::time_point turn) { turns.push_back(turn); };
  // One wrong PIN from each of twelve addresses: none of them is in penalty of its own. Past the
  // bound, the next check of an address that sent one waits its turn, right PIN as it is.
  OnWorker([&] {
    for (int i = 0; i < 12; ++i) {
      const std::string address = "127.0.1." + std::to_string(i);
      EXPECT_EQ(Guard("1000", address), 5);
      const std::size_t before = turns.size();
      EXPECT_EQ(Guard("4321", address), 0);
      EXPECT_EQ(turns.size() - before, i + 1 > penalty.service_wrong_limit ? 1u : 0u) << i;
      EXPECT_FALSE(penalty.InPenalty(address));
    }
    // An address that sent no wrong PIN does not wait.
    EXPECT_EQ(Guard("4321", "127.0.1.200"), 0);
    return 0;
  });
  // The turns past the bound are spaced one delay apart.
  ASSERT_EQ(turns.size(), 12u - 5u);
  for (std::size_t i = 1; i < turns.size(); ++i) EXPECT_GE(turns[i] - turns[i - 1], penalty.delay);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("from all addresses"), std::string::npos) << warnings[0];
  // With the minute over, the count starts afresh.
  clock_.Advance(kPinPenaltyWindowMs);
  turns.clear();
  OnWorker([&] { return Guard("1000", "127.0.2.1"); });
  OnWorker([&] { return Guard("4321", "127.0.2.1"); });
  EXPECT_TRUE(turns.empty());
}

// 64 guessers at each of many addresses, all in penalty, one right PIN among their guesses: every
// check, the right one too, waits a turn of the one service-wide sequence, so that all addresses
// together are checked no faster than one, and a hit is learnt no sooner than a miss.
TEST_F(PinPenaltyTest, GuessersAtManyAddressesAreCheckedOneTurnAtATime) {
  constexpr int kEach = 64;
  for (const int addresses : {10, 40}) {
    SCOPED_TRACE(addresses);
    TPinPenalty penalty;
    penalty.service_wrong_limit = addresses;  // passed by the addresses' own penalties
    penalty.waiting_limit = addresses * kEach;
    std::mutex turns_mutex;
    std::vector<std::chrono::steady_clock::time_point> turns;
    penalty.wait_until = [&](std::chrono::steady_clock::time_point turn) {
      t_waited = true;
      std::lock_guard lock(turns_mutex);
      turns.push_back(turn);
    };
    std::vector<std::string> sources;
    for (int a = 0; a < addresses; ++a) sources.push_back(GuesserAddress(a));
    for (const auto& source : sources)
      for (int i = 0; i < kPinPenaltyWrongLimit; ++i) penalty.Checked(source, false, false);

    std::atomic<int> checked{0};
    std::atomic<bool> right_waited{false};
    std::vector<std::thread> guessers;
    for (const auto& source : sources)
      for (int g = 0; g < kEach; ++g)
        guessers.emplace_back([&, source, g] {
          t_waited = false;
          TPinPenalty::TTicket ticket = penalty.Enter(source);
          if (!ticket.Admitted()) return;
          const bool right = source == sources.back() && g == kEach - 1;
          penalty.Checked(source, false, right);
          ++checked;
          if (right) right_waited = t_waited;
        });
    for (auto& t : guessers) t.join();
    EXPECT_EQ(checked, addresses * kEach);
    EXPECT_TRUE(right_waited);
    ASSERT_EQ(turns.size(), static_cast<std::size_t>(addresses * kEach));
    std::sort(turns.begin(), turns.end());
    int closer = 0;
    for (std::size_t i = 1; i < turns.size(); ++i)
      closer += turns[i] - turns[i - 1] < penalty.delay;
    EXPECT_EQ(closer, 0) << "turns closer than one delay";

    t_waited = false;
    EXPECT_TRUE(penalty.Enter("127.0.9.9").Admitted());  // no wrong PIN from there: no wait
    EXPECT_FALSE(t_waited);
  }
}

// One request from the source address (a loopback address of its own): HTTP status and envelope
// code; -1 for what did not come.
std::pair<int, int> Ask(std::uint16_t port, const std::string& source, const std::string& line,
                        const std::string& pin) {
  std::pair<int, int> out{-1, -1};
  const int fd = fakes::ConnectFrom(source, port);
  if (fd < 0) return out;
  {
    std::string request = line + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!pin.empty()) request += "Authorization: Bearer " + pin + "\r\n";
    request += "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    std::string answer;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 30'000) > 0;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      }
    }
    std::sscanf(answer.c_str(), "HTTP/1.1 %d", &out.first);
    if (const auto at = answer.find("\"response_code\":"); at != std::string::npos)
      out.second = std::atoi(answer.c_str() + at + 16);
  }
  ::close(fd);
  return out;
}

// Polls for the condition (no timing is asserted: the deadline only ends a failing test).
template <class Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// 20 addresses with 64 guessers each against a listener of 16 request threads, their turns an
// hour away: a few wait, the others are refused unchecked at once, and meanwhile another address
// is served a Ping and a right PIN. A stop ends the waits at once, unchecked.
TEST(PinPenaltyThreadsTest, WaitingGuessersHoldNoThreadOthersNeedAndNoStop) {
  constexpr int kAddresses = 20, kEach = 64, kWaiting = 8;
  TRestServerLimits limits;
  limits.max_connections = 16;
  TServiceHarness h(R"({"http_port": 0, "log_level_to_file": 0, "log_level_to_screen": 0,
                        "db_driver": "SQLite", "db_name": "KRVNE"})",
                    limits);
  TPinPenalty& penalty = h.Service().pin_penalty;
  penalty.delay = std::chrono::hours(1);
  penalty.waiting_limit = kWaiting;
  for (int a = 0; a < kAddresses; ++a)
    for (int i = 0; i < kPinPenaltyWrongLimit; ++i)
      penalty.Checked(GuesserAddress(a), false, false);

  // What each guesser was answered; lost: no answer at all.
  std::atomic<int> refused{0}, checked{0}, other{0}, lost{0};
  std::vector<std::thread> guessers;
  for (int a = 0; a < kAddresses; ++a)
    for (int g = 0; g < kEach; ++g)
      guessers.emplace_back([&, a, g] {
        const std::string pin = g == 0 ? std::string(kAdminPin) : std::to_string(1000 + g);
        const auto [status, code] = Ask(h.Port(), GuesserAddress(a), "POST /GetKKMList", pin);
        if (status < 0)
          ++lost;
        else if (status == 429 && code == 1)
          ++refused;
        else if (code == 0 || code == 5)
          ++checked;
        else
          ++other;
      });
  EXPECT_TRUE(Eventually([&] {
    return refused == kAddresses * kEach - kWaiting && penalty.Waiting() == kWaiting;
  })) << refused
      << " refused, " << penalty.Waiting() << " waiting";

  EXPECT_EQ(Ask(h.Port(), "127.0.0.99", "GET /Ping", ""), std::make_pair(200, 0));
  EXPECT_EQ(Ask(h.Port(), "127.0.0.99", "POST /GetKKMList", std::string(kAdminPin)),
            std::make_pair(200, 0));
  EXPECT_EQ(penalty.Waiting(), kWaiting);  // answered while the guessers were still held
  EXPECT_EQ(checked, 0);

  // A stop (as on SIGTERM) answers the waiting ones at once.
  auto stopped = std::async(std::launch::async, [&] { h.Service().Stop(); });
  const bool all_answered =
      Eventually([&] { return refused + checked + other == kAddresses * kEach; });
  EXPECT_TRUE(all_answered);
  if (!all_answered) penalty.Interrupt();  // a failing test still ends
  stopped.wait();
  for (auto& t : guessers) t.join();
  EXPECT_EQ(refused, kAddresses * kEach);
}

}  // namespace
}  // namespace korvane
