// The drawing budget: shares taken in the order of arrival, within the budget, and a share
// larger than the whole budget taken alone.
#include "service/endpoints/image_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "rendering/canvas/drawable_row.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(ImageSlots, TheLargestWidthTakesBothBitmapsAndTheBudgetHoldsOneOfThem) {
  EXPECT_EQ(ImagePixelsInFlight(384), 2 * 384 * MaxImageHeight);
  EXPECT_LE(ImagePixelsInFlight(8192), kImagePixelBudget);
  EXPECT_GT(2 * ImagePixelsInFlight(8192), kImagePixelBudget);
}

// Shares asked one after another while the first ones are held: which of them are drawing once
// every request has come in.
TEST(ImageSlots, SharesWithinTheBudgetInTheOrderOfArrival) {
  const struct {
    const char* what;
    std::vector<std::int64_t> shares;
    int drawing;  // the first this many are given their share at once
  } cases[] = {
      {"all fit", {30, 30, 40}, 3},
      {"the third exceeds the budget", {50, 40, 20}, 2},
      {"a small one waits behind a large one that does not fit", {60, 50, 10}, 1},
      {"larger than the budget: alone, when nothing else is drawn", {150, 10}, 1},
      {"larger than the budget waits for the others", {10, 150, 10}, 1},
  };
  for (const auto& c : cases) {
    TImageSlots slots(100);
    std::vector<std::unique_ptr<std::atomic<bool>>> given;
    std::vector<std::jthread> requests;
    std::atomic<bool> done{false};
    for (const std::int64_t share : c.shares) {
      given.push_back(std::make_unique<std::atomic<bool>>(false));
      std::atomic<bool>& mine = *given.back();
      const int before = slots.Drawing() + slots.Waiting();
      requests.emplace_back([&slots, &mine, &done, share] {
        TImageSlots::TSlot slot(slots, share);
        mine = true;
        while (!done) std::this_thread::sleep_for(1ms);
      });
      // In order: each request has arrived before the next is made.
      for (int i = 0; i < 5000 && slots.Drawing() + slots.Waiting() == before; ++i)
        std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < 5000 && slots.Drawing() < c.drawing; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // a share given too many would show now
    EXPECT_EQ(slots.Drawing(), c.drawing) << c.what;
    for (std::size_t i = 0; i < given.size(); ++i)
      EXPECT_EQ(*given[i], static_cast<int>(i) < c.drawing) << c.what << ", request " << i;
    done = true;
    requests.clear();
    EXPECT_EQ(slots.PixelsInFlight(), 0) << c.what;
    EXPECT_EQ(slots.Waiting(), 0) << c.what;
  }
}

}  // namespace
}  // namespace korvane
