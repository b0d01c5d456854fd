// How much document-image memory may be in flight at once. A drawing holds a working bitmap of
// its width x 8192 pixels and, while it writes the PNG, a copy of the drawn part of the same
// width: up to 2 x width x 8192 pixels of 4 bytes (one 8192 x 8192 image adds about 512 MB to
// the process at its peak, bench/image_memory.sh). The drawings share one budget of pixels, so
// the connection threads cannot all draw large images together; a request beyond it waits, and a
// request larger than the whole budget draws alone.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "foundation/core/thread_annotations.h"

namespace korvane {

// 192 Mi pixels, about 800 MB of bitmaps: one image of the largest size and some smaller ones at
// a time, or 16 images 384 px wide.
inline constexpr std::int64_t kImagePixelBudget = std::int64_t{192} << 20;

// The pixels a drawing of that width (in pixels) holds at most.
std::int64_t ImagePixelsInFlight(std::int32_t width);

class TImageSlots {
 public:
  explicit TImageSlots(std::int64_t pixel_budget = kImagePixelBudget) : budget_(pixel_budget) {}

  // Its pixels out of the budget for the lifetime of the object.
  class TSlot {
   public:
    TSlot(TImageSlots& slots, std::int64_t pixels);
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
  const std::int64_t budget_;
  mutable Mutex mutex_;
  std::condition_variable freed_;
  int drawing_ GUARDED_BY(mutex_) = 0;
  int waiting_ GUARDED_BY(mutex_) = 0;
  std::int64_t in_flight_ GUARDED_BY(mutex_) = 0;
  std::uint64_t next_turn_ GUARDED_BY(mutex_) = 0;
  std::uint64_t serving_ GUARDED_BY(mutex_) = 0;
};

}  // namespace korvane
