// How many document images are drawn at once. Each drawing holds a working bitmap of up to
// 268 MB (8192 pixels wide and high at the largest size), so the connection threads may not all
// draw together; a request beyond the limit waits for a slot.
#pragma once

#include <condition_variable>
#include <mutex>

namespace korvane {

inline constexpr int kMaxImagesDrawnAtOnce = 4;

class TImageSlots {
 public:
  explicit TImageSlots(int limit = kMaxImagesDrawnAtOnce) : limit_(limit) {}

  // One slot for the lifetime of the object.
  class TSlot {
   public:
    explicit TSlot(TImageSlots& slots);
    ~TSlot();
    TSlot(const TSlot&) = delete;
    TSlot& operator=(const TSlot&) = delete;

   private:
    TImageSlots& slots_;
  };

  int Drawing() const;
  int Waiting() const;

 private:
  const int limit_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  int drawing_ = 0;
  int waiting_ = 0;
};

}  // namespace korvane
