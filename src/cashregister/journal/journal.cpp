#include "cashregister/journal/journal.h"

#include <string>

#include "cashregister/journal/register_table.h"
#include "cashregister/proto/proto_codec.h"
#include "foundation/core/format.h"
#include "foundation/db/db_helpers.h"

namespace korvane {

using proto::message::TRequest;
using proto::message::TResponse;

std::string OperationsTable() {
  std::string table = CashRegisterOperationsTableName.Get();
  if (!IsValidDBTableName(table)) throw EDBError("invalid journal table name");
  return table;
}

// Ordered by the date, so that the date index is the plan whatever the server knows of the
// table: a fresh journal's table (no statistics yet) is otherwise one PostgreSQL reads whole, row
// by row, on every request.
TDBQuery JournalNewestDateQuery() {
  return {"SELECT `request_date` FROM `" + OperationsTable() +
              "` WHERE `request_date` IS NOT NULL ORDER BY `request_date` DESC LIMIT 1",
          {}};
}

std::optional<TDateTime> JournalNewestDate(const TDBResult& result) {
  if (result.Empty()) return std::nullopt;
  return result.Row(0).AsDateTime("request_date");
}

std::optional<TDateTime> ReadJournalNewestDate(TDBConnection& connection) {
  const TDBQuery query = JournalNewestDateQuery();
  return JournalNewestDate(QueryOpenSQL(connection, query.sql, query.params));
}

namespace {

// MySQL's DATETIME holds whole seconds and would round the milliseconds, possibly into the next
// second; cutting them keeps a stored moment from ever lying after the real one.
TDateTime StoredDate(TDBDriverID driver, TDateTime value) {
  if (driver == diMySQL) value.ms -= value.ms % 1000;
  return value;
}

TDBDriverID DriverOf(const TDBConnection* connection) {
  return connection ? connection->DriverID() : diUnknown;
}

constexpr const char* kRegisterDateSuffix = "_kkm_date";
constexpr const char* kShiftDateSuffix = "_shift_date";

struct TIndexDef {
  const char* suffix;
  const char* columns;
};

// What the queries look up by: the offline queue in its order, one document (its rows newest
// first, so that no planner prefers walking the register's whole history in date order to
// sorting a document's few rows), a shift's rows by date (the transaction list of one shift),
// dates (the clock check, reports over a period), one register's period (the transaction list),
// and the kept lifetime totals by command and operation: their check (the newest row of a kind,
// one seek on every driver as the ID is in the index) and their count, both from this index
// alone without reading a row of the register's history.
constexpr TIndexDef kIndexes[] = {
    {"_queue", "`kkm_id`, `is_offline`, `is_processed`, `request_date`, `ID`"},
    {"_document_date",
     "`kkm_id`, `fr_shift_number`, `shift_document_number`, `request_date`, `ID`"},
    {kShiftDateSuffix, "`kkm_id`, `fr_shift_number`, `request_date`, `ID`"},
    {"_request_date", "`request_date`"},
    {kRegisterDateSuffix, "`kkm_id`, `request_date`, `ID`"},
    {"_kind_id", "`kkm_id`, `command`, `operation`, `ID`"},
};

// Indexes of earlier versions that one above now covers: a document's index without the order,
// the kinds without the ID.
constexpr const char* kReplacedIndexes[] = {"_document", "_kind"};

bool MySQLIndexExists(TDBConnection& c, const std::string& table, const std::string& index) {
  const TDBResult r = c.Query(
      "SELECT COUNT(*) AS n FROM information_schema.statistics WHERE table_schema = DATABASE() "
      "AND table_name = :p0 AND index_name = :p1",
      {{"p0", table}, {"p1", index}});
  return !r.Empty() && r.Row(0).AsInt64("n") > 0;
}

void CreateIndexes(TDBConnection& c, const std::string& table) {
  for (const TIndexDef& def : kIndexes) {
    const std::string index = table + def.suffix;
    if (c.DriverID() != diMySQL) {
      QueryExecSQL(
          c, "CREATE INDEX IF NOT EXISTS `" + index + "` ON `" + table + "` (" + def.columns + ")");
      continue;
    }
    // MySQL has no IF NOT EXISTS for indexes: look first; a concurrent start that made the same
    // index in between is fine too.
    if (MySQLIndexExists(c, table, index)) continue;
    try {
      QueryExecSQL(c, "CREATE INDEX `" + index + "` ON `" + table + "` (" + def.columns + ")");
    } catch (const EDBError&) {
      if (!MySQLIndexExists(c, table, index)) throw;
    }
  }
  // Only once their replacements exist, so that no query is ever left without its index.
  for (const char* suffix : kReplacedIndexes) {
    const std::string index = table + suffix;
    if (c.DriverID() != diMySQL) {
      QueryExecSQL(c, "DROP INDEX IF EXISTS `" + index + "`");
      continue;
    }
    if (!MySQLIndexExists(c, table, index)) continue;
    try {
      QueryExecSQL(c, "DROP INDEX `" + index + "` ON `" + table + "`");
    } catch (const EDBError&) {
      if (MySQLIndexExists(c, table, index)) throw;
    }
  }
}

}  // namespace

std::string RegisterDateIndex() {
  return OperationsTable() + kRegisterDateSuffix;
}

std::string ShiftDateIndex() {
  return OperationsTable() + kShiftDateSuffix;
}

bool CreateOperationsTable(TDBConnectionPtr& connection) {
  try {
    if (!connection) return false;
    const std::string table = OperationsTable();
    const char *id_type, *date_type, *blob_type;
    // kkm_id holds a register table ID: BIGSERIAL on PostgreSQL needs BIGINT (an existing
    // table keeps its type); SQLite's INTEGER and MySQL's INT match their ID columns already.
    const char* kkm_id_type = "INTEGER";
    switch (connection->DriverID()) {
      case diSQLite:
        id_type = "INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL";
        date_type = "DATETIME";
        blob_type = "BLOB";
        break;
      case diPostgreSQL:
        id_type = "BIGSERIAL PRIMARY KEY NOT NULL";
        kkm_id_type = "BIGINT";
        date_type = "TIMESTAMP";
        blob_type = "BYTEA";
        break;
      case diMySQL:
        id_type = "INT PRIMARY KEY AUTO_INCREMENT NOT NULL";
        date_type = "DATETIME";
        // A MySQL BLOB holds at most 64 KiB: a large receipt would not be journalled.
        blob_type = "LONGBLOB";
        break;
      default:
        return false;
    }
    const std::string sql = Format(
        "CREATE TABLE IF NOT EXISTS `%s` (`ID` %s, `request_date` %s, `response_date` %s, "
        "`command` INTEGER, `operation` INTEGER, `req_num` INTEGER DEFAULT 0, "
        "`kkm_id` %s, `fr_shift_number` INTEGER, `shift_document_number` INTEGER, "
        "`is_offline` INTEGER, `is_processed` INTEGER, `request_data` %s, "
        "`response_data` %s );",
        {table, id_type, date_type, date_type, kkm_id_type, blob_type, blob_type});
    QueryExecSQL(*connection, sql);
    CreateIndexes(*connection, table);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool CreateRegisterTables(TDBConnectionPtr& connection) {
  return CreateRegisterTable(connection) &&
         CreateTableForClass(connection, CashRegisterOperatorTableName.Get(), false) &&
         CreateOperationsTable(connection);
}

TJournalEntry MakeJournalEntry(const TCashRegister& reg, const TRequest* request,
                               const TResponse* response, std::uint16_t request_number) {
  TJournalEntry entry;
  entry.request_date = StoredDate(DriverOf(reg.GetFDConnection()), Now());
  if (request) {
    entry.command = request->command();
    if (entry.command == proto::message::COMMAND_TICKET)
      entry.operation = request->ticket().operation();
    if (entry.command == proto::message::COMMAND_MONEY_PLACEMENT)
      entry.operation = request->money_placement().operation();
    entry.request_data = TDBBlob{Encode(*request)};
  }
  if (response) entry.response_data = TDBBlob{Encode(*response)};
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
    const std::string sql =
        "INSERT INTO `" + OperationsTable() +
        "` (`request_date`, `command`, `operation`, `is_offline`, `is_processed`, `kkm_id`, "
        "`fr_shift_number`, `shift_document_number`, `req_num`, `request_data`, "
        "`response_data`, `response_date` ) VALUES ( :request_date, :command, :operation, "
        ":is_offline, :is_processed, :kkm_id, :fr_shift_number, :shift_document_number, "
        ":req_num, :request_data, :response_data, :response_date ); ";
    const bool answered = !entry.response_data.IsNull();
    TDBParams params;
    params.Set("request_date", entry.request_date)
        .Set("command", static_cast<std::uint8_t>(entry.command))
        .Set("operation", static_cast<std::uint8_t>(entry.operation))
        .Set("is_offline", entry.is_offline ? 1 : 0)
        .Set("kkm_id", reg.ID)
        .Set("fr_shift_number", entry.fr_shift_number)
        .Set("shift_document_number", entry.shift_document_number)
        .Set("req_num", entry.req_num)
        .Set("request_data", entry.request_data)
        .Set("response_data", entry.response_data)
        .Set("response_date", answered ? entry.request_date : TDateTime{})
        .Set("is_processed", answered ? 1 : 0);
    // The id comes back from the insert itself, on this connection.
    result = connection->Insert(TranslateQuotes(sql, connection->DriverID()), params, "ID");
  } catch (const std::exception& e) {
    reg.WriteLog("[TCashRegister.SaveRequest] INSERT exception [%s]: %s",
                 {GetExceptionClassName(e), GetExceptionText(e)});
    result = -1;
  }
  reg.WriteLog("[TCashRegister.SaveRequest] kkm_ofd_id: %d, Result: %d", {reg.ofd_id, result});
  return result;
}

void UpdateJournalEntry(TCashRegister& reg, std::int64_t row_id, const TJournalEntry& entry) {
  TDBConnection* connection = reg.GetFDConnection();
  if (!connection) throw EDBError("no connection");
  const bool answered = !entry.response_data.IsNull();
  TDBParams params;
  params.Set("is_offline", entry.is_offline ? 1 : 0)
      .Set("is_processed", answered ? 1 : 0)
      .Set("request_data", entry.request_data)
      .Set("response_data", entry.response_data)
      .Set("response_date", answered ? StoredDate(connection->DriverID(), Now()) : TDateTime{})
      .Set("id", row_id);
  const std::int64_t changed = QueryExecSQL(
      *connection,
      "UPDATE `" + OperationsTable() +
          "` SET `is_offline` = :is_offline, `is_processed` = :is_processed, `request_data` = "
          ":request_data, `response_data` = :response_data, `response_date` = :response_date "
          "WHERE `ID` = :id;",
      params);
  // MySQL counts only rows whose values changed, so there no count proves the row missing.
  if (changed < 1 && connection->DriverID() != diMySQL)
    throw EDBError("the journal row is missing");
}

std::int64_t DeleteJournalEntry(TCashRegister& reg, std::int64_t row_id) {
  TDBConnection* connection = reg.GetFDConnection();
  if (!connection) throw EDBError("no connection");
  return QueryExecSQL(*connection, "DELETE FROM `" + OperationsTable() + "` WHERE `ID` = :p0;",
               {{"p0", row_id}});
}

std::int64_t SaveRequest(TCashRegister& reg, const TRequest* request, const TResponse* response,
                         std::uint16_t request_number) {
  TJournalEntry entry;
  try {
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
    const std::int64_t changed =
        QueryExecSQL(*connection,
                     "UPDATE `" + OperationsTable() +
                         "` SET `response_date` = :p0, `is_processed` = :p1, `response_data` = :p2 "
                         "WHERE `ID` = :p3;",
                     {{"p0", StoredDate(connection->DriverID(), Now())},
                      {"p1", 1},
                      {"p2", TDBBlob{std::move(bytes)}},
                      {"p3", request_id}});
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
  if (reg.last_success_connect.ms > 0 || !connection) return;
  reg.WriteLog("Method [CheckLastSuccessConnect] for kkm_ofd_id = %d", {reg.ofd_id});
  try {
    // NULLs would sort first on PostgreSQL; only a real answer's time counts.
    const TDBResult r =
        QueryOpenSQL(*connection,
                     "SELECT `response_date` FROM `" + OperationsTable() +
                         "` WHERE (`kkm_id` = :p0) AND (`response_date` IS NOT NULL) "
                         "ORDER BY `response_date` DESC LIMIT 1;",
                     {{"p0", reg.ID}});
    if (r.Empty()) return;
    const TDBRow row = r.Row(0);
    if (row.IsNull("response_date")) return;
    const TDateTime value = row.AsDateTime("response_date");
    if (value.ms <= 0) return;
    reg.last_success_connect = value;
    reg.WriteLog("TCashRegister.CheckLastSuccessConnect: last_success_connect changed to \"" +
                 FormatLogStamp(value) + "\"");
  } catch (const std::exception& e) {
    reg.WriteLog("[TCashRegister.CheckLastSuccessConnect] exception: [%s] %s",
                 {GetExceptionClassName(e), GetExceptionText(e)});
  }
}

std::optional<TDateTime> ReadOfflineQueueStartDate(TCashRegister& reg, std::string_view from) {
  reg.WriteLog("Method [GetOfflineQueueStartDate] [from: %s] for kkm_ofd_id = %d",
               {from, reg.ofd_id});
  TDBConnection* connection = reg.GetFDConnection();
  if (!connection) return TDateTime{};
  std::optional<TDateTime> result = TDateTime{};
  try {
    const TDBResult r =
        QueryOpenSQL(*connection,
                     "SELECT `request_date` FROM `" + OperationsTable() +
                         "` WHERE (`kkm_id` = :p0) AND (`is_processed` = 0) AND (`is_offline` = 1) "
                         "ORDER BY `request_date`, `ID` LIMIT 1",
                     {{"p0", reg.ID}});
    if (!r.Empty()) result = r.Row(0).AsDateTime("request_date");
  } catch (const std::exception& e) {
    reg.WriteLog("GetOfflineQueueStartDate [from: %s] exception: [%s] %s",
                 {from, GetExceptionClassName(e), GetExceptionText(e)}, ltError);
    result.reset();
  }
  reg.WriteLog("GetOfflineQueueStartDate [from %s] result: %s",
               {from, FormatLogStamp(result.value_or(TDateTime{}))});
  return result;
}

TDateTime GetOfflineQueueStartDate(TCashRegister& reg, std::string_view from) {
  return ReadOfflineQueueStartDate(reg, from).value_or(TDateTime{});
}

void RaiseCountersFromJournal(TCashRegister& reg) {
  TDBConnection* connection = reg.GetFDConnection();
  if (!connection || reg.ID <= 0) return;
  try {
    const std::string table = OperationsTable();
    const TDBResult last =
        // The newest row lies in the register's latest shift; both lookups use the document
        // index, however long the register's history.
        QueryOpenSQL(*connection,
                     "SELECT `req_num` FROM `" + table +
                         "` WHERE (`kkm_id` = :p0) AND (`fr_shift_number` = (SELECT "
                         "MAX(`fr_shift_number`) FROM `" +
                         table + "` WHERE `kkm_id` = :p0)) ORDER BY `ID` DESC LIMIT 1",
                     {{"p0", reg.ID}});
    if (!last.Empty()) {
      const auto used = static_cast<std::uint16_t>(last.Row(0).AsInt64("req_num"));
      // Numbers wrap at 65535: the journal's newest number is ahead when it lies in the half
      // of the circle after the stored one.
      const auto ahead = static_cast<std::uint16_t>(used - reg.req_num);
      if (used != 0 && ahead != 0 && ahead < 0x8000) {
        reg.WriteLog("RaiseCountersFromJournal: req_num %d raised to %d", {reg.req_num, used},
                     ltError);
        reg.req_num = used;
      }
    }
    const TDBResult shift =
        QueryOpenSQL(*connection,
                     "SELECT MAX(`shift_document_number`) AS `n` FROM `" + table +
                         "` WHERE (`kkm_id` = :p0) AND (`fr_shift_number` = :p1)",
                     {{"p0", reg.ID}, {"p1", reg.fr_shift_number}});
    if (!shift.Empty() && !shift.Row(0).IsNull("n")) {
      const auto n = static_cast<std::uint32_t>(shift.Row(0).AsInt64("n"));
      if (n >= reg.shift_document_number) {
        reg.WriteLog("RaiseCountersFromJournal: shift_document_number %d raised to %d",
                     {reg.shift_document_number, n + 1}, ltError);
        reg.shift_document_number = n + 1;
      }
    }
  } catch (const std::exception& e) {
    reg.WriteLog("RaiseCountersFromJournal exception: [%s] %s",
                 {GetExceptionClassName(e), GetExceptionText(e)}, ltError);
    throw CreateResultError(rc::db_error);
  }
}

TResultRecord GetOperationData(TCashRegister& reg, std::int32_t fr_shift_number_value,
                               std::int32_t shift_document_number_value, TRequest& request,
                               TResponse& response) {
  reg.WriteLog("Method [GetOperationData] for kkm_ofd_id = %d", {reg.ofd_id});
  TResultRecord result;
  result.ResultCode = rc::operation_not_found;
  TDBResult rows;
  try {
    TDBConnection* connection = reg.GetFDConnection();
    if (!connection) return result;
    // Several rows of one document: the newest counts, by date and then by ID (MySQL keeps whole
    // seconds only).
    rows = QueryOpenSQL(
        *connection,
        "SELECT `ID`, `request_data`, `response_data` FROM `" + OperationsTable() +
            "` WHERE (`kkm_id` = :p0) AND (`fr_shift_number` = :p1) AND "
            "(`shift_document_number` = :p2) ORDER BY `request_date` DESC, `ID` DESC",
        {{"p0", reg.ID}, {"p1", fr_shift_number_value}, {"p2", shift_document_number_value}});
  } catch (const std::exception&) {
    return result;
  }
  reg.WriteLog("GetOperationData found operations: %d", {rows.RowCount()});
  if (!rows.Empty()) {
    const TDBRow row = rows.Row(0);
    // A message that does not decode makes the whole answer a failure, whichever column it is.
    bool failed = false;
    const auto load = [&](const char* column, TProtoMessage& into) {
      if (row.IsNull(column)) return;
      try {
        Decode(into, row.AsBlob(column));
        if (!failed) result.ResultCode = rc::ok;
      } catch (const std::exception& e) {
        failed = true;
        result.ResultCode = rc::db_error;
        reg.WriteLog("GetOperationData error [%s]: %s",
                     {GetExceptionClassName(e), GetExceptionText(e)});
      }
    };
    load("request_data", request);
    load("response_data", response);
  }
  reg.WriteLog("GetOperationData result: %s", {ResultCodeName(result.ResultCode)});
  return result;
}

}  // namespace korvane
