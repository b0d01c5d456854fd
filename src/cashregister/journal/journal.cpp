/*
 * Builds, saves, answers and reads a register's journal rows on the register's own connection. It
 * turns the register's counters and protocol messages into entries and hands them to the row-level
 * functions of journal_store. MakeJournalEntry then SaveJournalEntry is the usual write path,
 * which SaveRequest wraps, and SaveResponse later fills in the answer of a row by its ID. Several
 * functions log a database error and return -1, false or a zero date, while UpdateJournalEntry,
 * DeleteJournalEntry and RaiseCountersFromJournal raise. The register's ID, req_num,
 * fr_shift_number and shift_document_number are shared state: all of them are read here, and
 * RaiseCountersFromJournal also writes the counters.
 */
#include "cashregister/journal/journal.h"

#include <string>

#include "cashregister/journal/register_table.h"
#include "cashregister/proto/proto_codec.h"
#include "foundation/core/format.h"
#include "foundation/db/db_helpers.h"

namespace korvane {

using proto::message::TRequest;
using proto::message::TResponse;

namespace {

// MySQL's DATETIME holds whole seconds and would round the milliseconds, possibly into the next
// second; cutting them keeps a stored moment from ever lying after the real one.
TDateTime StoredDate(TDBDriverID driver, TDateTime value) {
  // For example, ms = 5,250 loses its 250 and becomes 5,000; other drivers keep the value as it
  // is.
  if (driver == diMySQL) value.ms -= value.ms % 1000;
  return value;
}

TDBDriverID DriverOf(const TDBConnection* connection) {
  // A null connection gives diUnknown, so StoredDate leaves the time untouched.
  return connection ? connection->DriverID() : diUnknown;
}

}  // namespace

// The && chain stops at the first false, so the operations table is only created once both object
// tables exist.
bool CreateRegisterTables(TDBConnectionPtr& connection) {
  return CreateRegisterTable(connection) &&
         CreateTableForClass(connection, CashRegisterOperatorTableName.Get(), false) &&
         CreateOperationsTable(connection);
}

TJournalEntry MakeJournalEntry(const TCashRegister& reg, const TRequest* request,
                               const TResponse* response, std::uint16_t request_number) {
  TJournalEntry entry;
  // The same trimmed value becomes response_date in SaveJournalEntry when the entry already holds
  // an answer.
  entry.request_date = StoredDate(DriverOf(reg.GetFDConnection()), Now());
  if (request) {
    entry.command = request->command();
    // Only tickets and money placements carry an operation; any other command leaves
    // entry.operation at its default.
    if (entry.command == proto::message::COMMAND_TICKET)
      entry.operation = request->ticket().operation();
    if (entry.command == proto::message::COMMAND_MONEY_PLACEMENT)
      entry.operation = request->money_placement().operation();
    // Encode may throw; SaveRequest catches that and returns -1 before any insert is tried.
    entry.request_data = TDBBlob{Encode(*request)};
  }
  if (response) entry.response_data = TDBBlob{Encode(*response)};
  // The register's counters are copied as they are now; nothing here advances them.
  entry.is_offline = reg.is_offline;
  entry.fr_shift_number = reg.fr_shift_number;
  entry.shift_document_number = reg.shift_document_number;
  entry.req_num = request_number;
  return entry;
}

std::int64_t SaveJournalEntry(TCashRegister& reg, const TJournalEntry& entry) {
  reg.WriteLog("[TCashRegister.SaveRequest] kkm_ofd_id = %d", {reg.ofd_id});
  std::int64_t result = -1;
  try {
    TDBConnection* connection = reg.GetFDConnection();
    if (!connection) throw EDBError("no connection");
    // A row must name its register's row; 0 would be a document of no register.
    if (reg.ID <= 0) throw EDBError("the register has no row id");
    // A row saved with its answer is processed at once, and its response_date equals its
    // request_date. Without an answer, response_date is the zero date and the row waits.
    const bool answered = !entry.response_data.IsNull();
    TJournalEntry row = entry;
    row.kkm_id = reg.ID;
    row.is_processed = answered;
    row.response_date = answered ? entry.request_date : TDateTime{};
    // The id comes back from the insert itself, on this connection.
    result = InsertJournalRow(*connection, std::move(row));
  } catch (const std::exception& e) {
    reg.WriteLog("[TCashRegister.SaveRequest] INSERT exception [%s]: %s",
                 {GetExceptionClassName(e), GetExceptionText(e)});
    // The same -1 stands for a missing connection, a register without a row, and a failed insert;
    // only the log tells them apart.
    result = -1;
  }
  reg.WriteLog("[TCashRegister.SaveRequest] kkm_ofd_id: %d, Result: %d", {reg.ofd_id, result});
  return result;
}

void UpdateJournalEntry(TCashRegister& reg, std::int64_t row_id, const TJournalEntry& entry) {
  TDBConnection* connection = reg.GetFDConnection();
  if (!connection) throw EDBError("no connection");
  const bool answered = !entry.response_data.IsNull();
  TJournalEntry row = entry;
  row.is_processed = answered;
  // Here the answer's date is the moment of rewriting, not the request's date as in
  // SaveJournalEntry.
  row.response_date = answered ? StoredDate(connection->DriverID(), Now()) : TDateTime{};
  // Only the response date, the offline and processed marks, and both blobs are written; the row's
  // date, command, numbers and register stay.
  const std::int64_t changed = RewriteJournalRow(*connection, row_id, std::move(row));
  // MySQL counts only rows whose values changed, so there no count proves the row missing.
  if (changed < 1 && connection->DriverID() != diMySQL)
    throw EDBError("the journal row is missing");
}

std::int64_t DeleteJournalEntry(TCashRegister& reg, std::int64_t row_id) {
  TDBConnection* connection = reg.GetFDConnection();
  if (!connection) throw EDBError("no connection");
  // An ID with no row gives 0 rather than an exception.
  return DeleteJournalRow(*connection, row_id);
}

std::int64_t SaveRequest(TCashRegister& reg, const TRequest* request, const TResponse* response,
                         std::uint16_t request_number) {
  TJournalEntry entry;
  try {
    // Building the entry apart from the insert lets an encoding failure be logged as PREPARE
    // rather than INSERT.
    entry = MakeJournalEntry(reg, request, response, request_number);
  } catch (const std::exception& e) {
    reg.WriteLog("[TCashRegister.SaveRequest] kkm_ofd_id = %d", {reg.ofd_id});
    reg.WriteLog("[TCashRegister.SaveRequest] PREPARE exception: [%s] %s",
                 {GetExceptionClassName(e), GetExceptionText(e)});
    return -1;
  }
  return SaveJournalEntry(reg, entry);
}

bool SaveResponse(TCashRegister& reg, const TResponse& response, std::int64_t request_id) {
  reg.WriteLog("TCashRegister.SaveResponse: kkm_ofd_id = %d, ARequestID = %d",
               {reg.ofd_id, request_id});
  std::string bytes;
  try {
    // Encoding happens before any database work, so a message that cannot be encoded never touches
    // the row.
    bytes = Encode(response);
  } catch (const std::exception& e) {
    reg.WriteLog("TCashRegister.SaveResponse exception: [%s] %s",
                 {GetExceptionClassName(e), GetExceptionText(e)});
    return false;
  }
  bool result = false;
  try {
    TDBConnection* connection = reg.GetFDConnection();
    if (!connection) throw EDBError("no connection");
    const std::int64_t changed = UpdateJournalAnswer(
        *connection, request_id, StoredDate(connection->DriverID(), Now()), std::move(bytes));
    // The result is false when no row has request_id.
    result = changed > 0;
  } catch (const std::exception& e) {
    reg.WriteLog("SaveResponse UPDATE error [%s]: %s",
                 {GetExceptionClassName(e), GetExceptionText(e)});
    result = false;
  }
  reg.WriteLog("TCashRegister.SaveResponse: kkm_ofd_id = %d, ARequestID = %d, Result = %s",
               {reg.ofd_id, request_id, BoolToStr(result)});
  return result;
}

void CheckLastSuccessConnect(TCashRegister& reg) {
  TDBConnection* connection = reg.GetFDConnection();
  // A positive last_success_connect or a missing connection returns before any query, so the
  // journal is read only while the value is unknown.
  if (reg.last_success_connect.ms > 0 || !connection) return;
  reg.WriteLog("Method [CheckLastSuccessConnect] for kkm_ofd_id = %d", {reg.ofd_id});
  try {
    const std::optional<TDateTime> value = ReadNewestAnswerDate(*connection, reg.ID);
    // A missing or non-positive date leaves the field as it was.
    if (!value || value->ms <= 0) return;
    reg.last_success_connect = *value;
    reg.WriteLog("TCashRegister.CheckLastSuccessConnect: last_success_connect changed to \"" +
                 FormatLogStamp(*value) + "\"");
  } catch (const std::exception& e) {
    reg.WriteLog("[TCashRegister.CheckLastSuccessConnect] exception: [%s] %s",
                 {GetExceptionClassName(e), GetExceptionText(e)});
  }
}

std::optional<TDateTime> ReadOfflineQueueStartDate(TCashRegister& reg, std::string_view from) {
  reg.WriteLog("Method [GetOfflineQueueStartDate] [from: %s] for kkm_ofd_id = %d",
               {from, reg.ofd_id});
  TDBConnection* connection = reg.GetFDConnection();
  // A missing connection gives the zero date, the same as an empty queue, not nullopt.
  if (!connection) return TDateTime{};
  std::optional<TDateTime> result = TDateTime{};
  try {
    if (const std::optional<TDateTime> start = ReadOfflineQueueStart(*connection, reg.ID))
      result = *start;
  } catch (const std::exception& e) {
    reg.WriteLog("GetOfflineQueueStartDate [from: %s] exception: [%s] %s",
                 {from, GetExceptionClassName(e), GetExceptionText(e)}, ltError);
    // Only a database failure gives nullopt; the log line below then prints the zero date.
    result.reset();
  }
  reg.WriteLog("GetOfflineQueueStartDate [from %s] result: %s",
               {from, FormatLogStamp(result.value_or(TDateTime{}))});
  return result;
}

TDateTime GetOfflineQueueStartDate(TCashRegister& reg, std::string_view from) {
  // A failure and an empty queue both come out as the zero date here.
  return ReadOfflineQueueStartDate(reg, from).value_or(TDateTime{});
}

void RaiseCountersFromJournal(TCashRegister& reg) {
  TDBConnection* connection = reg.GetFDConnection();
  if (!connection || reg.ID <= 0) return;
  try {
    if (const std::optional<std::uint16_t> newest = ReadNewestRequestNumber(*connection, reg.ID)) {
      const std::uint16_t used = *newest;
      // Numbers wrap at 65535: the journal's newest number is ahead when it lies in the half
      // of the circle after the stored one.
      const auto ahead = static_cast<std::uint16_t>(used - reg.req_num);
      // A journal number of 0 and an equal number are both ignored.
      if (used != 0 && ahead != 0 && ahead < 0x8000) {
        reg.WriteLog("RaiseCountersFromJournal: req_num %d raised to %d", {reg.req_num, used},
                     ltError);
        reg.req_num = used;
      }
    }
    if (const std::optional<std::uint32_t> last =
            ReadShiftLastDocumentNumber(*connection, reg.ID, reg.fr_shift_number)) {
      const std::uint32_t n = *last;
      // shift_document_number is the next number to give. A last journal number of 41 with a
      // stored 41 gives 42, while a stored 42 stays.
      if (n >= reg.shift_document_number) {
        reg.WriteLog("RaiseCountersFromJournal: shift_document_number %d raised to %d",
                     {reg.shift_document_number, n + 1}, ltError);
        reg.shift_document_number = n + 1;
      }
    }
  } catch (const std::exception& e) {
    reg.WriteLog("RaiseCountersFromJournal exception: [%s] %s",
                 {GetExceptionClassName(e), GetExceptionText(e)}, ltError);
    // req_num may already have been raised when the shift lookup fails; the caller gets db_error
    // either way.
    throw CreateResultError(rc::db_error);
  }
}

TResultRecord GetOperationData(TCashRegister& reg, std::int32_t fr_shift_number_value,
                               std::int32_t shift_document_number_value, TRequest& request,
                               TResponse& response) {
  reg.WriteLog("Method [GetOperationData] for kkm_ofd_id = %d", {reg.ofd_id});
  TResultRecord result;
  // It starts as not found, so no connection, a failed lookup or no rows all return this code.
  result.ResultCode = rc::operation_not_found;
  TJournalRows rows;
  try {
    TDBConnection* connection = reg.GetFDConnection();
    if (!connection) return result;
    // Several rows of one document: the newest counts.
    rows =
        ReadDocumentRows(*connection, reg.ID, fr_shift_number_value, shift_document_number_value);
  } catch (const std::exception&) {
    // A lookup failure is swallowed here without a log line.
    return result;
  }
  reg.WriteLog("GetOperationData found operations: %d", {rows.size()});
  if (!rows.empty()) {
    // A message that does not decode makes the whole answer a failure, whichever column it is.
    bool failed = false;
    const auto fail = [&](const std::exception& e) {
      failed = true;
      result.ResultCode = rc::db_error;
      reg.WriteLog("GetOperationData error [%s]: %s",
                   {GetExceptionClassName(e), GetExceptionText(e)});
    };
    const auto load = [&](const TDBValue& blob, TProtoMessage& into) {
      if (blob.IsNull()) return;
      try {
        Decode(into, JournalBytes(blob));
        // A successful decode sets ok only when no earlier blob failed. A null blob changes
        // nothing, so a row with both blobs null stays not found.
        if (!failed) result.ResultCode = rc::ok;
      } catch (const std::exception& e) {
        fail(e);
      }
    };
    try {
      // Index 0 is the newest row, because ReadDocumentRows orders by request_date, then ID, both
      // descending.
      const TJournalEntry row = rows[0];
      load(row.request_data, request);
      load(row.response_data, response);
    } catch (const std::exception& e) {
      fail(e);  // a stored value that is no message at all
    }
  }
  reg.WriteLog("GetOperationData result: %s", {ResultCodeName(result.ResultCode)});
  return result;
}

}  // namespace korvane
