/*
 * Bounds how many images are drawn at once. A TSlot counts itself as waiting until fewer than
 * limit_ are drawing, then takes a slot. Its destructor frees the slot and wakes one waiter.
 */
#include "service/image_slots.h"

namespace korvane {

TImageSlots::TSlot::TSlot(TImageSlots& slots) : slots_(slots) {
  std::unique_lock lock(slots_.mutex_);
  ++slots_.waiting_;
  slots_.freed_.wait(lock, [&] { return slots_.drawing_ < slots_.limit_; });
  --slots_.waiting_;
  ++slots_.drawing_;
}

TImageSlots::TSlot::~TSlot() {
  {
    std::lock_guard lock(slots_.mutex_);
    --slots_.drawing_;
  }
  slots_.freed_.notify_one();
}

int TImageSlots::Drawing() const {
  std::lock_guard lock(mutex_);
  return drawing_;
}

int TImageSlots::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace korvane
