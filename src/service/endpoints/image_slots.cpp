/*
 * Admits document-image drawings against one shared pixel budget through an arrival-ordered list
 * of waiters, guarded by a single mutex. A TSlot joins the list and waits until Next() picks it.
 * It then adds its pixels to in_flight_ and counts itself in drawing_; its destructor gives both
 * back and wakes the waiters. Next() lets a later waiter go ahead of an earlier one that does not
 * fit, but counts these passes.
 */
#include "service/endpoints/image_slots.h"

#include "foundation/core/datetime.h"
#include "foundation/core/result_codes.h"
#include "rendering/canvas/drawable_row.h"

namespace korvane {

std::int64_t ImagePixelsInFlight(std::int32_t width) {
  // Twice the width times MaxImageHeight: the working bitmap plus the copy held while the PNG is
  // written.
  return 2 * std::int64_t{width} * MaxImageHeight;
}

bool TImageSlots::Fits(std::int64_t pixels) const {
  // With nothing drawing, any request fits, so one larger than the whole budget draws alone.
  return drawing_ == 0 || in_flight_ + pixels <= limits_.pixel_budget;
}

TImageSlots::TQueue::iterator TImageSlots::Next() {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (Fits(it->pixels)) return it;
    // Once this waiter has been passed its limit, nothing behind it is chosen until it fits
    // itself.
    if (it->passed >= limits_.passes) break;  // nobody goes before it any more
  }
  return queue_.end();
}

TImageSlots::TSlot::TSlot(TImageSlots& slots, std::int64_t pixels, std::string_view caller)
    : slots_(slots), pixels_(pixels) {
  MutexLock lock(slots_.mutex_);
  const auto me = slots_.queue_.insert(slots_.queue_.end(), TWaiter{pixels});
  if (slots_.Next() != me) {
    auto mine = slots_.waiting_by_caller_.find(caller);
    if (mine == slots_.waiting_by_caller_.end())
      mine = slots_.waiting_by_caller_.emplace(std::string(caller), 0).first;
    // Removes the request and, if the caller has no other request waiting, the caller's entry too.
    const auto leave = [&]() REQUIRES(slots_.mutex_) {
      slots_.queue_.erase(me);
      if (mine->second == 0) slots_.waiting_by_caller_.erase(mine);
    };
    if (mine->second >= slots_.limits_.waiting_per_caller) {
      leave();
      throw CreateResultError(rc::kkm_is_busy_too_long);
    }
    ++mine->second;
    const TDateTime start = Now();
    while (slots_.Next() != me) {
      if (Now().ms - start.ms >= slots_.limits_.wait_limit.count()) {
        --mine->second;
        leave();
        lock.Unlock();
        // Its removal may make a later waiter the one Next() picks.
        slots_.changed_.notify_all();  // those it held back may go now
        throw CreateResultError(rc::kkm_is_busy_too_long);
      }
      slots_.changed_.wait_for(lock.Native(), slots_.limits_.poll);
    }
    if (--mine->second == 0) slots_.waiting_by_caller_.erase(mine);
  }
  // Each earlier waiter still in the list has now been passed once more.
  for (auto it = slots_.queue_.begin(); it != me; ++it) ++it->passed;
  slots_.queue_.erase(me);
  ++slots_.drawing_;
  slots_.in_flight_ += pixels_;
  lock.Unlock();
  slots_.changed_.notify_all();  // the next in line may fit too
}

TImageSlots::TSlot::~TSlot() {
  {
    MutexLock lock(slots_.mutex_);
    --slots_.drawing_;
    slots_.in_flight_ -= pixels_;
  }
  slots_.changed_.notify_all();
}

int TImageSlots::Drawing() const {
  MutexLock lock(mutex_);
  return drawing_;
}

int TImageSlots::Waiting() const {
  MutexLock lock(mutex_);
  return static_cast<int>(queue_.size());
}

std::int64_t TImageSlots::PixelsInFlight() const {
  MutexLock lock(mutex_);
  return in_flight_;
}

}  // namespace korvane
