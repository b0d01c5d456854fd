/*
 * Counts wrong PINs per key and service-wide in one-minute windows, and makes checks from slowed
 * keys wait turns spaced one delay apart. Enter hands out a ticket under the mutex, then sleeps
 * outside it until the turn; Checked or Counted afterwards feed the counts that decide the next
 * Enter. The key table, service window, waiting count and interrupt flag are all guarded by one
 * mutex. Interrupt wakes every sleeper and refuses new waits until Resume.
 */
#include "service/access/pin_penalty.h"

#include <algorithm>

namespace korvane {

namespace {

// The current minute's count, started afresh when the minute has ended.
void Roll(std::int64_t now, std::int64_t& start, int& wrong, bool& warned) {
  // A window only expires once it holds a wrong PIN; e.g. start 0, wrong 3, now 60000 resets both
  // counts and then restarts the window at 60000.
  if (wrong > 0 && now - start >= kPinPenaltyWindowMs) {
    wrong = 0;
    warned = false;
  }
  if (wrong == 0) start = now;
}

// Below this size nothing is erased, so a small table keeps even idle keys.
constexpr std::size_t kForgetAbove = 4096;

}  // namespace

TPinPenalty::TTicket::~TTicket() {
  Leave();
}

void TPinPenalty::TTicket::Leave() noexcept {
  // Clearing owner_ first makes the destructor's Leave after an explicit one do nothing, so
  // in_passage drops once per ticket.
  if (owner_) std::exchange(owner_, nullptr)->Leave(keys_);
}

void TPinPenalty::Forget(std::int64_t now) {
  if (keys_.size() <= kForgetAbove) return;
  std::erase_if(keys_, [&](const auto& kv) {
    const TKey& k = kv.second;
    // A key still in passage is kept, so Leave finds its count to lower.
    return k.in_passage == 0 && (!k.guessed || now - k.last_wrong >= kPinPenaltyWindowMs);
  });
}

TPinPenalty::TKey& TPinPenalty::Current(const std::string& key, std::int64_t now) {
  // An unknown key is created here with no penalty.
  TKey& k = keys_[key];
  if (k.window.wrong > 0 && now - k.window.start >= kPinPenaltyWindowMs) {
    k.window = {};
    k.penalty = false;
  }
  return k;
}

bool TPinPenalty::ServiceSlowed(std::int64_t now) const {
  return service_window_.wrong > service_wrong_limit &&
         now - service_window_.start < kPinPenaltyWindowMs;
}

TPinPenalty::TTicket TPinPenalty::Enter(std::span<const std::string> keys) {
  TTicket ticket;
  TSteady::time_point turn;
  {
    MutexLock lock(mutex_);
    const std::int64_t now = Now().ms;
    Forget(now);
    std::vector<TKey*> states;
    bool own = false, guesser = false, queue_full = false;
    for (const auto& key : keys) {
      TKey& k = Current(key, now);
      states.push_back(&k);
      own |= k.penalty;
      guesser |= k.guessed && now - k.last_wrong < kPinPenaltyWindowMs;
      queue_full |= k.in_passage >= queue_limit;
    }
    const bool service = guesser && ServiceSlowed(now);
    // Unslowed requests return with no owner: they take no queue slot and are never counted in
    // in_passage.
    if (!own && !service) return ticket;
    if (interrupted_)
      ticket.refusal_ = "the service is stopping; retry later";
    else if (queue_full)
      ticket.refusal_ =
          "too many requests from this address while it is slowed down for wrong PINs; retry "
          "later";
    else if (waiting_ >= waiting_limit)
      ticket.refusal_ =
          "too many requests wait their turn while PIN guessing is slowed down; retry later";
    // Refusals are checked in this order, so a stopping service is reported before full queues.
    if (!ticket.Admitted()) return ticket;
    // One turn per delay for each slowed key, and for the whole service when it is slowed, in
    // the order of arrival; a request slowed both ways takes the later turn, once.
    TSteady::time_point base = TSteady::now();
    for (const TKey* k : states)
      if (k->penalty) base = std::max(base, k->next_turn);
    if (service) base = std::max(base, service_next_turn_);
    // E.g. delay 1000 ms and a key whose next_turn is now+1000: this turn is now+2000, and it
    // becomes the key's next_turn.
    turn = base + delay;
    for (TKey* k : states) {
      if (k->penalty) k->next_turn = turn;
      // Every key counts the passage, slowed or not, so queue_limit bounds what each address
      // holds.
      ++k->in_passage;
    }
    if (service) service_next_turn_ = turn;
    ++waiting_;
    ticket.owner_ = this;
    ticket.keys_.assign(keys.begin(), keys.end());
  }
  // The sleep runs with the mutex released, so other requests can enter and take later turns.
  if (!Wait(turn)) {
    ticket.Leave();
    ticket.refusal_ = "the service is stopping; retry later";
  }
  return ticket;
}

bool TPinPenalty::Wait(TSteady::time_point turn) {
  // With the hook set, the condition variable is skipped and the hook alone does the waiting.
  if (wait_until) wait_until(turn);
  MutexLock lock(mutex_);
  if (!wait_until)
    wake_.wait_until(lock.Native(), turn, [this]() REQUIRES(mutex_) { return interrupted_; });
  // Lowered on every exit, interrupted or not, matching the rise in Enter.
  --waiting_;
  return !interrupted_;
}

void TPinPenalty::Leave(const std::vector<std::string>& keys) {
  MutexLock lock(mutex_);
  for (const auto& key : keys)
    if (auto it = keys_.find(key); it != keys_.end() && it->second.in_passage > 0)
      --it->second.in_passage;
}

void TPinPenalty::Checked(const std::string& address, bool access_string_empty, bool found) {
  if (access_string_empty || found) return;  // an empty string guesses nothing
  Counted(std::span(&address, 1));
}

void TPinPenalty::Counted(std::span<const std::string> keys) {
  std::vector<std::string> lines;
  {
    MutexLock lock(mutex_);
    const std::int64_t now = Now().ms;
    Forget(now);
    for (const auto& key : keys) {
      TKey& k = Current(key, now);
      Roll(now, k.window.start, k.window.wrong, k.window.warned);
      k.guessed = true;
      k.last_wrong = now;
      // The tenth wrong PIN within the window sets the penalty.
      if (++k.window.wrong >= kPinPenaltyWrongLimit) k.penalty = true;
      if (k.penalty && !k.window.warned) {
        k.window.warned = true;
        lines.push_back("WARNING! PIN guessing from " + key + ": " +
                        std::to_string(k.window.wrong) +
                        " wrong access strings within a minute; its requests are slowed until " +
                        FormatLogStamp(TDateTime{k.window.start + kPinPenaltyWindowMs}));
      }
    }
    TWindow& s = service_window_;
    Roll(now, s.start, s.wrong, s.warned);
    // Strictly more than the limit: with 100, the 101st wrong PIN slows the service.
    if (++s.wrong > service_wrong_limit && !s.warned) {
      s.warned = true;
      lines.push_back("WARNING! PIN guessing: " + std::to_string(s.wrong) +
                      " wrong access strings within a minute from all addresses; the PIN checks "
                      "of addresses that sent one wait their turn until " +
                      FormatLogStamp(TDateTime{s.start + kPinPenaltyWindowMs}));
    }
  }
  // Warnings are passed on after the mutex is released, so warn never runs under the lock.
  if (warn)
    for (const auto& line : lines) warn(line);
}

bool TPinPenalty::InPenalty(const std::string& key) {
  MutexLock lock(mutex_);
  return Current(key, Now().ms).penalty;
}

int TPinPenalty::Waiting() {
  MutexLock lock(mutex_);
  return waiting_;
}

void TPinPenalty::Interrupt() {
  {
    MutexLock lock(mutex_);
    interrupted_ = true;
  }
  // Notified after the flag is set under the lock, so every waiter's predicate sees it.
  wake_.notify_all();
}

void TPinPenalty::Resume() {
  MutexLock lock(mutex_);
  interrupted_ = false;
}

}  // namespace korvane
