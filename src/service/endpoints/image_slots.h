// How much document-image memory may be in flight at once. A drawing holds a working bitmap of
// its width x 8192 pixels and, while it writes the PNG, a copy of the drawn part of the same
// width: up to 2 x width x 8192 pixels of 4 bytes (one 8192 x 8192 image adds about 512 MB to
// the process at its peak, bench/image_memory.sh). The drawings share one budget of pixels, so
// the connection threads cannot all draw large images together; a request beyond it waits, and a
// request larger than the whole budget draws alone.
//
// A waiting request goes as soon as it fits, ahead of earlier ones that do not (a small reprint
// need not wait for large images), but a waiting request is passed only so many times: then no
// later one goes before it, and it draws once the drawings of that moment leave it room. One
// caller may have only a few requests waiting, and a request waits only so long; either way it
// is answered busy and nothing is drawn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <string_view>

#include "foundation/core/thread_annotations.h"

namespace korvane {

// 192 Mi pixels, about 800 MB of bitmaps: one image of the largest size and some smaller ones at
// a time, or 16 images 384 px wide.
inline constexpr std::int64_t kImagePixelBudget = std::int64_t{192} << 20;

// The pixels a drawing of that width (in pixels) holds at most.
std::int64_t ImagePixelsInFlight(std::int32_t width);

struct TImageSlotLimits {
  std::int64_t pixel_budget = kImagePixelBudget;
  // Requests one caller may have waiting; one more that would wait is refused at once.
  int waiting_per_caller = 3;
  // Later requests that may go ahead of a waiting one: as many as the budget holds small images.
  int passes = 16;
  // How long a request waits for its share, on the service's clock (Now()), as long as a register
  // take waits; and how often a waiting request looks at that clock.
  std::chrono::milliseconds wait_limit{20'000};
  std::chrono::milliseconds poll{100};
};

class TImageSlots {
 public:
  explicit TImageSlots(const TImageSlotLimits& limits = {}) : limits_(limits) {}
  explicit TImageSlots(std::int64_t pixel_budget) : TImageSlots(WithBudget(pixel_budget)) {}

  // Its pixels out of the budget for the lifetime of the object. Raises 69 (kkm_is_busy_too_long)
  // when the caller (its PIN) has too many requests waiting already, or when the wait runs out.
  class TSlot {
   public:
    TSlot(TImageSlots& slots, std::int64_t pixels, std::string_view caller = {});
    ~TSlot();
    TSlot(const TSlot&) = delete;
    TSlot& operator=(const TSlot&) = delete;

   private:
    TImageSlots& slots_;
    std::int64_t pixels_;
  };

  int Drawing() const;
  int Waiting() const;
  std::int64_t PixelsInFlight() const;

 private:
  struct TWaiter {
    std::int64_t pixels;
    int passed = 0;  // later requests that went ahead of it
  };
  using TQueue = std::list<TWaiter>;

  static TImageSlotLimits WithBudget(std::int64_t pixel_budget) {
    TImageSlotLimits limits;
    limits.pixel_budget = pixel_budget;
    return limits;
  }
  bool Fits(std::int64_t pixels) const REQUIRES(mutex_);
  // The request that may take its share now, or the end.
  TQueue::iterator Next() REQUIRES(mutex_);

  const TImageSlotLimits limits_;
  mutable Mutex mutex_;
  std::condition_variable changed_;
  int drawing_ GUARDED_BY(mutex_) = 0;
  std::int64_t in_flight_ GUARDED_BY(mutex_) = 0;
  TQueue queue_ GUARDED_BY(mutex_);  // in the order of arrival
  std::map<std::string, int, std::less<>> waiting_by_caller_ GUARDED_BY(mutex_);
};

}  // namespace korvane
