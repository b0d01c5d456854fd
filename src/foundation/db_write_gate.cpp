#include "foundation/db_write_gate.h"

#include <map>

namespace korvane {

namespace {

thread_local int t_priority = 0;

}  // namespace

TDBWritePriority::TDBWritePriority() noexcept {
  ++t_priority;
}

TDBWritePriority::~TDBWritePriority() {
  --t_priority;
}

bool TDBWritePriority::Active() noexcept {
  return t_priority > 0;
}

std::shared_ptr<TDBWriteGate> TDBWriteGate::Of(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<TDBWriteGate>> gates;
  std::lock_guard lock(mutex);
  std::weak_ptr<TDBWriteGate>& slot = gates[path];
  std::shared_ptr<TDBWriteGate> gate = slot.lock();
  if (!gate) {
    gate = std::make_shared<TDBWriteGate>();
    slot = gate;
  }
  return gate;
}

bool TDBWriteGate::Enter(std::chrono::milliseconds limit) {
  const std::thread::id self = std::this_thread::get_id();
  const bool priority = TDBWritePriority::Active();
  std::unique_lock lock(mutex_);
  if (depth_ > 0 && owner_ == self) {
    ++depth_;
    return true;
  }
  ++waiting_;
  if (priority) ++priority_waiting_;
  const bool turn = turn_.wait_for(
      lock, limit, [&] { return depth_ == 0 && (priority || priority_waiting_ == 0); });
  --waiting_;
  if (priority) --priority_waiting_;
  if (!turn) {
    // A priority waiter that gave up may have held the others back.
    if (priority) turn_.notify_all();
    return false;
  }
  owner_ = self;
  depth_ = 1;
  return true;
}

void TDBWriteGate::Leave() {
  {
    std::lock_guard lock(mutex_);
    if (depth_ == 0 || --depth_ > 0) return;
    owner_ = {};
  }
  turn_.notify_all();
}

std::size_t TDBWriteGate::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace korvane
