// The journal: one table ("operations" in a running service, CashRegisterOperationsTableName)
// shared by all registers, one row per accepted fiscal document: the request as sent (or as
// completed offline), the OFD's response when there is one, the document's shift and number, and
// whether it still waits for upload. All statements run on the register's own connection with
// bound parameters.
//
// Dates are stored in one form per driver that sorts and compares as the moments do: SQLite text
// "YYYY-MM-DD hh:nn:ss.zzz", PostgreSQL TIMESTAMP, MySQL DATETIME (whole seconds, so the
// milliseconds are dropped before binding instead of being rounded up by the server). A waiting
// offline row has the zero date-time (1899-12-30 00:00:00) as its response_date. Rows of one
// moment are ordered by ID.
#pragma once

#include <cstdint>
#include <string_view>

#include "cashregister/cash_register.h"
#include "cashregister/proto/message.pb.h"
#include "foundation/datetime.h"
#include "foundation/db.h"
#include "foundation/result_codes.h"

namespace korvane {

// The journal table and the indexes its queries need (offline queue, a shift's rows, a document,
// dates); an existing table gains missing indexes. False on any failure, without a log line.
bool CreateOperationsTable(TDBConnectionPtr& connection);
// The register and operator object tables, then the journal; stops at the first failure.
bool CreateRegisterTables(TDBConnectionPtr& connection);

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
// Loads the document's newest row into request and response: 0 when what it holds decoded, 37
// when there is no such row (or the lookup failed), 19 when a stored message does not decode.
TResultRecord GetOperationData(TCashRegister& reg, std::int32_t fr_shift_number_value,
                               std::int32_t shift_document_number_value,
                               proto::message::TRequest& request,
                               proto::message::TResponse& response);

}  // namespace korvane
