/*
 * Keeps one record per client address under one mutex. Checked counts wrong non-empty access
 * strings and switches the penalty on; Enter reads that record and, in penalty, counts the request
 * as in passage and sleeps outside the lock. The ticket gives its slot back through Leave when
 * destroyed or overwritten by a move. Current is the only place that ends an address's minute and
 * trims the table.
 */
#include "service/pin_penalty.h"

#include <thread>

namespace korvane {

TPinPenalty::TTicket::~TTicket() {
  Leave();
}

void TPinPenalty::TTicket::Leave() noexcept {
  // The owner is cleared first, so a moved-from or already released ticket never decrements twice.
  if (owner_) std::exchange(owner_, nullptr)->Leave(address_);
}

TPinPenalty::TAddress& TPinPenalty::Current(const std::string& address, std::int64_t now) {
  // Addresses whose minute has ended are forgotten, so the table stays as small as the traffic.
  if (addresses_.size() > 4096)
    std::erase_if(addresses_, [&](const auto& kv) {
      return kv.second.in_passage == 0 && now - kv.second.window_start >= kPinPenaltyWindowMs;
    });
  TAddress& a = addresses_[address];
  // An address with no wrong strings has nothing to reset. Otherwise, 60000 ms after window_start
  // the record starts over, keeping in_passage because outstanding tickets will still call Leave.
  if (a.wrong > 0 && now - a.window_start >= kPinPenaltyWindowMs) {
    const int in_passage = a.in_passage;
    a = TAddress{};
    a.in_passage = in_passage;
  }
  return a;
}

TPinPenalty::TTicket TPinPenalty::Enter(const std::string& address) {
  TTicket ticket;
  {
    std::lock_guard lock(mutex_);
    TAddress& a = Current(address, Now().ms);
    // Outside a penalty the ticket has no owner, so its destructor changes nothing.
    if (!a.penalty) return ticket;
    if (a.in_passage >= kPinPenaltyConcurrency) {
      // A refused ticket also has no owner: it never took a slot, so it gives none back.
      ticket.admitted_ = false;
      return ticket;
    }
    ++a.in_passage;
    ticket.owner_ = this;
    ticket.address_ = address;
  }
  // The lock is released before the wait, so other addresses and Leave are not held up for the
  // delay.
  std::this_thread::sleep_for(delay);
  return ticket;
}

void TPinPenalty::Leave(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (auto it = addresses_.find(address); it != addresses_.end() && it->second.in_passage > 0)
    --it->second.in_passage;
}

void TPinPenalty::Checked(const std::string& address, bool access_string_empty, bool found) {
  if (access_string_empty || found) return;  // an empty string guesses nothing
  std::string line;
  {
    std::lock_guard lock(mutex_);
    const std::int64_t now = Now().ms;
    TAddress& a = Current(address, now);
    // The minute starts at the first wrong string: ten wrong strings starting at t=5000 put the
    // address in penalty until 65000.
    if (a.wrong == 0) a.window_start = now;
    if (++a.wrong >= kPinPenaltyWrongLimit && !a.penalty) a.penalty = true;
    if (a.penalty && !a.warned) {
      a.warned = true;
      line = "WARNING! PIN guessing from " + address + ": " + std::to_string(a.wrong) +
             " wrong access strings within a minute; its requests are slowed until " +
             FormatLogStamp(TDateTime{a.window_start + kPinPenaltyWindowMs});
    }
  }
  // The warning callback runs after the lock is released, so a callback that calls back into this
  // object does not deadlock.
  if (!line.empty() && warn) warn(line);
}

bool TPinPenalty::InPenalty(const std::string& address) {
  std::lock_guard lock(mutex_);
  return Current(address, Now().ms).penalty;
}

}  // namespace korvane
