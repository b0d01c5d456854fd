// The drawing budget: shares taken within the budget, the first that fits first, a waiting share
// passed only so often, a share larger than the whole budget taken alone; a caller's waiting
// shares bounded and a wait that runs out, both answered busy.
#include "service/endpoints/image_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/datetime.h"
#include "foundation/core/result_codes.h"
#include "rendering/canvas/drawable_row.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(ImageSlots, TheLargestWidthTakesBothBitmapsAndTheBudgetHoldsOneOfThem) {
  EXPECT_EQ(ImagePixelsInFlight(384), 2 * 384 * MaxImageHeight);
  EXPECT_LE(ImagePixelsInFlight(8192), kImagePixelBudget);
  EXPECT_GT(2 * ImagePixelsInFlight(8192), kImagePixelBudget);
}

// Shares asked one after another while the first ones are held: which of them are given once
// every request has come in.
TEST(ImageSlots, TheFirstShareThatFitsTheFreeRoomGoesAndAWaitingOneIsPassedOnlySoOften) {
  const struct {
    const char* what;
    std::vector<std::int64_t> shares;
    const char* given;  // '1': given its share at once
    int passes = 16;
  } cases[] = {
      {"all fit", {30, 30, 40}, "111"},
      {"the third exceeds the budget", {50, 40, 20}, "110"},
      {"a small one goes ahead of a large one that does not fit", {60, 50, 10}, "101"},
      {"larger than the budget: alone, when nothing else is drawn", {150, 10}, "10"},
      {"larger than the budget waits for the others, a small one goes ahead", {10, 150, 10}, "101"},
      {"passed twice, the large one is next", {60, 50, 10, 10, 10}, "10110", 2},
      {"never passed", {60, 50, 10}, "100", 0},
  };
  for (const auto& c : cases) {
    TImageSlotLimits limits;
    limits.pixel_budget = 100;
    limits.passes = c.passes;
    TImageSlots slots(limits);
    std::vector<std::unique_ptr<std::atomic<bool>>> given;
    std::vector<std::jthread> requests;
    std::atomic<bool> done{false};
    int expected_drawing = 0;
    for (std::size_t i = 0; i < c.shares.size(); ++i) {
      const std::int64_t share = c.shares[i];
      expected_drawing += c.given[i] == '1';
      given.push_back(std::make_unique<std::atomic<bool>>(false));
      std::atomic<bool>& mine = *given.back();
      const int before = slots.Drawing() + slots.Waiting();
      // Each of its own caller: the bound on one caller's waiting shares plays no part here.
      requests.emplace_back([&slots, &mine, &done, share, i] {
        TImageSlots::TSlot slot(slots, share, "caller " + std::to_string(i));
        mine = true;
        while (!done) std::this_thread::sleep_for(1ms);
      });
      // In order: each request has arrived before the next is made.
      for (int n = 0; n < 5000 && slots.Drawing() + slots.Waiting() == before; ++n)
        std::this_thread::sleep_for(1ms);
    }
    for (int n = 0; n < 5000 && slots.Drawing() < expected_drawing; ++n)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // a share given too many would show now
    EXPECT_EQ(slots.Drawing(), expected_drawing) << c.what;
    for (std::size_t i = 0; i < given.size(); ++i)
      EXPECT_EQ(*given[i], c.given[i] == '1') << c.what << ", request " << i;
    // Every waiting share is given in the end.
    done = true;
    requests.clear();
    EXPECT_EQ(slots.PixelsInFlight(), 0) << c.what;
    EXPECT_EQ(slots.Waiting(), 0) << c.what;
  }
}

// More requests than the budget holds, on a clock moved by hand: one caller's requests beyond
// its bound are refused at once, and the waiting ones give up at their deadline; each is answered
// busy without a share, and the share being drawn is left as it was.
TEST(ImageSlots, OneCallersWaitingSharesAreBoundedAndAWaitGivesUpAtItsDeadline) {
  TManualClock clock(TDateTime{45'000 * kMsPerDay});
  SetClock(&clock);
  TImageSlotLimits limits;
  limits.pixel_budget = 100;
  limits.waiting_per_caller = 2;
  limits.wait_limit = 20s;
  limits.poll = 1ms;
  TImageSlots slots(limits);
  const auto busy_code = [&](std::int64_t share, const std::string& caller) {
    try {
      TImageSlots::TSlot slot(slots, share, caller);
      return 0;
    } catch (const std::exception& e) {
      return GetHelpContext(e);
    }
  };
  std::optional<TImageSlots::TSlot> drawing;
  drawing.emplace(slots, 100, "cashier");
  const struct {
    std::int64_t share;
    const char* caller;
  } waiting[] = {{100, "cashier"}, {10, "cashier"}, {10, "another cashier"}};
  std::vector<std::atomic<int>> codes(std::size(waiting));
  for (auto& code : codes) code = -1;
  std::vector<std::jthread> requests;
  for (std::size_t i = 0; i < std::size(waiting); ++i)
    requests.emplace_back([&, i] { codes[i] = busy_code(waiting[i].share, waiting[i].caller); });
  for (int n = 0; n < 5000 && slots.Waiting() < 3; ++n) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(slots.Waiting(), 3);
  // A third of the cashier's is answered before the clock moves; it never waits.
  std::atomic<int> third{-1};
  requests.emplace_back([&] { third = busy_code(10, "cashier"); });
  for (int n = 0; n < 5000 && third == -1; ++n) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(third, rc::kkm_is_busy_too_long);
  EXPECT_EQ(slots.Waiting(), 3);
  clock.Advance(19'999);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(slots.Waiting(), 3) << "given up before the deadline";
  clock.Advance(1);
  for (int n = 0; n < 5000 && slots.Waiting() > 0; ++n) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(slots.Waiting(), 0);
  EXPECT_EQ(slots.Drawing(), 1);
  EXPECT_EQ(slots.PixelsInFlight(), 100);
  drawing.reset();  // had one not given up, it would be given its share now
  requests.clear();
  for (std::size_t i = 0; i < codes.size(); ++i)
    EXPECT_EQ(codes[i].load(), rc::kkm_is_busy_too_long) << "request " << i;
  // The bound counts waiting shares only: they are gone, and the budget is free again.
  EXPECT_EQ(busy_code(100, "cashier"), 0);
  SetClock(nullptr);
}

}  // namespace
}  // namespace korvane
