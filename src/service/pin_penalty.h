// Slows PIN guessing down. A four-digit PIN falls to some ten thousand tries, which would take
// seconds; front ends that share an address (one shop behind one router) must never be locked out.
//
// After kPinPenaltyWrongLimit wrong, non-empty access strings from one client address within a
// minute, that address is in penalty for the rest of that minute: each of its operator-guarded
// requests waits kPinPenaltyDelay before its PIN is checked, at most kPinPenaltyConcurrency of
// them wait or are checked at a time, and a further one arriving meanwhile is refused (5) at once,
// unchecked, so a guesser cannot hold the connection threads. A correct PIN that is checked is
// served as usual. One warning line is logged per address and minute. Loopback is not exempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "foundation/datetime.h"

namespace korvane {

inline constexpr int kPinPenaltyWrongLimit = 10;
inline constexpr std::int64_t kPinPenaltyWindowMs = 60'000;
inline constexpr std::chrono::milliseconds kPinPenaltyDelay{1000};
inline constexpr int kPinPenaltyConcurrency = 2;

class TPinPenalty {
 public:
  // The wait before a check in penalty; tests shorten it.
  std::chrono::milliseconds delay = kPinPenaltyDelay;
  // Receives the warning line (once per address and minute).
  std::function<void(const std::string& line)> warn;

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
    // False: the request is refused unchecked.
    bool Admitted() const noexcept { return admitted_; }

   private:
    friend class TPinPenalty;
    void Leave() noexcept;
    TPinPenalty* owner_ = nullptr;  // set while the ticket counts as waiting or being checked
    std::string address_;
    bool admitted_ = true;
  };

  // Before the PIN of a request from address is checked: outside a penalty at once; in penalty it
  // waits the delay, or is refused when the address already has its limit of requests in passage.
  TTicket Enter(const std::string& address);
  // After the check: a wrong non-empty access string counts towards the penalty.
  void Checked(const std::string& address, bool access_string_empty, bool found);
  // In penalty now (for tests and logs).
  bool InPenalty(const std::string& address);

 private:
  struct TAddress {
    std::int64_t window_start = 0;  // ms of the first wrong PIN of the current minute
    int wrong = 0;
    bool penalty = false;
    bool warned = false;
    int in_passage = 0;
  };
  // The address's state with an ended minute forgotten; mutex_ held.
  TAddress& Current(const std::string& address, std::int64_t now);
  void Leave(const std::string& address);

  std::mutex mutex_;
  std::unordered_map<std::string, TAddress> addresses_;
};

}  // namespace korvane
