// Slows PIN guessing down. A four-digit PIN falls to some ten thousand tries, which would take
// seconds; front ends that share an address (every till behind one reverse proxy) must never be
// locked out, and a right PIN is never answered as a wrong one.
//
// After kPinPenaltyWrongLimit wrong, non-empty access strings from one client address within a
// minute, that address is in penalty for the rest of that minute: its operator-guarded requests
// wait their turn, one per `delay` (the first the delay itself), and are then judged by their
// PIN as usual. At most `queue_limit` of them wait or are checked at a time; a further one is
// refused unchecked (HTTP 429, code 1), and that refusal says nothing about its PIN. One warning
// line is logged per address and minute. Loopback is not exempt.
//
// Across addresses: once more than `service_wrong_limit` wrong access strings arrived within a
// minute from all addresses together, every PIN check of that minute from an address that sent a
// wrong PIN within the last minute waits a service-wide turn, one per `delay`, before it is
// checked, right PIN or wrong: many addresses guess no faster than one, and learn a hit no
// sooner than a miss. Addresses that sent no wrong PIN never wait for it. One warning line per
// minute.
//
// A wait sleeps on the request's thread; so that guessers cannot hold every request thread, no
// more than `waiting_limit` requests wait at a time across all addresses, and a further one that
// would wait is refused unchecked at once (429). The longest wait is thus waiting_limit turns.
// Interrupt (the service stopping) ends every wait at once, unchecked, and refuses further waits.
//
// A key need not be an address: any caller whose checks tell something about PINs (an
// administrator setting PINs, OperatorPenaltyKey) is counted and slowed the same way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/core/datetime.h"
#include "foundation/core/thread_annotations.h"

namespace korvane {

inline constexpr int kPinPenaltyWrongLimit = 10;
inline constexpr std::int64_t kPinPenaltyWindowMs = 60'000;
inline constexpr std::chrono::milliseconds kPinPenaltyDelay{1000};
inline constexpr int kPinPenaltyQueueLimit = 64;
inline constexpr int kPinPenaltyWaitingLimit = 64;
inline constexpr int kServiceWrongPinLimit = 100;

// The penalty key of an operator, beside the addresses it calls from.
inline std::string OperatorPenaltyKey(std::int64_t operator_id) {
  return "operator " + std::to_string(operator_id);
}

class TPinPenalty {
 public:
  // The spacing of the turns; tests shorten it.
  std::chrono::milliseconds delay = kPinPenaltyDelay;
  int queue_limit = kPinPenaltyQueueLimit;
  int waiting_limit = kPinPenaltyWaitingLimit;
  int service_wrong_limit = kServiceWrongPinLimit;
  // Receives the warning lines.
  std::function<void(const std::string& line)> warn;
  // Waits for a turn (unset: sleeps until it or until Interrupt); tests record the turns instead.
  std::function<void(std::chrono::steady_clock::time_point turn)> wait_until;

  // One request's passage: Enter before the PIN check, then Checked with its outcome.
  class TTicket {
   public:
    TTicket() = default;
    TTicket(TTicket&& other) noexcept { *this = std::move(other); }
    TTicket& operator=(TTicket&& other) noexcept {
      if (this != &other) {
        Leave();
        owner_ = std::exchange(other.owner_, nullptr);
        keys_ = std::move(other.keys_);
        refusal_ = std::move(other.refusal_);
      }
      return *this;
    }
    TTicket(const TTicket&) = delete;
    TTicket& operator=(const TTicket&) = delete;
    ~TTicket();
    // False: refused unchecked (a queue full, or the service stopping); Refusal says why.
    bool Admitted() const noexcept { return refusal_.empty(); }
    const std::string& Refusal() const noexcept { return refusal_; }
    // Ends the passage before the ticket goes out of scope.
    void Leave() noexcept;

   private:
    friend class TPinPenalty;
    TPinPenalty* owner_ = nullptr;  // set while the ticket counts as waiting or being checked
    std::vector<std::string> keys_;
    std::string refusal_;
  };

  // Before the PIN of a request from address is checked: outside a penalty at once; slowed, it
  // waits its turn, or is not admitted when a queue is full.
  TTicket Enter(const std::string& address) { return Enter(std::span(&address, 1)); }
  // A check on behalf of several keys waits the turn of each that is slowed, all in one wait.
  TTicket Enter(std::span<const std::string> keys);
  // After the check: a wrong non-empty access string counts towards the penalty of its address
  // and the service-wide count.
  void Checked(const std::string& address, bool access_string_empty, bool found);
  // A check whose every answer tells something about PINs: counted as a wrong PIN of each key
  // (and once service-wide), whatever it answers.
  void Counted(std::span<const std::string> keys);
  // In penalty now (for tests and logs).
  bool InPenalty(const std::string& key);
  // Requests waiting for their turn now.
  int Waiting();
  // Every wait ends at once and the request is refused unchecked, and so is every further one
  // that would wait, until Resume.
  void Interrupt();
  void Resume();

 private:
  using TSteady = std::chrono::steady_clock;
  struct TWindow {
    std::int64_t start = 0;  // ms of the first wrong PIN of the current minute
    int wrong = 0;
    bool warned = false;
  };
  struct TKey {
    TWindow window;
    bool penalty = false;
    bool guessed = false;  // a wrong PIN at last_wrong
    std::int64_t last_wrong = 0;
    int in_passage = 0;
    TSteady::time_point next_turn{};
  };
  // Keys with nothing recent are forgotten, so the table stays as small as the traffic.
  void Forget(std::int64_t now) REQUIRES(mutex_);
  // The key's state with an ended minute forgotten.
  TKey& Current(const std::string& key, std::int64_t now) REQUIRES(mutex_);
  bool ServiceSlowed(std::int64_t now) const REQUIRES(mutex_);
  void Leave(const std::vector<std::string>& keys);
  // False when interrupted.
  bool Wait(TSteady::time_point turn);

  Mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<std::string, TKey> keys_ GUARDED_BY(mutex_);
  TWindow service_window_ GUARDED_BY(mutex_);
  TSteady::time_point service_next_turn_ GUARDED_BY(mutex_){};
  int waiting_ GUARDED_BY(mutex_) = 0;
  bool interrupted_ GUARDED_BY(mutex_) = false;
};

}  // namespace korvane
