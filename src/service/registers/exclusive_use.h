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
// The busy list itself (FKKMBusyList) is read and changed only in main-thread steps, so it needs
// no lock (each step begins with AssertMainThread(), and clang's analysis holds the list to
// them); a waiter for a taken register sleeps until a release wakes it.
//
// ExclusiveUse holds all of it (the busy list, the takes, the leases kept between takes, the
// journal writes still pending, the keep-alive); the service owns one and forwards its names to
// it. What it asks of the service goes through ExclusiveUseCallbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>

#include "cashregister/journal/cash_register.h"
#include "cashregister/journal/register_table.h"
#include "foundation/core/datetime.h"
#include "foundation/core/format.h"
#include "foundation/core/logger.h"
#include "foundation/core/main_thread.h"
#include "foundation/core/thread_annotations.h"
#include "service/registers/kept_leases.h"

namespace korvane {

class ExclusiveUse;

// What GetKKM does when no register with the ofd_id is stored.
enum class TAbsentKKM { fail, keep };

// One busy register, own or announced by a peer.
struct TKKMBusyRecord {
  std::uint32_t ofd_id = 0;
  std::string handler_guid;     // instance id of the holder
  std::string handler_address;  // its address: this host's for own entries, the sender's else
  TDateTime last_activity_date;
  std::uint64_t take_id = 0;  // the take of this instance that made it; 0 for a peer's entry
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
  // A caller that waits while another instance holds the register marks its lease wanted for
  // this long, renewed at each third of it while it waits (see IsKKMWaitedFor).
  std::chrono::milliseconds wanted_mark{1000};
  // How long a holder that gave way waits for the waiter's take before it asks again itself.
  std::chrono::milliseconds give_way{500};
};

// What the keep-alive and the release know of one live take (main-thread steps only).
struct TKKMTakeState {
  std::uint32_t ofd_id = 0;
  std::uint64_t take_id = 0;
  std::stop_source lost;
  std::string holder;  // the lease's holder text: instance id and take id
  std::atomic<bool> leased{false};
  std::atomic<bool> lease_lost{false};
  // A caller of another instance marked the lease: the release deletes it instead of keeping it.
  std::atomic<bool> wanted_by_peer{false};
};

// Rows of the registers table a lookup reads at once at most (rows stored without their keys are
// keyed that many at a time).
inline constexpr std::size_t kRegisterLookupPage = kRegisterKeyingPage;

// The stored object (with its "ID") of the first register, by ID, with that ofd_id, found
// through the keys kept with its row (register_table.h); nullopt when there is none. Nothing of a
// register is kept between calls, so a change made by another instance counts at the next take.
// Throws 19 (db_error) when the table cannot be read, or a row that might hold it cannot.
std::optional<boost::json::object> FindStoredRegister(std::uint32_t ofd_id,
                                                      std::string_view connection_def);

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
  bool Held() const noexcept { return owner_ != nullptr; }
  std::uint32_t OfdID() const noexcept { return ofd_id_; }
  // ReleaseKKM: with save, the register is written first; then the take is given back.
  void Release(bool save);
  // The entry of this take is gone although the hold lives (dropped by a peer's notice).
  bool Lost() const noexcept { return state_ && state_->lost.stop_requested(); }
  std::stop_token LostToken() const noexcept {
    return state_ ? state_->lost.get_token() : std::stop_token{};
  }

 private:
  friend class ExclusiveUse;
  ExclusiveUse* owner_ = nullptr;
  TCashRegister register_;
  std::uint32_t ofd_id_ = 0;
  std::uint64_t take_id_ = 0;
  std::shared_ptr<TKKMTakeState> state_;
};

// What exclusive use asks of the service.
struct ExclusiveUseCallbacks {
  std::function<void(const std::string& data, std::initializer_list<TFormatArg> params,
                     TLogType type)>
      log;
  // Broadcasts a status packet to the peers (1: taken here, 0: given back). Any thread.
  std::function<void(std::uint32_t ofd_id, std::uint8_t status)> notify;
  // The logger a taken register writes to.
  std::function<const TLogger&()> logger;
  // The OFD entry of a taken register's ofd_uid; throws when there is none.
  std::function<TOfdRecord(std::string_view ofd_uid)> ofd_entry;
};

class ExclusiveUse {
 public:
  // limits: read at every step, so a change (tests shorten them) counts from the next one.
  ExclusiveUse(const TExclusiveUseLimits& limits, ExclusiveUseCallbacks callbacks)
      : limits_(limits), callbacks_(std::move(callbacks)) {}
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;
  ~ExclusiveUse() { StopKeepAlive(); }

  // Takes the register with that ofd_id for the caller and returns it loaded and prepared (logger,
  // request id, connection, factory-number check, OFD entry). Waits while another holder has it.
  // Fails with 17 when no such register is stored, 19 when the registers cannot be read, 69 when
  // it stays taken for the busy limit. Never call it inside a main-thread step.
  //
  // With TAbsentKKM::keep a register that is not stored gives an empty register instead of 17,
  // and the take stays with the hold: whoever saves a new register keeps it from the lookup to
  // its first save, so a second save of the same new register waits and then finds it stored.
  //
  // With ahead_of_waiters (a holder taking back what it gave way), the callers of this instance
  // that wait for the register already let it go first; it still waits for the present holder.
  TKKMHold GetKKM(std::int64_t handler_id, std::uint32_t ofd_id,
                  TAbsentKKM absent = TAbsentKKM::fail, bool ahead_of_waiters = false);

  // The refused-rows file every taken register reads before it sends anything (refused_rows.h).
  // Set once, before the first take.
  void SetRefusedRows(std::shared_ptr<TRefusedRows> value) { refused_rows_ = std::move(value); }
  // Gives the register back, written first when save is set; the hold ends empty.
  void ReleaseKKM(TKKMHold& hold, bool save);
  // Adds a busy entry unless ofd_id has one; true when it did. An own entry (guid of this
  // instance) is announced busy.
  bool FKKMList_Add(std::uint32_t ofd_id, const std::string& guid, const std::string& address);
  // Removes every entry of ofd_id; announces the register free when one of them was own.
  void FKKMList_Delete(std::uint32_t ofd_id);
  bool isKKMInBusyList(std::uint32_t ofd_id);
  // Main-thread step of the keep-alive: refreshes the entries of live takes; true when found.
  bool TouchBusyEntry(std::uint32_t ofd_id);
  // Main-thread step: drops every entry idle for idle_limit or longer (own and learnt alike).
  void SweepStaleBusyEntries(std::chrono::seconds idle_limit = std::chrono::seconds(20));
  // One round of the keep-alive, on the calling thread (the keep-alive thread runs it).
  void KeepAliveRound();
  // The busy list as it is now (a copy taken in a main-thread step).
  std::vector<TKKMBusyRecord> BusyListSnapshot();
  // A caller of this instance waits in GetKKM for the register now.
  bool IsKKMWaitedFor(std::uint32_t ofd_id);
  // The same, or a caller of another instance has marked the hold's lease wanted (a database
  // statement on the register's own connection); a hold released after a true here deletes its
  // lease, so that the other instance can take it.
  bool IsKKMWaitedFor(TKKMHold& hold);
  // After a holder gave the register up to its waiters: until one of them has taken it, none
  // waits any more, the give-way limit has passed, or the stop.
  void WaitForGivenWay(std::uint32_t ofd_id, std::stop_token stop);
  // Takes and gives back each register whose journal write is still pending: the take retries it.
  void RetryPendingWrites();
  // Takes counted so far (any take since the last look is activity).
  std::uint64_t TakeCount() const { return last_take_id_.load(); }

  // A peer's notices. Taken: its entry is added (no notice), and a lease kept here for the
  // register goes now, not when idle. Free: only the sender's entries go (see the .cpp).
  void PeerTook(std::uint32_t ofd_id, const std::string& guid, const std::string& address);
  void PeerFreed(std::uint32_t ofd_id, const std::string& guid, const std::string& address);
  // A peer's start (its status request): its address's entries under another id were made by
  // its earlier run, which can no longer free them, and go now.
  void PeerStarted(const std::string& guid, const std::string& address);
  // Main-thread step: the ofd_ids of this instance's own busy entries, in list order.
  std::vector<std::uint32_t> CollectOwnBusyKKMs();

  // Ends the keep-alive and deletes the kept leases (the service's stop). A second call does
  // nothing more.
  void StopKeepAlive();

  // Read and changed only in main-thread steps.
  std::vector<TKKMBusyRecord> FKKMBusyList GUARDED_BY(kMainThread);

 private:
  void WriteLog(const std::string& data, std::initializer_list<TFormatArg> params,
                TLogType type) const {
    if (callbacks_.log) callbacks_.log(data, params, type);
  }
  void DoNotifyAboutKKMStatus(std::uint32_t ofd_id, std::uint8_t status) const {
    if (callbacks_.notify) callbacks_.notify(ofd_id, status);
  }

  // Main-thread steps behind the busy-list operations.
  bool AppendBusyEntry(std::uint32_t ofd_id, const std::string& guid, const std::string& address,
                       std::uint64_t take_id, std::shared_ptr<TKKMTakeState>* state)
      REQUIRES(kMainThread);
  bool RemoveBusyEntries(std::uint32_t ofd_id, std::uint64_t only_take) REQUIRES(kMainThread);
  void ReleaseTake(TKKMHold& hold, bool save);
  void BusyListChanged();
  void StartKeepAlive();
  void ReleaseIdleLeases(bool all);
  void WakeLeaseKeeper();
  // The keeper deletes the lease as soon as the database answers again.
  void LeaseNotDeleted(std::uint32_t ofd_id, const std::string& holder);
  void AttachPendingWrite(TCashRegister& reg);
  bool TakeLease(TKKMHold& hold, TDateTime start, std::int64_t handler_id,
                 std::chrono::steady_clock::time_point& last_mark);
  // Marks the lease of ofd_id wanted by waiter, unless this waiter did so within a third of the
  // mark's life (last: when it last did).
  void MarkLeaseWanted(std::uint32_t ofd_id, const std::string& waiter,
                       std::chrono::steady_clock::time_point& last);

  const TExclusiveUseLimits& limits_;
  ExclusiveUseCallbacks callbacks_;

  // Only in main-thread steps: the live takes of this instance by take id.
  std::map<std::uint64_t, std::shared_ptr<TKKMTakeState>> takes_ GUARDED_BY(kMainThread);
  std::atomic<std::uint64_t> last_take_id_{0};
  // Waiters for a taken register sleep here until the busy list loses an entry.
  Mutex busy_wait_mutex_;
  std::condition_variable busy_wait_;
  std::uint64_t busy_generation_ GUARDED_BY(busy_wait_mutex_) = 0;
  // Callers waiting in GetKKM, by ofd_id (a long upload gives way to them).
  std::map<std::uint32_t, int> waiters_ GUARDED_BY(busy_wait_mutex_);
  // Takes ahead of the waiters, by ofd_id: while one waits, the others do not take the register.
  std::map<std::uint32_t, int> ahead_ GUARDED_BY(busy_wait_mutex_);
  // The one keep-alive of every holder; it deletes the kept leases that went idle too.
  std::once_flag keep_alive_once_;
  std::jthread keep_alive_;
  std::atomic<bool> keep_alive_ended_{false};
  TKeptLeases kept_leases_;
  Mutex keeper_mutex_;
  std::condition_variable_any keeper_cv_;
  bool keeper_wake_ GUARDED_BY(keeper_mutex_) = false;  // a lease is wanted by a peer
  std::atomic<bool> undeleted_leases_{false};           // a lease's delete failed: look again soon
  std::shared_ptr<TRefusedRows> refused_rows_;
  // Pending journal writes of registers given back, by ofd_id: the next take retries them.
  Mutex pending_mutex_;
  std::map<std::uint32_t, std::shared_ptr<TPendingWrite>> pending_writes_
      GUARDED_BY(pending_mutex_);
};

}  // namespace korvane
