// The journal of a register's documents: its rows written, answered and read for the register,
// on the register's own connection, through the named queries of journal_store.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cashregister/journal/cash_register.h"
#include "cashregister/journal/journal_store.h"
#include "cashregister/proto/message.pb.h"
#include "foundation/core/datetime.h"
#include "foundation/core/result_codes.h"
#include "foundation/db/db.h"

namespace korvane {

// The register and operator object tables, then the journal; stops at the first failure.
bool CreateRegisterTables(TDBConnectionPtr& connection);

// The row of the register's current document (raises when a message cannot be encoded). Without
// a response the row is an offline one waiting for upload.
TJournalEntry MakeJournalEntry(const TCashRegister& reg, const proto::message::TRequest* request,
                               const proto::message::TResponse* response,
                               std::uint16_t request_number);
// Inserts the entry under the register's ID on its connection and returns the new row's ID, or -1
// (logged). Runs inside the caller's transaction when one is open.
std::int64_t SaveJournalEntry(TCashRegister& reg, const TJournalEntry& entry);

// Rewrites row row_id with the entry's request, response, offline mark and processed state (its
// date, command, numbers and register stay). Runs inside the caller's transaction when one is
// open; raises EDBError when no row changed or the database failed.
void UpdateJournalEntry(TCashRegister& reg, std::int64_t row_id, const TJournalEntry& entry);

// Deletes row row_id inside the caller's transaction and returns the rows deleted; raises EDBError
// on failure.
std::int64_t DeleteJournalEntry(TCashRegister& reg, std::int64_t row_id);

// Inserts one row for the register's current document and returns its ID, or -1. Without a
// response the row is an offline one waiting for upload. A null request stores NULL.
std::int64_t SaveRequest(TCashRegister& reg, const proto::message::TRequest* request,
                         const proto::message::TResponse* response, std::uint16_t request_number);
// Stores the OFD's response into row request_id and marks it processed; true when a row changed.
bool SaveResponse(TCashRegister& reg, const proto::message::TResponse& response,
                  std::int64_t request_id);
// When last_success_connect is unknown and a connection is open: the newest response_date of the
// register's rows (zero dates of waiting rows do not count).
void CheckLastSuccessConnect(TCashRegister& reg);
// request_date of the register's oldest waiting offline row; 0 when there is none. `from` names
// the caller in the log.
TDateTime GetOfflineQueueStartDate(TCashRegister& reg, std::string_view from);
// The same, but nullopt when the journal cannot be read (a failure is not "no queue").
std::optional<TDateTime> ReadOfflineQueueStartDate(TCashRegister& reg, std::string_view from);
// Raises req_num and, in the current shift, shift_document_number to follow on from the
// register's journal rows (a register stored before its last rows, by an older version or by
// hand, would otherwise give their numbers again). Raises 19 when the journal cannot be read.
void RaiseCountersFromJournal(TCashRegister& reg);
// Loads the document's newest row into request and response: 0 when what it holds decoded, 37
// when there is no such row (or the lookup failed), 19 when a stored message does not decode.
TResultRecord GetOperationData(TCashRegister& reg, std::int32_t fr_shift_number_value,
                               std::int32_t shift_document_number_value,
                               proto::message::TRequest& request,
                               proto::message::TResponse& response);

}  // namespace korvane
