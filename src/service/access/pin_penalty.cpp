#include "service/access/pin_penalty.h"

#include <algorithm>
#include <thread>

namespace korvane {

namespace {

// The current minute's count, started afresh when the minute has ended.
void Roll(std::int64_t now, std::int64_t& start, int& wrong, bool& warned) {
  if (wrong > 0 && now - start >= kPinPenaltyWindowMs) {
    wrong = 0;
    warned = false;
  }
  if (wrong == 0) start = now;
}

}  // namespace

TPinPenalty::TTicket::~TTicket() {
  Leave();
}

void TPinPenalty::TTicket::Leave() noexcept {
  if (owner_) std::exchange(owner_, nullptr)->Leave(address_);
}

TPinPenalty::TAddress& TPinPenalty::Current(const std::string& address, std::int64_t now) {
  // Addresses whose minute has ended are forgotten, so the table stays as small as the traffic.
  if (addresses_.size() > 4096)
    std::erase_if(addresses_, [&](const auto& kv) {
      return kv.second.in_passage == 0 && now - kv.second.window.start >= kPinPenaltyWindowMs;
    });
  TAddress& a = addresses_[address];
  if (a.window.wrong > 0 && now - a.window.start >= kPinPenaltyWindowMs) {
    a.window = {};
    a.penalty = false;
  }
  return a;
}

TPinPenalty::TTicket TPinPenalty::Enter(const std::string& address) {
  TTicket ticket;
  TSteady::time_point turn;
  {
    MutexLock lock(mutex_);
    TAddress& a = Current(address, Now().ms);
    if (!a.penalty) return ticket;
    if (a.in_passage >= queue_limit) {
      ticket.admitted_ = false;
      return ticket;
    }
    ++a.in_passage;
    ticket.owner_ = this;
    ticket.address_ = address;
    // One turn per delay for the whole address, in the order of arrival.
    turn = std::max(TSteady::now(), a.next_turn) + delay;
    a.next_turn = turn;
  }
  Wait(turn);
  return ticket;
}

void TPinPenalty::Wait(std::chrono::steady_clock::time_point turn) const {
  if (wait_until)
    wait_until(turn);
  else
    std::this_thread::sleep_until(turn);
}

void TPinPenalty::Leave(const std::string& address) {
  MutexLock lock(mutex_);
  if (auto it = addresses_.find(address); it != addresses_.end() && it->second.in_passage > 0)
    --it->second.in_passage;
}

void TPinPenalty::Checked(const std::string& address, bool access_string_empty, bool found) {
  if (access_string_empty || found) return;  // an empty string guesses nothing
  std::string lines[2];
  std::optional<TSteady::time_point> turn;
  {
    MutexLock lock(mutex_);
    const std::int64_t now = Now().ms;
    TAddress& a = Current(address, now);
    Roll(now, a.window.start, a.window.wrong, a.window.warned);
    if (++a.window.wrong >= kPinPenaltyWrongLimit) a.penalty = true;
    if (a.penalty && !a.window.warned) {
      a.window.warned = true;
      lines[0] = "WARNING! PIN guessing from " + address + ": " + std::to_string(a.window.wrong) +
                 " wrong access strings within a minute; its requests are slowed until " +
                 FormatLogStamp(TDateTime{a.window.start + kPinPenaltyWindowMs});
    }
    TWindow& s = service_window_;
    Roll(now, s.start, s.wrong, s.warned);
    if (++s.wrong > service_wrong_limit) {
      const TSteady::time_point steady_now = TSteady::now();
      // A queue far ahead already: this answer waits as long as the queue allows, without
      // pushing the turns of the others further out.
      const TSteady::time_point limit = steady_now + delay * queue_limit;
      turn = std::max(steady_now, service_next_turn_);
      if (*turn <= limit)
        service_next_turn_ = *turn + delay;
      else
        turn = limit;
      if (!s.warned) {
        s.warned = true;
        lines[1] = "WARNING! PIN guessing: " + std::to_string(s.wrong) +
                   " wrong access strings within a minute from all addresses; wrong PINs are "
                   "answered slowly until " +
                   FormatLogStamp(TDateTime{s.start + kPinPenaltyWindowMs});
      }
    }
  }
  for (const auto& line : lines)
    if (!line.empty() && warn) warn(line);
  if (turn) Wait(*turn);
}

bool TPinPenalty::InPenalty(const std::string& address) {
  MutexLock lock(mutex_);
  return Current(address, Now().ms).penalty;
}

}  // namespace korvane
