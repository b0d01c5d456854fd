#include "service/registers/exclusive_use.h"

#include <algorithm>
#include <new>

#include "cashregister/engine/document_journal.h"
#include "cashregister/engine/offline_queue.h"
#include "cashregister/engine/refused_rows.h"
#include "cashregister/journal/register_table.h"
#include "cashregister/journal/vendor_id.h"
#include "foundation/core/json_writer.h"
#include "foundation/core/main_thread.h"
#include "foundation/core/result_codes.h"
#include "foundation/core/utils.h"
#include "foundation/db/db_helpers.h"
#include "service/access/register_visibility.h"
#include "service/peers/peer_exchange.h"
#include "service/registers/kkm_lease.h"

namespace korvane {

// ---- the hold ----

TKKMHold& TKKMHold::operator=(TKKMHold&& other) noexcept {
  if (this == &other) return *this;
  if (Held()) Release(false);
  owner_ = std::exchange(other.owner_, nullptr);
  register_ = std::move(other.register_);
  ofd_id_ = std::exchange(other.ofd_id_, 0);
  take_id_ = std::exchange(other.take_id_, 0);
  state_ = std::move(other.state_);
  return *this;
}

TKKMHold::~TKKMHold() {
  if (Held()) Release(false);
}

void TKKMHold::Release(bool save) {
  if (!owner_) return;
  owner_->ReleaseKKM(*this, save);
}

// ---- the register lookup ----

std::optional<boost::json::object> FindStoredRegister(std::uint32_t ofd_id,
                                                      std::string_view connection_def) {
  if (ofd_id == 0) return std::nullopt;
  TDBConnectionPtr connection;
  std::optional<boost::json::object> found;
  try {
    connection = NewFDConnection(connection_def);
    // Rows stored without their keys are keyed first, a page at a time; then the keys' index
    // gives the few rows that can hold the register, read as a read of the whole table would.
    KeyUnkeyedRegisterRows(*connection);
    TRegisterVisibilityKeys keys;
    for (const TRegisterRow& row : ReadRegisterRowsByOfdId(*connection, ofd_id)) {
      // Not "no such register": a caller taking 17 for that would store the register again.
      if (!ReadRegisterVisibilityKeys(row.text, keys)) throw CreateResultError(rc::db_error);
      if (keys.ofd_id != ofd_id || found) continue;
      auto parsed = TryParseJson(row.text);
      if (!parsed || !parsed->is_object()) throw CreateResultError(rc::db_error);
      parsed->as_object()["ID"] = row.id;
      found = std::move(parsed->as_object());
    }
  } catch (const EResultError&) {
    throw;
  } catch (const std::exception&) {
    throw CreateResultError(rc::db_error);
  }
  SafeFreeConnection(connection);
  return found;
}

// ---- the busy list (main-thread steps) ----

bool ExclusiveUse::AppendBusyEntry(std::uint32_t ofd_id, const std::string& guid,
                                   const std::string& address, std::uint64_t take_id,
                                   std::shared_ptr<TKKMTakeState>* state) {
  AssertMainThread();
  for (const auto& e : FKKMBusyList)
    if (e.ofd_id == ofd_id) return false;
  FKKMBusyList.push_back({ofd_id, guid, address, Now(), take_id});
  if (take_id != 0 && state) {
    auto s = std::make_shared<TKKMTakeState>();
    s->ofd_id = ofd_id;
    s->take_id = take_id;
    takes_[take_id] = s;
    *state = std::move(s);
  }
  return true;
}

// Removes the entries of ofd_id (only the one of that take when only_take is not 0); true when
// an own entry went. Each removed place is taken by the last entry, which is examined in turn.
bool ExclusiveUse::RemoveBusyEntries(std::uint32_t ofd_id, std::uint64_t only_take) {
  AssertMainThread();
  const std::string& own = NodeIdentity().FGUID;
  bool own_removed = false, removed = false;
  for (std::size_t i = 0; i < FKKMBusyList.size();) {
    TKKMBusyRecord& e = FKKMBusyList[i];
    if (e.ofd_id != ofd_id || (only_take != 0 && e.take_id != only_take)) {
      ++i;
      continue;
    }
    if (e.handler_guid == own) own_removed = true;
    if (e.take_id != 0) {
      // A take whose entry is dropped while it still holds the register is lost.
      if (auto it = takes_.find(e.take_id); it != takes_.end()) {
        if (e.take_id != only_take) it->second->lost.request_stop();
        takes_.erase(it);
      }
    }
    removed = true;
    e = std::move(FKKMBusyList.back());
    FKKMBusyList.pop_back();
  }
  if (removed) BusyListChanged();
  return own_removed;
}

void ExclusiveUse::BusyListChanged() {
  {
    MutexLock lock(busy_wait_mutex_);
    ++busy_generation_;
  }
  busy_wait_.notify_all();
}

bool ExclusiveUse::FKKMList_Add(std::uint32_t ofd_id, const std::string& guid,
                                const std::string& address) {
  if (ofd_id == 0) return false;
  bool added = false;
  SyncInMainThread([&] {
    AssertMainThread();
    added = AppendBusyEntry(ofd_id, guid, address, 0, nullptr);
  });
  if (added && guid == NodeIdentity().FGUID) DoNotifyAboutKKMStatus(ofd_id, 1);
  return added;
}

void ExclusiveUse::FKKMList_Delete(std::uint32_t ofd_id) {
  bool own = false;
  SyncInMainThread([&] {
    AssertMainThread();
    if (!FKKMBusyList.empty()) own = RemoveBusyEntries(ofd_id, 0);
  });
  if (own) DoNotifyAboutKKMStatus(ofd_id, 0);
}

bool ExclusiveUse::isKKMInBusyList(std::uint32_t ofd_id) {
  bool found = false;
  SyncInMainThread([&] {
    AssertMainThread();
    found = std::any_of(FKKMBusyList.begin(), FKKMBusyList.end(),
                        [&](const TKKMBusyRecord& e) { return e.ofd_id == ofd_id; });
  });
  return found;
}

bool ExclusiveUse::TouchBusyEntry(std::uint32_t ofd_id) {
  bool found = false;
  SyncInMainThread([&] {
    AssertMainThread();
    const TDateTime now = Now();
    for (auto& e : FKKMBusyList)
      if (e.ofd_id == ofd_id) {
        e.last_activity_date = now;
        found = true;
      }
  });
  return found;
}

void ExclusiveUse::SweepStaleBusyEntries(std::chrono::seconds idle_limit) {
  SyncInMainThread([&] {
    AssertMainThread();
    const TDateTime now = Now();
    for (std::size_t i = 0; i < FKKMBusyList.size();) {
      const TKKMBusyRecord& e = FKKMBusyList[i];
      if (SecondsBetween(now, e.last_activity_date) >= idle_limit.count()) {
        FKKMList_Delete(e.ofd_id);  // looks again at the same place
        continue;
      }
      ++i;
    }
  });
}

std::vector<TKKMBusyRecord> ExclusiveUse::BusyListSnapshot() {
  std::vector<TKKMBusyRecord> copy;
  SyncInMainThread([&] {
    AssertMainThread();
    copy = FKKMBusyList;
  });
  return copy;
}

// ---- the keep-alive of every holder ----

void ExclusiveUse::KeepAliveRound() {
  std::vector<std::shared_ptr<TKKMTakeState>> takes;
  SyncInMainThread([&] {
    AssertMainThread();
    const TDateTime now = Now();
    for (auto& e : FKKMBusyList)
      if (e.take_id != 0 && takes_.contains(e.take_id)) e.last_activity_date = now;
    for (const auto& [id, take] : takes_) takes.push_back(take);
  });
  // The lease of every live take is pushed on too; one that is no longer ours ends the take.
  TDBConnectionPtr connection;
  for (const auto& take : takes) {
    if (!take->leased) continue;
    try {
      if (!connection) connection = NewFDConnection(kKorvaneDBConnection);
      if (!ExtendKKMLease(*connection, take->ofd_id, take->holder, limits_.lease_ttl)) {
        kept_leases_.Forget(take->ofd_id, take->holder);
        take->lease_lost = true;
        take->lost.request_stop();
        WriteLog("TKorvaneMain.KeepAlive: the lease of ofd_id %d is no longer this instance's",
                 {take->ofd_id}, ltError);
      }
    } catch (const std::exception& e) {
      // The next round tries again; the lease outlives a few missed rounds.
      WriteLog("TKorvaneMain.KeepAlive exception (ofd_id: %d): [%s] %s",
               {take->ofd_id, GetExceptionClassName(e), GetExceptionText(e)}, ltError);
      SafeFreeConnection(connection);
    }
  }
  SafeFreeConnection(connection);
}

void ExclusiveUse::StartKeepAlive() {
  std::call_once(keep_alive_once_, [this] {
    // It also deletes the kept leases that went idle, looking at half their idle time.
    keep_alive_ = std::jthread([this](std::stop_token stop) {
      using Clock = std::chrono::steady_clock;
      const auto& limits = limits_;
      auto next_round = Clock::now() + limits.keep_alive;
      while (!stop.stop_requested()) {
        auto until = next_round;
        if (limits.lease_idle.count() > 0)
          until = std::min(
              until, Clock::now() + std::max(limits.lease_idle / 2, std::chrono::milliseconds(1)));
        // A lease the database could not delete is tried again soon: until then it keeps the
        // register from every other instance.
        if (undeleted_leases_)
          until = std::min(
              until, Clock::now() + std::max(limits.lease_poll, std::chrono::milliseconds(1)));
        {
          MutexLock lock(keeper_mutex_);
          keeper_cv_.wait_until(lock.Native(), stop, until,
                                [this]() REQUIRES(keeper_mutex_) { return keeper_wake_; });
          keeper_wake_ = false;
        }
        if (stop.stop_requested()) break;
        try {
          ReleaseIdleLeases(false);
          if (Clock::now() >= next_round) {
            KeepAliveRound();
            next_round = Clock::now() + limits.keep_alive;
          }
        } catch (const std::exception& e) {
          // The next round tries again; out of memory included, as this thread may not end.
          WriteLog("TKorvaneMain.KeepAlive exception: [%s] %s",
                   {GetExceptionClassName(e), GetExceptionText(e)}, ltError);
        }
      }
      keep_alive_ended_ = true;
    });
  });
}

void ExclusiveUse::StopKeepAlive() {
  if (!keep_alive_.joinable()) return;
  keep_alive_.request_stop();
  // The keep-alive may be waiting for a main-thread step: run the queue while it ends.
  ServeMainThreadUntilEnded(keep_alive_ended_);
  keep_alive_.join();
  ReleaseIdleLeases(true);
}

// ---- taking and giving back ----

TKKMHold ExclusiveUse::GetKKM(std::int64_t handler_id, std::uint32_t ofd_id, TAbsentKKM absent,
                              bool ahead_of_waiters) {
  StartKeepAlive();
  const TDateTime start = Now();
  const std::uint64_t take_id = ++last_take_id_;
  const std::string guid = NodeIdentity().FGUID;
  const std::string address = NodeIdentity().FHostIP;
  TKKMHold hold;
  // Counted among the register's waiters from the first refusal to the take or the give-up.
  bool waiting = false;
  struct TStopWaiting {
    ExclusiveUse& service;
    std::uint32_t ofd_id;
    bool& waiting;
    void operator()() {
      if (!waiting) return;
      waiting = false;
      {
        MutexLock lock(service.busy_wait_mutex_);
        if (--service.waiters_[ofd_id] <= 0) service.waiters_.erase(ofd_id);
      }
      service.busy_wait_.notify_all();
    }
    ~TStopWaiting() { (*this)(); }
  } stop_waiting{*this, ofd_id, waiting};
  // Holds the others of this instance back from the first take to the take or the give-up.
  struct TAhead {
    ExclusiveUse& service;
    std::uint32_t ofd_id;
    bool active;
    void operator()() {
      if (!active) return;
      active = false;
      {
        MutexLock lock(service.busy_wait_mutex_);
        if (--service.ahead_[ofd_id] <= 0) service.ahead_.erase(ofd_id);
      }
      service.BusyListChanged();  // those held back look again
    }
    ~TAhead() { (*this)(); }
  } ahead{*this, ofd_id, ahead_of_waiters && ofd_id != 0};
  if (ahead.active) {
    MutexLock lock(busy_wait_mutex_);
    ++ahead_[ofd_id];
  }
  const std::string waiter = guid + ":" + std::to_string(take_id);
  std::chrono::steady_clock::time_point last_mark{};
  while (true) {
    std::uint64_t generation;
    bool held_back = false;
    {
      MutexLock lock(busy_wait_mutex_);
      generation = busy_generation_;
      held_back = !ahead.active && ahead_.contains(ofd_id);
    }
    bool taken = false, peer_holds = false;
    if (ofd_id != 0 && !held_back) {
      SyncInMainThread([&] {
        AssertMainThread();
        taken = AppendBusyEntry(ofd_id, guid, address, take_id, &hold.state_);
        if (!taken)
          for (const auto& e : FKKMBusyList)
            if (e.ofd_id == ofd_id) peer_holds = !IsOwnGuid(e.handler_guid);
      });
      if (taken) DoNotifyAboutKKMStatus(ofd_id, 1);
    }
    if (taken || ofd_id == 0) {
      stop_waiting();
      ahead();
      hold.owner_ = this;
      hold.ofd_id_ = ofd_id;
      hold.take_id_ = take_id;
      if (taken && !TakeLease(hold, start, handler_id, last_mark)) {
        hold.Release(false);
        WriteLog("[%d] TKorvaneMain.GetKKM exception: kkm_is_busy_too_long (ofd_id: %d)",
                 {handler_id, ofd_id}, ltError);
        throw CreateResultError(rc::kkm_is_busy_too_long);
      }
      std::optional<boost::json::object> stored;
      try {
        stored = FindStoredRegister(ofd_id, kKorvaneDBConnection);
        if (stored) hold.register_.FromJSON(boost::json::value(std::move(*stored)));
      } catch (const EResultError&) {
        hold.Release(false);
        throw;
      } catch (const std::exception& e) {
        WriteLog("TKorvaneMain.GetKKM exception <DBObjectListLoad> (ofd_id: %d): [%s] %s",
                 {ofd_id, GetExceptionClassName(e), GetExceptionText(e)}, ltError);
        hold.register_.SetNil();
      }
      if (!hold.register_.IsAssigned()) {
        if (absent == TAbsentKKM::keep && ofd_id != 0) return hold;
        hold.Release(false);
        throw CreateResultError(rc::invalid_kkm_credentials);
      }
      TCashRegister& reg = hold.register_;
      reg.SetLogger(callbacks_.logger());
      reg.SetEventTimestamp(handler_id);
      try {
        reg.SetDBConnectionName(kKorvaneDBConnection);
      } catch (...) {
        hold.Release(false);
        throw CreateResultError(rc::db_error);
      }
      reg.SetCheckVendorIDProc([](std::string_view value, std::string_view prefix) {
        return CheckVendorID(value, prefix);
      });
      try {
        reg.SetOFD(callbacks_.ofd_entry(reg.ofd_uid));
      } catch (const std::bad_alloc&) {
        throw;  // not a missing entry: the take fails and the hold is given back
      } catch (const std::exception&) {
        // No entry for that uid: the register keeps an empty one and its exchange fails later.
      }
      reg.SetRefusedRows(refused_rows_);
      AttachPendingWrite(reg);
      return hold;
    }
    if (SecondsBetween(Now(), start) >= limits_.busy_limit.count()) break;
    // Another instance's holder learns of this wait only from its lease.
    if (peer_holds) MarkLeaseWanted(ofd_id, waiter, last_mark);
    // Sleep until an entry goes (a release, a sweep, a peer's notice) or the poll elapses.
    MutexLock lock(busy_wait_mutex_);
    if (!waiting) {
      waiting = true;
      ++waiters_[ofd_id];
    }
    busy_wait_.wait_for(lock.Native(), limits_.poll, [&]() REQUIRES(busy_wait_mutex_) {
      return busy_generation_ != generation;
    });
  }
  WriteLog("[%d] TKorvaneMain.GetKKM exception: kkm_is_busy_too_long (ofd_id: %d)",
           {handler_id, ofd_id}, ltError);
  throw CreateResultError(rc::kkm_is_busy_too_long);
}

bool ExclusiveUse::IsKKMWaitedFor(std::uint32_t ofd_id) {
  MutexLock lock(busy_wait_mutex_);
  return waiters_.contains(ofd_id);
}

bool ExclusiveUse::IsKKMWaitedFor(TKKMHold& hold) {
  if (IsKKMWaitedFor(hold.OfdID())) return true;
  TKKMTakeState* state = hold.state_.get();
  if (!state || !state->leased || state->lease_lost) return false;
  try {
    TDBConnection* connection = hold->GetFDConnection();
    if (!connection) return false;
    if (!IsKKMLeaseWanted(*connection, hold.OfdID(), state->holder)) return false;
    state->wanted_by_peer = true;
    return true;
  } catch (const std::exception& e) {
    // Looked at again before the holder's next step; until then it goes on.
    WriteLog("TKorvaneMain.IsKKMWaitedFor exception (ofd_id: %d): [%s] %s",
             {hold.OfdID(), GetExceptionClassName(e), GetExceptionText(e)}, ltError);
    return false;
  }
}

void ExclusiveUse::WaitForGivenWay(std::uint32_t ofd_id, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + limits_.give_way;
  // A waiter of this instance takes it within a few main-thread steps, one of another instance
  // within its poll of the lease (or at once on the free notice): looked at often, briefly.
  const auto look = std::chrono::milliseconds(5);
  TDBConnectionPtr connection;
  while (!stop.stop_requested() && Clock::now() < until) {
    if (isKKMInBusyList(ofd_id)) break;  // ours went with the release: someone took it
    bool waited_here;
    {
      MutexLock lock(busy_wait_mutex_);
      waited_here = waiters_.contains(ofd_id);
    }
    if (!waited_here) {
      std::string holder;
      try {
        if (!connection) connection = NewFDConnection(kKorvaneDBConnection);
        holder = KKMLeaseHolder(*connection, ofd_id);
      } catch (const std::exception& e) {
        WriteLog("TKorvaneMain.WaitForGivenWay exception (ofd_id: %d): [%s] %s",
                 {ofd_id, GetExceptionClassName(e), GetExceptionText(e)}, ltError);
        break;
      }
      // Another instance took it, or the lease is still ours, kept: nobody to wait for. Without
      // a lease it went for a caller of another instance, who takes it at its next poll.
      if (!holder.empty()) break;
    }
    std::this_thread::sleep_for(look);
  }
  SafeFreeConnection(connection);
}

void ExclusiveUse::MarkLeaseWanted(std::uint32_t ofd_id, const std::string& waiter,
                                   std::chrono::steady_clock::time_point& last) {
  const auto now = std::chrono::steady_clock::now();
  if (last != std::chrono::steady_clock::time_point{} && now - last < limits_.wanted_mark / 3)
    return;
  last = now;
  try {
    TDBConnectionPtr connection = NewFDConnection(kKorvaneDBConnection);
    MarkKKMLeaseWanted(*connection, ofd_id, waiter, limits_.wanted_mark);
  } catch (const std::exception& e) {
    // The holder goes on for its turn; the next look marks it again.
    WriteLog("TKorvaneMain.GetKKM exception <mark> (ofd_id: %d): [%s] %s",
             {ofd_id, GetExceptionClassName(e), GetExceptionText(e)}, ltError);
  }
}

// The lease of a take whose busy entry is ours; false when another instance keeps it for the busy
// limit. A database that fails gives 19.
bool ExclusiveUse::TakeLease(TKKMHold& hold, TDateTime start, std::int64_t handler_id,
                             std::chrono::steady_clock::time_point& last_mark) {
  TKKMTakeState& state = *hold.state_;
  const std::string own_holder = NodeIdentity().FGUID + ":" + std::to_string(hold.take_id_);
  while (true) {
    const auto now = TKeptLeases::Clock::now();
    const TKeptLeases::TClaim claim =
        kept_leases_.Claim(hold.ofd_id_, own_holder, limits_.lease_keep, now);
    if (claim.action == TKeptLeases::TClaimAction::reuse) {
      state.holder = claim.holder;
      state.leased = true;
      return true;
    }
    try {
      if (claim.action == TKeptLeases::TClaimAction::yield) {
        TDBConnectionPtr connection = NewFDConnection(kKorvaneDBConnection);
        ReleaseKKMLease(*connection, hold.ofd_id_, claim.holder);
      } else if (claim.action == TKeptLeases::TClaimAction::write) {
        TDBConnectionPtr connection = NewFDConnection(kKorvaneDBConnection);
        if (TakeKKMLease(*connection, hold.ofd_id_, claim.holder, limits_.lease_ttl)) {
          kept_leases_.Taken(hold.ofd_id_, claim.holder, now);
          state.holder = claim.holder;
          state.leased = true;
          return true;
        }
        connection.reset();
        MarkLeaseWanted(hold.ofd_id_, claim.holder, last_mark);
      }
    } catch (const std::exception& e) {
      WriteLog("[%d] TKorvaneMain.GetKKM exception <lease> (ofd_id: %d): [%s] %s",
               {handler_id, hold.ofd_id_, GetExceptionClassName(e), GetExceptionText(e)}, ltError);
      // The lease given up may still be there, and a take may have been written although its
      // answer was lost: either would keep the register from everyone until it ran out.
      LeaseNotDeleted(hold.ofd_id_, claim.holder);
      WakeLeaseKeeper();
      hold.Release(false);
      throw CreateResultError(rc::db_error);
    }
    if (SecondsBetween(Now(), start) >= limits_.busy_limit.count()) return false;
    std::this_thread::sleep_for(limits_.lease_poll);
  }
}

// Deletes the kept leases idle for the idle time or wanted by a peer (all idle ones when the
// service stops); a lease that cannot be deleted is kept to be deleted at a later round.
void ExclusiveUse::ReleaseIdleLeases(bool all) {
  // Set again by every delete that fails from here on; while the database stays away, only the
  // first failed round is logged.
  const bool retrying = undeleted_leases_.exchange(false);
  const auto idle = all ? kept_leases_.TakeAllIdle()
                        : kept_leases_.TakeIdle(TKeptLeases::Clock::now() - limits_.lease_idle);
  if (idle.empty()) return;
  std::size_t deleted = 0;
  try {
    TDBConnectionPtr connection = NewFDConnection(kKorvaneDBConnection);
    for (; deleted < idle.size(); ++deleted)
      ReleaseKKMLease(*connection, idle[deleted].ofd_id, idle[deleted].holder);
  } catch (const std::exception& e) {
    if (!retrying)
      WriteLog("TKorvaneMain.ReleaseIdleLeases exception: [%s] %s",
               {GetExceptionClassName(e), GetExceptionText(e)}, ltError);
    for (; deleted < idle.size(); ++deleted)
      LeaseNotDeleted(idle[deleted].ofd_id, idle[deleted].holder);
  }
}

// Left to run out, such a lease would keep the register from every instance, this one's next
// takes included, for the rest of its time after the database is back.
void ExclusiveUse::LeaseNotDeleted(std::uint32_t ofd_id, const std::string& holder) {
  kept_leases_.Undeleted(ofd_id, holder);
  undeleted_leases_ = true;
}

void ExclusiveUse::WakeLeaseKeeper() {
  {
    MutexLock lock(keeper_mutex_);
    keeper_wake_ = true;
  }
  keeper_cv_.notify_all();
}

void ExclusiveUse::AttachPendingWrite(TCashRegister& reg) {
  {
    MutexLock lock(pending_mutex_);
    if (auto it = pending_writes_.find(reg.ofd_id); it != pending_writes_.end()) {
      AdoptPendingWrite(reg, it->second);
      pending_writes_.erase(it);
    }
  }
  // Committed now, or the register refuses new documents (19) until it is. A refusal an earlier
  // run kept becomes the pending write here.
  reg.RetryPendingWrite();
}

void ExclusiveUse::RetryPendingWrites() {
  std::vector<std::uint32_t> ids;
  {
    MutexLock lock(pending_mutex_);
    for (const auto& [ofd_id, pending] : pending_writes_) ids.push_back(ofd_id);
  }
  // And those whose refusal an earlier run kept: their rows go as soon as the database allows.
  if (refused_rows_)
    for (const std::uint32_t ofd_id : refused_rows_->OfdIds())
      if (std::find(ids.begin(), ids.end(), ofd_id) == ids.end()) ids.push_back(ofd_id);
  for (const std::uint32_t ofd_id : ids) {
    try {
      TKKMHold kkm = GetKKM(DateTimeToUnixMs(Now()), ofd_id);  // the take retries it
      kkm.Release(true);
    } catch (const std::exception& e) {
      WriteLog("TKorvaneMain.RetryPendingWrites exception (ofd_id: %d): [%s] %s",
               {ofd_id, GetExceptionClassName(e), GetExceptionText(e)}, ltError);
    }
  }
}

void ExclusiveUse::ReleaseKKM(TKKMHold& hold, bool save) {
  if (!hold.owner_) return;
  ReleaseTake(hold, save);
}

void ExclusiveUse::ReleaseTake(TKKMHold& hold, bool save) {
  const std::uint32_t ofd_id = hold.ofd_id_;
  const std::uint64_t take_id = hold.take_id_;
  const std::shared_ptr<TKKMTakeState> state = std::move(hold.state_);
  hold.owner_ = nullptr;
  hold.ofd_id_ = 0;
  hold.take_id_ = 0;
  TCashRegister& reg = hold.register_;
  if (reg.IsAssigned()) {
    if (save && state && state->lease_lost) {
      // Another instance may work the register now: its state must not be overwritten.
      WriteLog(
          "TKorvaneMain.ReleaseKKM: the lease of ofd_id %d was lost; the register is not saved",
          {ofd_id}, ltError);
      save = false;
    }
    if (reg.HasPendingWrite()) {
      if (save) reg.RetryPendingWrite();
      // Still not committed: the row is kept for the next take of the register.
      if (reg.HasPendingWrite()) {
        MutexLock lock(pending_mutex_);
        pending_writes_[ofd_id] = reg.GetPendingWrite();
        reg.SetPendingWrite(nullptr);
      }
    }
    if (!save) reg.SetDBConnectionName("");
    reg.Destroy();
  } else {
    reg.SetNil();
  }
  if (ofd_id == 0) return;
  if (state && state->leased) {
    if (state->lease_lost) {
      kept_leases_.Forget(ofd_id, state->holder);
    } else if (limits_.lease_idle.count() > 0 && !state->wanted_by_peer) {
      // Kept for the next take here; deleted when it stays idle.
      if (kept_leases_.Idle(ofd_id, state->holder, TKeptLeases::Clock::now())) WakeLeaseKeeper();
    } else {
      // Not kept: no idle time, or another instance waits for it.
      kept_leases_.Forget(ofd_id, state->holder);
      try {
        TDBConnectionPtr connection = NewFDConnection(kKorvaneDBConnection);
        ReleaseKKMLease(*connection, ofd_id, state->holder);
      } catch (const std::exception& e) {
        WriteLog("TKorvaneMain.ReleaseKKM exception <lease> (ofd_id: %d): [%s] %s",
                 {ofd_id, GetExceptionClassName(e), GetExceptionText(e)}, ltError);
        LeaseNotDeleted(ofd_id, state->holder);
        WakeLeaseKeeper();
      }
    }
  }
  bool own = false;
  SyncInMainThread([&] {
    AssertMainThread();
    own = RemoveBusyEntries(ofd_id, take_id);
  });
  if (own) DoNotifyAboutKKMStatus(ofd_id, 0);
}

// ---- a peer's notices ----

void ExclusiveUse::PeerTook(std::uint32_t ofd_id, const std::string& guid,
                            const std::string& address) {
  FKKMList_Add(ofd_id, guid, address);  // a peer's entry: no notice
  // The peer is about to take the lease: a lease kept here goes now, not when idle.
  if (kept_leases_.Want(ofd_id)) WakeLeaseKeeper();
}

// A free notice speaks only for its sender's take: an entry of this instance, or of a third one,
// stays until its own holder gives it back (or the sweep drops it).
void ExclusiveUse::PeerFreed(std::uint32_t ofd_id, const std::string& guid,
                             const std::string& address) {
  bool removed = false, held_here = false;
  SyncInMainThread([&] {
    AssertMainThread();
    for (std::size_t i = 0; i < FKKMBusyList.size();) {
      TKKMBusyRecord& e = FKKMBusyList[i];
      if (e.ofd_id != ofd_id || !EqualsIgnoreCase(e.handler_guid, guid)) {
        held_here = held_here || (e.ofd_id == ofd_id && IsOwnGuid(e.handler_guid));
        ++i;
        continue;
      }
      e = std::move(FKKMBusyList.back());
      FKKMBusyList.pop_back();
      removed = true;
    }
    if (removed) BusyListChanged();
  });
  if (held_here)
    WriteLog("Free notice from %s for register %d ignored: this instance holds it",
             {address, ofd_id}, ltGeneral);
}

// One instance listens on an address's UDP port at a time, so an entry of the starting peer's
// address under another id is its earlier run's: a run that was killed never sent its free
// notices, and the new one knows nothing of them.
void ExclusiveUse::PeerStarted(const std::string& guid, const std::string& address) {
  int removed = 0;
  SyncInMainThread([&] {
    AssertMainThread();
    for (std::size_t i = 0; i < FKKMBusyList.size();) {
      TKKMBusyRecord& e = FKKMBusyList[i];
      if (e.take_id != 0 || e.handler_address != address ||
          EqualsIgnoreCase(e.handler_guid, guid) || IsOwnGuid(e.handler_guid)) {
        ++i;
        continue;
      }
      e = std::move(FKKMBusyList.back());
      FKKMBusyList.pop_back();
      ++removed;
    }
    if (removed > 0) BusyListChanged();
  });
  if (removed > 0)
    WriteLog("Peer %s started anew: %d registers of its earlier run are free", {address, removed},
             ltGeneral);
}

std::vector<std::uint32_t> ExclusiveUse::CollectOwnBusyKKMs() {
  std::vector<std::uint32_t> ids;
  SyncInMainThread([&] {
    AssertMainThread();
    for (const auto& e : FKKMBusyList)
      if (IsOwnGuid(e.handler_guid)) ids.push_back(e.ofd_id);
  });
  return ids;
}

}  // namespace korvane
