// The database's word on who works a register. Busy notices between instances are best effort (a
// lost datagram, another subnet, two starts at once), so every take also needs the register's
// lease: one row per taken register in a table of its own, naming the holder and an expiry.
//
// take    = one atomic conditional insert-or-update: it succeeds when there is no row, the row has
//           expired, or it is already this holder's;
// extend  = push the expiry on while the holder works (the keep-alive does it);
// release = delete the row, only when it is still this holder's;
// mark    = a caller that waits for the register while another holds its lease sets the row's
//           `wanted_ms` ahead, so that a long holder on any instance (the offline-queue upload)
//           can give way to it; a take clears it.
//
// Expiries are measured by the database's own clock, so instances whose clocks differ agree. No
// statement keeps a session or a transaction open across the holder's work. Works on SQLite
// (several processes on one file), PostgreSQL and MySQL/MariaDB.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/db/db.h"

namespace korvane {

inline constexpr std::string_view kKKMLeaseTable = "TKKMLease";

// Creates the lease table if it does not exist; false on failure.
bool CreateKKMLeaseTable(TDBConnection& connection);

// True when the lease of ofd_id is the holder's now. Raises EDBError when the database fails.
bool TakeKKMLease(TDBConnection& connection, std::uint32_t ofd_id, const std::string& holder,
                  std::chrono::milliseconds ttl);
// Pushes the expiry on; false when the lease is no longer the holder's.
bool ExtendKKMLease(TDBConnection& connection, std::uint32_t ofd_id, const std::string& holder,
                    std::chrono::milliseconds ttl);
// Deletes the lease when it is the holder's.
void ReleaseKKMLease(TDBConnection& connection, std::uint32_t ofd_id, const std::string& holder);
// A waiter marks the lease of someone else wanted for ttl; false when there is none to mark.
bool MarkKKMLeaseWanted(TDBConnection& connection, std::uint32_t ofd_id, const std::string& waiter,
                        std::chrono::milliseconds ttl);
// The holder's lease carries a live mark of a waiter.
bool IsKKMLeaseWanted(TDBConnection& connection, std::uint32_t ofd_id, const std::string& holder);
// The holder of the lease now (expired or not); empty when there is no row.
std::string KKMLeaseHolder(TDBConnection& connection, std::uint32_t ofd_id);

}  // namespace korvane
