// Journalling a fiscal document together with the register state it moves.
//
// The journal row, the register's new counters and its request number are written in one database
// transaction before the caller is answered: a crash can then leave neither a journalled document
// whose numbers the next document would reuse, nor an offline row held by a register stored as
// online. Because the register is stored with every journalled document, a later failure of the
// same request (a ticket refused after an automatic shift close) cannot throw the close away.
#pragma once

#include <cstdint>
#include <functional>

#include "cashregister/cash_register.h"
#include "cashregister/proto/message.pb.h"

namespace korvane {

enum class TJournalOutcome {
  kCommitted,      // row and register state stored together
  kJournalFailed,  // nothing stored; counters advanced in memory only (`advance` ran)
};

// Inserts the row (with the shift and document numbers the register holds now), then runs
// `advance` to move the register's counters, then stores the register; commits all three at once.
// `advance` runs exactly once on every path. On a failure the transaction is rolled back and the
// counters are advanced in memory only: the caller decides whether an accepted online document
// keeps them (it does: the OFD has it) or an offline one puts them back.
TJournalOutcome JournalDocument(TCashRegister& reg, const proto::message::TRequest& request,
                                const proto::message::TResponse* response,
                                const std::function<void()>& advance);

// The counters a document moves, kept to put them back when an offline document cannot be
// journalled (it would never be uploaded, so it must not count).
struct TRegisterCounters {
  TMoney cash_sum, revenue;
  TOperationSums non_nullable_sums{}, start_shift_non_nullable_sums{};
  std::uint32_t fr_shift_number = 0, shift_document_number = 0;
  TShiftState shift_state = ssClosed;
  TDateTime shift_open_date;
  std::int32_t offline_ticket_number = 0;

  static TRegisterCounters Of(const TCashRegister& reg) {
    return {reg.cash_sum,
            reg.revenue,
            reg.non_nullable_sums,
            reg.start_shift_non_nullable_sums,
            reg.fr_shift_number,
            reg.shift_document_number,
            reg.shift_state,
            reg.shift_open_date,
            reg.offline_ticket_number};
  }
  void RestoreTo(TCashRegister& reg) const {
    reg.cash_sum = cash_sum;
    reg.revenue = revenue;
    reg.non_nullable_sums = non_nullable_sums;
    reg.start_shift_non_nullable_sums = start_shift_non_nullable_sums;
    reg.fr_shift_number = fr_shift_number;
    reg.shift_document_number = shift_document_number;
    reg.shift_state = shift_state;
    reg.shift_open_date = shift_open_date;
    reg.offline_ticket_number = offline_ticket_number;
  }
};

// The register's stored form written now, on its own connection; false on failure.
bool StoreRegister(TCashRegister& reg);

}  // namespace korvane
