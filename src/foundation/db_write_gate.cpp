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
  // A prioritised writer goes ahead of the others, but not twice in a row while others wait:
  // many uploads at once must not hold every document back.
  const bool turn = turn_.wait_for(lock, limit, [&] {
    if (depth_ > 0) return false;
    const std::size_t others = waiting_ - priority_waiting_;
    return priority ? !(last_was_priority_ && others > 0)
                    : priority_waiting_ == 0 || last_was_priority_;
  });
  --waiting_;
  if (priority) --priority_waiting_;
  if (!turn) {
    // A waiter that gave up may have held others back.
    turn_.notify_all();
    return false;
  }
  owner_ = self;
  depth_ = 1;
  last_was_priority_ = priority;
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
