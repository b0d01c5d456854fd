// The PIN guessing penalty: a guessing address is slowed and bounded, a correct PIN from it is
// still served, other addresses are untouched, the penalty ends with its minute; many addresses
// together are slowed beyond a service-wide bound, right PINs never.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <mutex>

#include "service/endpoints/request_guard.h"
#include "service/testing/service_core.h"

namespace korvane {
namespace {

using namespace service_test;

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
  // One wrong PIN from each of twelve addresses: none of them is in penalty of its own.
  OnWorker([&] {
    for (int i = 0; i < 12; ++i) {
      const std::string address = "127.0.1." + std::to_string(i);
      EXPECT_EQ(Guard("1000", address), 5);
      EXPECT_EQ(Guard("4321", address), 0);  // right PINs never wait
      EXPECT_FALSE(penalty.InPenalty(address));
    }
    return 0;
  });
  // The wrong answers past the bound are spaced one delay apart.
  ASSERT_EQ(turns.size(), 12u - 5u);
  for (std::size_t i = 1; i < turns.size(); ++i) EXPECT_GE(turns[i] - turns[i - 1], penalty.delay);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("from all addresses"), std::string::npos) << warnings[0];
  // With the minute over, the count starts afresh.
  clock_.Advance(kPinPenaltyWindowMs);
  turns.clear();
  OnWorker([&] { return Guard("1000", "127.0.2.1"); });
  EXPECT_TRUE(turns.empty());
}

}  // namespace
}  // namespace korvane
