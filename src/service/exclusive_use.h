// Exclusive use of cash registers: one holder per register at a time, within this instance and
// across the instances that share its database.
//
// How an endpoint uses it (after the guard's steps, see request_guard.h):
//
//   TKKMHold kkm = guard.TakeKKM(request.ofd_id);  // or service.GetKKM(request_id, ofd_id)
//   ... work on *kkm / kkm-> (a TCashRegister loaded and prepared for this request) ...
//   kkm.Release(true);   // save the register, then give it back (ReleaseKKM(kkm, true))
//
// A hold that goes out of scope unreleased (an exception, an early return) gives the register
// back WITHOUT saving, so a failed operation never writes a half-done state. Release(false) does
// the same explicitly. A release gives back only its own take: if the entry was dropped meanwhile
// and someone else took the register, their take stays.
//
// While a hold lives, the service's one keep-alive keeps its busy entry fresh, so the sweep of
// idle entries never drops a holder that is still working. When the take is lost anyway (the
// entry was dropped by a peer's notice), Lost() turns true and LostToken() fires: long work (the
// offline-queue upload) stops before its next step.
//
// The busy list itself (FKKMBusyList of the service) is read and changed only in main-thread
// steps, so it needs no lock; a waiter for a taken register sleeps until a release wakes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/object.hpp>

#include "cashregister/cash_register.h"
#include "foundation/datetime.h"

namespace korvane {

class TKorvaneMain;

// What GetKKM does when no register with the ofd_id is stored.
enum class TAbsentKKM { fail, keep };

// One busy register, own or announced by a peer.
struct TKKMBusyRecord {
  std::uint32_t ofd_id = 0;
  std::string handler_guid;     // instance id of the holder
  std::string handler_address;  // its address: this host's for own entries, the sender's else
  TDateTime last_activity_date;
  std::uint64_t FTakeID = 0;  // the take of this instance that made it; 0 for a peer's entry
};

// The limits of exclusive use; tests shorten them.
struct TExclusiveUseLimits {
  std::chrono::seconds busy_limit{20};  // GetKKM gives up with 69 after this (whole seconds)
  std::chrono::milliseconds poll{100};  // a waiter looks again at least this often
  std::chrono::milliseconds keep_alive{10000};  // how often held entries are refreshed
  // A lease not extended for this long is free for others (an instance that died holding it).
  std::chrono::milliseconds lease_ttl{30000};
  // How often a taker asks the database again while another instance holds the lease.
  std::chrono::milliseconds lease_poll{100};
  // A lease outlives its take for this idle time, for the next take here (0: deleted with it).
  std::chrono::milliseconds lease_idle{1000};
  // How long after the take that wrote it a kept lease serves further takes; then it is deleted
  // and taken anew after one poll, which gives an instance that waits for it its turn. At most a
  // third of the ttl.
  std::chrono::milliseconds lease_keep{5000};
};

// What the keep-alive and the release know of one live take (main-thread steps only).
struct TKKMTakeState {
  std::uint32_t ofd_id = 0;
  std::uint64_t take_id = 0;
  std::stop_source lost;
  std::string holder;  // the lease's holder text: instance id and take id
  std::atomic<bool> leased{false};
  std::atomic<bool> lease_lost{false};
};

// Rows of the registers table a lookup miss reads at once.
inline constexpr std::size_t kRegisterLookupPage = 100;

// ofd_id -> row ID of the registers table. Nothing of a register is kept: a hit reads that one row
// again and checks it still holds the ofd_id, so a change made by another instance counts at the
// next take; only a miss reads the whole table.
class TRegisterLookup {
 public:
  // The stored object (with its "ID") of the first register with that ofd_id; nullopt when there
  // is none. Throws 19 (db_error) when the table cannot be read.
  std::optional<boost::json::object> Find(std::uint32_t ofd_id, std::string_view connection_def);
  std::size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::int64_t> by_ofd_id_;
};

// A register taken for exclusive use; gives it back without saving when it goes out of scope.
class TKKMHold {
 public:
  TKKMHold() = default;
  TKKMHold(TKKMHold&& other) noexcept { *this = std::move(other); }
  TKKMHold& operator=(TKKMHold&& other) noexcept;
  TKKMHold(const TKKMHold&) = delete;
  TKKMHold& operator=(const TKKMHold&) = delete;
  ~TKKMHold();

  TCashRegister& Register() noexcept { return register_; }
  const TCashRegister& Register() const noexcept { return register_; }
  TCashRegister* operator->() noexcept { return &register_; }
  TCashRegister& operator*() noexcept { return register_; }

  // The take is still this hold's (false after a release, or for an empty hold).
  bool Held() const noexcept { return service_ != nullptr; }
  std::uint32_t OfdID() const noexcept { return ofd_id_; }
  // ReleaseKKM: with save, the register is written first; then the take is given back.
  void Release(bool save);
  // The entry of this take is gone although the hold lives (dropped by a peer's notice).
  bool Lost() const noexcept { return state_ && state_->lost.stop_requested(); }
  std::stop_token LostToken() const noexcept {
    return state_ ? state_->lost.get_token() : std::stop_token{};
  }

 private:
  friend class TKorvaneMain;
  TKorvaneMain* service_ = nullptr;
  TCashRegister register_;
  std::uint32_t ofd_id_ = 0;
  std::uint64_t take_id_ = 0;
  std::shared_ptr<TKKMTakeState> state_;
};

}  // namespace korvane
