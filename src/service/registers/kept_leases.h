// The register leases this instance keeps between takes. A take that ends leaves its lease in
// the database for a short idle time instead of deleting it, so the next take of that register
// here needs no statement at all while the lease is fresh: on a database server every lease
// statement is a commit that waits for the server's disk, and consecutive documents of one
// register are the common load. An idle lease is deleted when its idle time is over, when a peer
// announces it takes the register, and when the service stops; one that a crash leaves behind
// runs out like any other.
//
// Within the instance the busy list already keeps takes of one register apart; a kept lease is
// still reused only when idle, because a take whose busy entry was dropped (a peer's notice, the
// sweep) may work on while a second take starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/core/thread_annotations.h"

namespace korvane {

class TKeptLeases {
 public:
  using Clock = std::chrono::steady_clock;

  enum class TClaimAction {
    reuse,  // the kept lease is fresh and now the take's: no statement needed
    write,  // take the lease as the claim's holder (a new one, or the holder's own row again)
    yield,  // kept too long: delete it and wait a poll before taking it anew (it is forgotten)
  };
  struct TClaim {
    TClaimAction action = TClaimAction::write;
    std::string holder;
  };

  struct TIdleLease {
    std::uint32_t ofd_id = 0;
    std::string holder;
  };

  // A take of ofd_id asks for the lease. An idle kept lease written by a take less than `keep`
  // before `now` is reused; an older one is given up, so that another instance waiting for the
  // register without this one's knowledge gets its turn. Without an idle one the take writes a
  // lease of its own as new_holder: while another take here still uses the kept lease (its busy
  // entry was dropped), the database decides, as between instances.
  TClaim Claim(std::uint32_t ofd_id, const std::string& new_holder, Clock::duration keep,
               Clock::time_point now);
  // The take statement that began at `at` gave the lease to holder, in use by its take; it
  // replaces what was kept (a lease of a lost take, which ran out).
  void Taken(std::uint32_t ofd_id, const std::string& holder, Clock::time_point at);
  // The take ends and keeps the lease for others of this instance; true when a peer wants it
  // (the release round should run now).
  bool Idle(std::uint32_t ofd_id, const std::string& holder, Clock::time_point now);
  // The lease is not (or no longer) this instance's, or it was deleted.
  void Forget(std::uint32_t ofd_id, const std::string& holder);
  // A peer takes the register: an idle lease of it goes at the next round, a lease in use when
  // its take ends. True when there is a lease to give up.
  bool Want(std::uint32_t ofd_id);
  // The delete of the holder's lease failed, or the outcome of its take statement is unknown
  // (the database went away): the row may live on as this instance's until it runs out. Kept
  // again, idle and wanted, so the next round deletes it; a take here deletes it first, never
  // reuses it (it may be gone). Unchanged when a lease of the register is kept meanwhile.
  void Undeleted(std::uint32_t ofd_id, const std::string& holder);
  // Removes and returns the idle leases that went idle at or before `idle_before`, or are wanted.
  std::vector<TIdleLease> TakeIdle(Clock::time_point idle_before);
  // Removes and returns every idle lease (the service stops).
  std::vector<TIdleLease> TakeAllIdle();
  std::size_t Size() const;

 private:
  struct TEntry {
    std::string holder;
    Clock::time_point written;  // start of the take statement that wrote it
    Clock::time_point idle_since;
    bool in_use = false;
    bool wanted = false;
    bool undeleted = false;  // see Undeleted
  };
  std::vector<TIdleLease> TakeIf(bool all, Clock::time_point idle_before);

  mutable Mutex mutex_;
  std::unordered_map<std::uint32_t, TEntry> entries_ GUARDED_BY(mutex_);
};

}  // namespace korvane
