// The PIN guessing penalty: a guessing address is slowed and bounded, a correct PIN from it is
// still served, other addresses are untouched, the penalty ends with its minute.
#include <gtest/gtest.h>

#include "service/request_guard.h"
#include "service/service_test_support.h"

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
  auto& penalty = Service().FPinPenalty;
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

  // Eight guesses at once: two are checked (after the wait), the rest refused unchecked.
  std::atomic<int> slow{0}, fast{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(Guard("1002", guesser), 5);
      (std::chrono::steady_clock::now() - t0 >= 100ms ? slow : fast)++;
    });
  RunMainThreadUntil([&] { return slow + fast == 8; }, 1ms);
  for (auto& t : threads) t.join();
  EXPECT_LE(slow, kPinPenaltyConcurrency);
  EXPECT_GE(fast, 8 - kPinPenaltyConcurrency);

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

}  // namespace
}  // namespace korvane
