// Slows PIN guessing down. A four-digit PIN falls to some ten thousand tries, which would take
// seconds; front ends that share an address (every till behind one reverse proxy) must never be
// locked out, and a right PIN is never answered as a wrong one.
//
// After kPinPenaltyWrongLimit wrong, non-empty access strings from one client address within a
// minute, that address is in penalty for the rest of that minute: its operator-guarded requests
// wait their turn, one per `delay` (the first the delay itself), and are then judged by their
// PIN as usual. At most `queue_limit` of them wait or are checked at a time; a further one is
// refused unchecked (HTTP 429, code 1), so a guesser cannot hold the connection threads, and
// that refusal says nothing about its PIN. One warning line is logged per address and minute.
// Loopback is not exempt.
//
// Across addresses: once more than `service_wrong_limit` wrong access strings arrived within a
// minute from all addresses together, the further wrong answers of that minute are spaced by a
// service-wide turn, one per `delay`, so that many addresses guess no faster than one (a lone
// guesser in penalty, spaced already, hardly waits for it). Right PINs never wait for it. One
// warning line per minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "foundation/core/datetime.h"
#include "foundation/core/thread_annotations.h"

namespace korvane {

inline constexpr int kPinPenaltyWrongLimit = 10;
inline constexpr std::int64_t kPinPenaltyWindowMs = 60'000;
inline constexpr std::chrono::milliseconds kPinPenaltyDelay{1000};
inline constexpr int kPinPenaltyQueueLimit = 64;
inline constexpr int kServiceWrongPinLimit = 100;

class TPinPenalty {
 public:
  // The spacing of the turns; tests shorten it.
  std::chrono::milliseconds delay = kPinPenaltyDelay;
  int queue_limit = kPinPenaltyQueueLimit;
  int service_wrong_limit = kServiceWrongPinLimit;
  // Receives the warning lines.
  std::function<void(const std::string& line)> warn;
  // Waits for a turn (unset: sleeps until it); tests record the turns instead.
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
        address_ = std::move(other.address_);
        admitted_ = other.admitted_;
      }
      return *this;
    }
    TTicket(const TTicket&) = delete;
    TTicket& operator=(const TTicket&) = delete;
    ~TTicket();
    // False: the address's queue is full, the request is refused unchecked.
    bool Admitted() const noexcept { return admitted_; }

   private:
    friend class TPinPenalty;
    void Leave() noexcept;
    TPinPenalty* owner_ = nullptr;  // set while the ticket counts as waiting or being checked
    std::string address_;
    bool admitted_ = true;
  };

  // Before the PIN of a request from address is checked: outside a penalty at once; in penalty
  // it waits its turn, or is not admitted when the address's queue is full.
  TTicket Enter(const std::string& address);
  // After the check: a wrong non-empty access string counts towards the penalty of its address
  // and the service-wide count, and past the service-wide bound waits its turn before the answer.
  void Checked(const std::string& address, bool access_string_empty, bool found);
  // In penalty now (for tests and logs).
  bool InPenalty(const std::string& address);

 private:
  using TSteady = std::chrono::steady_clock;
  struct TWindow {
    std::int64_t start = 0;  // ms of the first wrong PIN of the current minute
    int wrong = 0;
    bool warned = false;
  };
  struct TAddress {
    TWindow window;
    bool penalty = false;
    int in_passage = 0;
    TSteady::time_point next_turn{};
  };
  // The address's state with an ended minute forgotten.
  TAddress& Current(const std::string& address, std::int64_t now) REQUIRES(mutex_);
  void Leave(const std::string& address);
  void Wait(std::chrono::steady_clock::time_point turn) const;

  Mutex mutex_;
  std::unordered_map<std::string, TAddress> addresses_ GUARDED_BY(mutex_);
  TWindow service_window_ GUARDED_BY(mutex_);
  TSteady::time_point service_next_turn_ GUARDED_BY(mutex_){};
};

}  // namespace korvane
