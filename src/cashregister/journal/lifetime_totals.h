// The lifetime totals kept with a register (TLifetimeTotals): what counts in them, their check
// value, the journal's own figures, and the check of the kept ones against the journal.
//
// A document's commit counts its row forward in the same transaction (CountJournalRow); the
// commit that fails puts them back with the rest of the register. The check reads two index
// lookups per kind, never the register's history; only totals found wrong, missing or behind the
// journal are counted again from it, and then stored at once.
#pragma once

#include <cstdint>

#include "cashregister/journal/cash_register.h"
#include "foundation/db/db.h"

namespace korvane {

// The journal's six kinds that count, in report order (tickets buy, buy return, sell, sell
// return, then deposit and withdrawal): 0..5, or -1 for a row that counts in none.
int LifetimeKind(int command, int operation);

// The check value over the counts and row_id.
std::string LifetimeTotalsCheck(const TLifetimeTotals& totals);
void SealLifetimeTotals(TLifetimeTotals& totals);

// The newest row of the register that counts (0: none). Raises EDBError.
std::int64_t NewestCountedRow(TDBConnection& connection, std::int64_t kkm_id);

// The register's totals counted from its journal rows, sealed. Raises EDBError.
TLifetimeTotals CountLifetimeTotals(TDBConnection& connection, std::int64_t kkm_id);

// A row of the register inserted (sign +1, row_id its ID) or deleted (-1) inside the open
// transaction on the connection: the totals follow it when they are checked. True when they
// changed (the register's row must then be written in the same transaction).
bool CountJournalRow(TCashRegister& reg, TDBConnection& connection, int command, int operation,
                     std::int64_t row_id, int sign);

// A register row just given its ID: the totals are checked for it when the journal has no
// counted row of that ID (the usual case); otherwise they are left to the next check.
void AdoptNewRegisterRow(TCashRegister& reg, TDBConnection& connection);

// The kept totals against the journal: accepted when their check value holds and the journal's
// newest counted row is the one they name; otherwise counted again from the journal, logged, and
// stored into the register's row. Raises EDBError when the journal cannot be read; the totals
// then stay unchecked.
void VerifyLifetimeTotals(TCashRegister& reg);

// The same on a register just given a connection: a failure is logged and leaves them unchecked
// (they are then not counted forward, and the next check counts them again).
void CheckLifetimeTotalsOnLoad(TCashRegister& reg);

}  // namespace korvane
