// The one completion path of every new fiscal document (receipts, money placements including the
// withdrawal before a close, X reports and shift closes): the exchange with the OFD or the
// offline completion, then the journal row and the register's new state (counters, drawer,
// request number, token) committed in one transaction before the caller is answered.
//
// - The request number is stored with the register before the request leaves, so a process that
//   dies after sending never gives the number again.
// - A commit is tried 3 times, DBRetryDelay() apart; the pause is never taken inside an open
//   transaction. Each commit group takes a pooled session and gives it back afterwards.
// - A document completed offline that cannot be journalled would never be uploaded: the register
//   is put back from one snapshot and the document fails with 19.
// - A document that goes to the OFD is journalled before it leaves, with the register's state
//   after it: the row waits as an offline row and the register is stored offline until the OFD's
//   answer is committed. A process that dies while the OFD holds the request finds the document at
//   its next start in the offline queue, and the upload sends it again under the number it took
//   (an OFD answers a number it has seen with its earlier answer). So the document is in the
//   journal and at the OFD, or in neither, and its numbers are never given to another document.
//   An answer that cannot be read (no answer in time, a broken one, a header that does not
//   check, a body that does not decode) is no refusal: the OFD may hold the request, so the
//   document keeps its row, numbers and counters and is completed offline, and the upload sends
//   it again under its number. Only a refusal (a decoded answer with an OFD result code) or a
//   failure before anything left deletes the row and puts the register back.
// - A document the OFD accepted has spent its numbers there: when its row cannot be committed the
//   register keeps its new state in memory, the caller gets the accepted document, and the row
//   is held as the register's pending write (TCashRegister::RetryPendingWrite); until it is
//   committed the register takes no new document (19).
// - A refused document whose row cannot be deleted is held the same way, with the register put
//   back: until the deletion commits the register takes no new document and uploads nothing, so
//   the refused row never reaches the OFD. The refusal is kept in the refused-rows file before
//   the caller is told (refused_rows.h), so that a process that ends first does not upload the
//   row at its next start; when it cannot be kept there either, the caller is told 19 (the
//   outcome is unknown), never the refusal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "cashregister/journal/cash_register.h"
#include "cashregister/journal/journal.h"
#include "cashregister/proto/message.pb.h"
#include "foundation/core/result_codes.h"

namespace korvane {

// The journal row of an accepted document whose commit failed; the state to commit with it is
// the register's own.
struct TPendingWrite {
  TJournalEntry entry;
  std::int64_t row_id = 0;  // above 0: the row written before the request left, to rewrite
  bool refused = false;     // row_id is the row of a refused document, to delete
  // Puts back into a register loaded again from its row (which still holds the state stored
  // before the request left) what the document made of it in memory: counters, token, offline
  // state.
  std::function<void(TCashRegister&)> restore;
  // A refusal kept in the refused-rows file by an earlier run: the register's stored form once
  // the row is gone, taken over only when the row is still there to delete.
  std::string kept_state;
};

// A pending write taken over by a register loaded again (the next take of a register given back
// with it): the register gets the state the pending write is to commit.
void AdoptPendingWrite(TCashRegister& reg, std::shared_ptr<TPendingWrite> pending);

// What one kind of document adds to the common path.
struct TDocumentSteps {
  // Offline only, after the exchange: what the OFD's answer would have held (a receipt's offline
  // number and check text, a report's copy) and the request's own offline mark. The path sets
  // the answer's command and its result 0 "ok(offline)" itself.
  std::function<void(proto::message::TRequest&, proto::message::TResponse&)> complete_offline;
  // Online and offline, before the row is made: what the journalled request keeps of the answer.
  std::function<void(proto::message::TRequest&, const proto::message::TResponse&)> take_answer;
  // The register's state after the document. Runs exactly once, after the row has taken the
  // shift and document numbers it carries.
  std::function<void()> advance;
  // For the register stored with the row written before the request leaves: takes the numbers
  // the offline completion would give (a receipt's offline number) into reserve, so that a caller
  // told one of them after a failed final commit is never followed by a document that gets it
  // again, whatever the process does next. The register in memory keeps its own numbers.
  std::function<void()> reserve_offline;
};

// Sends a new document (request filled by the caller, response fresh) or completes it offline,
// then journals it with the register's new state. Result: the exchange's code when it is not
// positive and not an unread answer (nothing else changes); 19 when a pending write blocks the
// register or an offline document could not be journalled (counters put back); else 0, also for an
// accepted document whose row is now pending.
TResultRecord CompleteDocument(TCashRegister& reg, proto::message::TRequest& request,
                               proto::message::TResponse& response, const TDocumentSteps& steps);

// The answer of a document completed offline: the request's command and result 0 "ok(offline)".
void SetOfflineAnswer(const proto::message::TRequest& request, proto::message::TResponse& response);

// Raises 19 when the register holds a pending write that one more commit does not clear.
void RequireNoPendingWrite(TCashRegister& reg);

// A refusal the register's refused-rows file keeps (an earlier run could not delete its row)
// becomes the register's pending write, unless one is pending already: the register then takes
// and uploads nothing until the row is gone.
void AdoptKeptRefusal(TCashRegister& reg);

// An uploaded offline row: the OFD's response stored into row row_id together with the
// register's state (token, last contact), in one transaction. False when that failed; the row
// then stays queued and is sent again with its own number.
bool CommitUploadedRow(TCashRegister& reg, const proto::message::TResponse& response,
                       std::int64_t row_id);

// Stores the register's req_num into its row (a register without a row yet is inserted whole),
// so the number is durable before its request leaves. False when that failed.
bool KeepRequestNumber(TCashRegister& reg);

// The register's lifetime totals stored into its row alone (the rest keeps its last committed
// state), in one commit group; false on failure or for a register without a row.
bool StoreLifetimeTotals(TCashRegister& reg);

// The register's stored form written now, in one commit group; false on failure. A first save
// gives the register its row id.
bool StoreRegister(TCashRegister& reg);

}  // namespace korvane
