/*
 * Keeps, under one mutex, a map from ofd_id to the lease this instance leaves in the database
 * between takes. A take calls Claim first, Taken after its own take statement and Idle when it
 * ends. Want and Undeleted mark leases to give up, and TakeIdle or TakeAllIdle remove the idle
 * ones and hand them to the release round to delete.
 */
#include "service/registers/kept_leases.h"

namespace korvane {

TKeptLeases::TClaim TKeptLeases::Claim(std::uint32_t ofd_id, const std::string& new_holder,
                                       Clock::duration keep, Clock::time_point now) {
  MutexLock lock(mutex_);
  auto it = entries_.find(ofd_id);
  // No entry, or another take here still uses the kept one: the caller writes a lease of its own
  // as new_holder.
  if (it == entries_.end() || it->second.in_use) return {TClaimAction::write, new_holder};
  TEntry& e = it->second;
  // Written at `written` by the database's clock or later, so it runs out no earlier than
  // written + ttl; `keep` is a fraction of the ttl, which leaves the keep-alive ample time.
  if (!e.undeleted && now - e.written < keep) {
    e.in_use = true;
    e.wanted = false;
    return {TClaimAction::reuse, e.holder};
  }
  // The holder is moved out before the erase so the caller can delete that holder's row.
  TClaim claim{TClaimAction::yield, std::move(e.holder)};
  entries_.erase(it);
  return claim;
}

void TKeptLeases::Taken(std::uint32_t ofd_id, const std::string& holder, Clock::time_point at) {
  MutexLock lock(mutex_);
  // operator[] creates the entry when absent, and resetting it clears the wanted, undeleted and
  // idle_since of what was kept.
  TEntry& e = entries_[ofd_id];
  e = TEntry{};
  e.holder = holder;
  e.written = at;
  e.in_use = true;
}

bool TKeptLeases::Idle(std::uint32_t ofd_id, const std::string& holder, Clock::time_point now) {
  MutexLock lock(mutex_);
  auto it = entries_.find(ofd_id);
  // A holder mismatch means the kept lease is another take's, and it is left untouched.
  if (it == entries_.end() || it->second.holder != holder) return false;
  it->second.in_use = false;
  it->second.idle_since = now;
  return it->second.wanted;
}

void TKeptLeases::Forget(std::uint32_t ofd_id, const std::string& holder) {
  MutexLock lock(mutex_);
  if (auto it = entries_.find(ofd_id); it != entries_.end() && it->second.holder == holder)
    entries_.erase(it);
}

void TKeptLeases::Undeleted(std::uint32_t ofd_id, const std::string& holder) {
  MutexLock lock(mutex_);
  const auto [it, fresh] = entries_.try_emplace(ofd_id);
  // An existing entry wins, so a lease kept meanwhile is not overwritten.
  if (!fresh) return;
  it->second.holder = holder;
  it->second.wanted = true;
  it->second.undeleted = true;
}

bool TKeptLeases::Want(std::uint32_t ofd_id) {
  MutexLock lock(mutex_);
  auto it = entries_.find(ofd_id);
  if (it == entries_.end()) return false;
  it->second.wanted = true;
  return true;
}

std::vector<TKeptLeases::TIdleLease> TKeptLeases::TakeIdle(Clock::time_point idle_before) {
  return TakeIf(false, idle_before);
}

std::vector<TKeptLeases::TIdleLease> TKeptLeases::TakeAllIdle() {
  return TakeIf(true, {});
}

std::vector<TKeptLeases::TIdleLease> TKeptLeases::TakeIf(bool all, Clock::time_point idle_before) {
  std::vector<TIdleLease> out;
  MutexLock lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const TEntry& e = it->second;
    // Entries in use are skipped even when all is true. Wanted ones go regardless of how long they
    // have been idle.
    if (!e.in_use && (all || e.wanted || e.idle_since <= idle_before)) {
      out.push_back({it->first, e.holder});
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::size_t TKeptLeases::Size() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

}  // namespace korvane
