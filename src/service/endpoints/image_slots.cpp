#include "service/endpoints/image_slots.h"

#include "rendering/canvas/drawable_row.h"

namespace korvane {

std::int64_t ImagePixelsInFlight(std::int32_t width) {
  return 2 * std::int64_t{width} * MaxImageHeight;
}

TImageSlots::TSlot::TSlot(TImageSlots& slots, std::int64_t pixels)
    : slots_(slots), pixels_(pixels) {
  MutexLock lock(slots_.mutex_);
  ++slots_.waiting_;
  // In the order of arrival, so that small images never keep a large one waiting for good; alone
  // when nothing else is drawn, else within the budget.
  const std::uint64_t turn = slots_.next_turn_++;
  slots_.freed_.wait(lock.Native(), [&]() REQUIRES(slots_.mutex_) {
    return turn == slots_.serving_ &&
           (slots_.drawing_ == 0 || slots_.in_flight_ + pixels_ <= slots_.budget_);
  });
  --slots_.waiting_;
  ++slots_.drawing_;
  ++slots_.serving_;
  slots_.in_flight_ += pixels_;
  lock.Unlock();
  slots_.freed_.notify_all();  // the next in line may fit too
}

TImageSlots::TSlot::~TSlot() {
  {
    MutexLock lock(slots_.mutex_);
    --slots_.drawing_;
    slots_.in_flight_ -= pixels_;
  }
  slots_.freed_.notify_all();
}

int TImageSlots::Drawing() const {
  MutexLock lock(mutex_);
  return drawing_;
}

int TImageSlots::Waiting() const {
  MutexLock lock(mutex_);
  return waiting_;
}

std::int64_t TImageSlots::PixelsInFlight() const {
  MutexLock lock(mutex_);
  return in_flight_;
}

}  // namespace korvane
