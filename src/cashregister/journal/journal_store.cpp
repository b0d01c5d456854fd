#include "cashregister/journal/journal_store.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "cashregister/journal/cash_register.h"
#include "foundation/db/db_helpers.h"

namespace korvane {

namespace {

// The table's columns, in the table's order.
enum TColumn : std::uint8_t {
  kId,
  kRequestDate,
  kResponseDate,
  kCommand,
  kOperation,
  kReqNum,
  kKkmId,
  kShift,
  kShiftDocument,
  kIsOffline,
  kIsProcessed,
  kRequestData,
  kResponseData,
  kColumnCount
};

// What each column is made of, by driver in CreateOperationsTable.
enum TColumnType : std::uint8_t {
  kRowIdType,
  kDateType,
  kIntegerType,
  kCounterType,
  kKkmIdType,
  kBlobType
};

struct TColumnDef {
  const char* name;
  TColumnType type;
};

constexpr TColumnDef kColumns[kColumnCount] = {
    {"ID", kRowIdType},
    {"request_date", kDateType},
    {"response_date", kDateType},
    {"command", kIntegerType},
    {"operation", kIntegerType},
    {"req_num", kCounterType},
    {"kkm_id", kKkmIdType},
    {"fr_shift_number", kIntegerType},
    {"shift_document_number", kIntegerType},
    {"is_offline", kIntegerType},
    {"is_processed", kIntegerType},
    {"request_data", kBlobType},
    {"response_data", kBlobType},
};

// A set of columns, one bit per column.
using TColumns = std::uint32_t;

constexpr TColumns Columns(std::initializer_list<TColumn> list) {
  TColumns set = 0;
  for (const TColumn c : list) set |= TColumns{1} << c;
  return set;
}

constexpr bool Has(TColumns set, std::size_t c) {
  return ((set >> c) & 1u) != 0;
}

constexpr TColumns kListColumns =
    Columns({kId, kRequestDate, kCommand, kShift, kShiftDocument, kIsOffline, kRequestData});
// The shift and document numbers name a row the OFD refuses.
constexpr TColumns kQueueColumns = Columns({kId, kShift, kShiftDocument, kReqNum, kRequestData});
constexpr TColumns kDocumentColumns = Columns({kId, kRequestData, kResponseData});
constexpr TColumns kRewrittenColumns =
    Columns({kResponseDate, kIsOffline, kIsProcessed, kRequestData, kResponseData});
constexpr TColumns kAnswerColumns = Columns({kResponseDate, kIsProcessed, kResponseData});

// "`a`, `b`, ..." in the table's order.
std::string ColumnList(TColumns set) {
  std::string list;
  for (std::size_t c = 0; c < kColumnCount; ++c) {
    if (!Has(set, c)) continue;
    if (!list.empty()) list += ", ";
    list += std::string("`") + kColumns[c].name + "`";
  }
  return list;
}

// "SELECT <columns> FROM `<table>" (the caller closes the quote of the name).
std::string SelectFrom(TColumns set) {
  return "SELECT " + ColumnList(set) + " FROM `" + OperationsTable();
}

// The value bound for a column; the blobs are moved out of the row.
TDBValue Bound(TJournalEntry& row, std::size_t c) {
  switch (c) {
    case kId:
      return row.id;
    case kRequestDate:
      return row.request_date;
    case kResponseDate:
      return row.response_date;
    // The protocol's command and operation are bytes.
    case kCommand:
      return static_cast<std::uint8_t>(row.command);
    case kOperation:
      return static_cast<std::uint8_t>(row.operation);
    case kReqNum:
      return row.req_num;
    case kKkmId:
      return row.kkm_id;
    case kShift:
      return row.fr_shift_number;
    case kShiftDocument:
      return row.shift_document_number;
    case kIsOffline:
      return row.is_offline ? 1 : 0;
    case kIsProcessed:
      return row.is_processed ? 1 : 0;
    case kRequestData:
      return std::move(row.request_data);
    default:
      return std::move(row.response_data);
  }
}

TDBValue ReadBlob(const TDBRow& row, const char* column) {
  if (row.IsNull(column)) return TDBValue{};
  return TDBBlob{row.AsBlob(column)};
}

void ReadColumn(const TDBRow& row, std::size_t c, TJournalEntry& into) {
  const char* name = kColumns[c].name;
  switch (c) {
    case kId:
      into.id = row.AsInt64(name);
      break;
    case kRequestDate:
      into.request_date = row.AsDateTime(name);
      break;
    case kResponseDate:
      into.response_date = row.AsDateTime(name);
      break;
    case kCommand:
      into.command = static_cast<int>(row.AsInt64(name));
      break;
    case kOperation:
      into.operation = static_cast<int>(row.AsInt64(name));
      break;
    case kReqNum:
      into.req_num = static_cast<std::uint16_t>(row.AsInt64(name));
      break;
    case kKkmId:
      into.kkm_id = row.AsInt64(name);
      break;
    case kShift:
      into.fr_shift_number = static_cast<std::uint32_t>(row.AsInt64(name));
      break;
    case kShiftDocument:
      into.shift_document_number = static_cast<std::uint32_t>(row.AsInt64(name));
      break;
    case kIsOffline:
      into.is_offline = row.AsInt64(name) == 1;
      break;
    case kIsProcessed:
      into.is_processed = row.AsInt64(name) == 1;
      break;
    case kRequestData:
      into.request_data = ReadBlob(row, name);
      break;
    default:
      into.response_data = ReadBlob(row, name);
  }
}

// Rewrites the columns of the set in row `id` with the row's values.
std::int64_t UpdateColumns(TDBConnection& connection, std::int64_t id, TColumns set,
                           TJournalEntry row) {
  std::string assignments;
  TDBParams params;
  for (std::size_t c = 0; c < kColumnCount; ++c) {
    if (!Has(set, c)) continue;
    if (!assignments.empty()) assignments += ", ";
    assignments += std::string("`") + kColumns[c].name + "` = :" + kColumns[c].name;
    params.Set(kColumns[c].name, Bound(row, c));
  }
  params.Set("row_id", id);
  return QueryExecSQL(
      connection,
      "UPDATE `" + OperationsTable() + "` SET " + assignments + " WHERE `ID` = :row_id;", params);
}

// The register's waiting offline rows, and their order.
constexpr const char* kQueueWhere =
    "` WHERE (`kkm_id` = :p0) AND (`is_processed` = 0) AND (`is_offline` = 1)";
constexpr const char* kQueueOrder = " ORDER BY `request_date`, `ID`";

// The column types that differ by driver.
struct TColumnTypes {
  const char* id;
  const char* date;
  const char* kkm_id;
  const char* blob;
};

const char* TypeOf(TColumnType type, const TColumnTypes& types) {
  switch (type) {
    case kRowIdType:
      return types.id;
    case kDateType:
      return types.date;
    case kKkmIdType:
      return types.kkm_id;
    case kBlobType:
      return types.blob;
    case kCounterType:
      return "INTEGER DEFAULT 0";
    default:
      return "INTEGER";
  }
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

void CreateIndexes(TDBConnection& c, const std::string& table) {
  for (const TIndexDef& def : kIndexes)
    CreateIndexIfMissing(c, table, table + def.suffix, def.columns);
  // Only once their replacements exist, so that no query is ever left without its index.
  for (const char* suffix : kReplacedIndexes) DropIndexIfExists(c, table, table + suffix);
}

// One sub-select of the aggregate per kind, aliased by the prefix and the kind's place; the kinds
// are equalities so that every driver seeks instead of scanning the register's rows.
TDBResult PerKind(TDBConnection& connection, std::int64_t kkm_id,
                  std::span<const TJournalKind> kinds, const char* aggregate,
                  const char* alias_prefix) {
  const std::string table = OperationsTable();
  std::string sql = "SELECT ";
  TDBParams params;
  params.Set("kkm", kkm_id);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const std::string n = std::to_string(i);
    sql += std::string("(SELECT ") + aggregate + " FROM `" + table +
           "` WHERE `kkm_id` = :kkm AND `command` = :c" + n + " AND `operation` = :o" + n +
           ") as " + alias_prefix + n + (i + 1 < kinds.size() ? ", " : " ");
    params.Set("c" + n, kinds[i].command).Set("o" + n, kinds[i].operation);
  }
  TDBResult r = QueryOpenSQL(connection, sql, params);
  if (r.Empty()) throw EDBError("no result");
  return r;
}

// Whole seconds, as the period is written; the end takes in the whole of its last second.
TDateTime WholeSecond(TDateTime dt, bool end) {
  TDateTimeParts p = DecodeDateTime(dt);
  p.millisecond = end ? 999 : 0;
  return TryEncodeDateTime(p).value_or(dt);
}

}  // namespace

std::string OperationsTable() {
  std::string table = CashRegisterOperationsTableName.Get();
  if (!IsValidDBTableName(table)) throw EDBError("invalid journal table name");
  return table;
}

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
    TColumnTypes types;
    // kkm_id holds a register table ID: BIGSERIAL on PostgreSQL needs BIGINT (an existing
    // table keeps its type); SQLite's INTEGER and MySQL's INT match their ID columns already.
    types.kkm_id = "INTEGER";
    switch (connection->DriverID()) {
      case diSQLite:
        types.id = "INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL";
        types.date = "DATETIME";
        types.blob = "BLOB";
        break;
      case diPostgreSQL:
        types.id = "BIGSERIAL PRIMARY KEY NOT NULL";
        types.kkm_id = "BIGINT";
        types.date = "TIMESTAMP";
        types.blob = "BYTEA";
        break;
      case diMySQL:
        types.id = "INT PRIMARY KEY AUTO_INCREMENT NOT NULL";
        types.date = "DATETIME";
        // A MySQL BLOB holds at most 64 KiB: a large receipt would not be journalled.
        types.blob = "LONGBLOB";
        break;
      default:
        return false;
    }
    std::string sql = "CREATE TABLE IF NOT EXISTS `" + table + "` (";
    for (std::size_t c = 0; c < kColumnCount; ++c)
      sql += std::string(c ? ", " : "") + "`" + kColumns[c].name + "` " +
             TypeOf(kColumns[c].type, types);
    QueryExecSQL(*connection, sql + " );");
    CreateIndexes(*connection, table);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

const std::string& JournalBytes(const TDBValue& blob) {
  static const std::string kNone;
  const TDBBlob* bytes = std::get_if<TDBBlob>(&blob.Get());
  return bytes ? bytes->bytes : kNone;
}

TJournalEntry TJournalRows::operator[](std::size_t i) const {
  const TDBRow row = result_.Row(i);
  TJournalEntry entry;
  for (std::size_t c = 0; c < kColumnCount; ++c)
    if (Has(columns_, c)) ReadColumn(row, c, entry);
  return entry;
}

std::int64_t InsertJournalRow(TDBConnection& connection, TJournalEntry row) {
  std::string names, values;
  TDBParams params;
  for (std::size_t c = kId + 1; c < kColumnCount; ++c) {
    names += std::string(c > kId + 1 ? ", " : "") + "`" + kColumns[c].name + "`";
    values += std::string(c > kId + 1 ? ", " : "") + ":" + kColumns[c].name;
    params.Set(kColumns[c].name, Bound(row, c));
  }
  const std::string sql =
      "INSERT INTO `" + OperationsTable() + "` (" + names + ") VALUES (" + values + ");";
  return connection.Insert(TranslateQuotes(sql, connection.DriverID()), params, "ID");
}

std::int64_t RewriteJournalRow(TDBConnection& connection, std::int64_t id, TJournalEntry row) {
  return UpdateColumns(connection, id, kRewrittenColumns, std::move(row));
}

std::int64_t UpdateJournalAnswer(TDBConnection& connection, std::int64_t id,
                                 TDateTime response_date, std::string response_data) {
  TJournalEntry row;
  row.response_date = response_date;
  row.is_processed = true;
  row.response_data = TDBBlob{std::move(response_data)};
  return UpdateColumns(connection, id, kAnswerColumns, std::move(row));
}

std::int64_t DeleteJournalRow(TDBConnection& connection, std::int64_t id) {
  return QueryExecSQL(connection, "DELETE FROM `" + OperationsTable() + "` WHERE `ID` = :p0;",
                      {{"p0", id}});
}

// Ordered by the date, so that the date index is the plan whatever the server knows of the
// table: a fresh journal's table (no statistics yet) is otherwise one PostgreSQL reads whole, row
// by row, on every request.
TDBQuery JournalNewestDateQuery() {
  return {SelectFrom(Columns({kRequestDate})) +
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

std::optional<TDateTime> ReadNewestAnswerDate(TDBConnection& connection, std::int64_t kkm_id) {
  // NULLs would sort first on PostgreSQL; only a real answer's time counts.
  const TDBResult r = QueryOpenSQL(connection,
                                   SelectFrom(Columns({kResponseDate})) +
                                       "` WHERE (`kkm_id` = :p0) AND (`response_date` IS NOT NULL) "
                                       "ORDER BY `response_date` DESC LIMIT 1;",
                                   {{"p0", kkm_id}});
  if (r.Empty() || r.Row(0).IsNull("response_date")) return std::nullopt;
  return r.Row(0).AsDateTime("response_date");
}

std::string OfflineQueueStatement() {
  return "SELECT * FROM `" + CashRegisterOperationsTableName.Get() + kQueueWhere + " " +
         kQueueOrder + ";";
}

std::size_t CountOfflineQueue(TDBConnection& connection, std::int64_t kkm_id) {
  const TDBResult n = QueryOpenSQL(
      connection, "SELECT COUNT(*) AS `n` FROM `" + OperationsTable() + kQueueWhere + ";",
      {{"p0", kkm_id}});
  return n.Empty() ? 0 : static_cast<std::size_t>(n.Row(0).AsInt64("n"));
}

std::optional<TDateTime> ReadOfflineQueueStart(TDBConnection& connection, std::int64_t kkm_id) {
  const TDBResult r = QueryOpenSQL(
      connection, SelectFrom(Columns({kRequestDate})) + kQueueWhere + kQueueOrder + " LIMIT 1",
      {{"p0", kkm_id}});
  if (r.Empty()) return std::nullopt;
  return r.Row(0).AsDateTime("request_date");
}

TJournalRows ReadOfflineQueuePage(TDBConnection& connection, std::int64_t kkm_id,
                                  std::size_t rows) {
  return {QueryOpenSQL(connection,
                       SelectFrom(kQueueColumns) + kQueueWhere + " " + kQueueOrder + " LIMIT " +
                           std::to_string(rows) + ";",
                       {{"p0", kkm_id}}),
          kQueueColumns};
}

std::optional<std::uint16_t> ReadNewestRequestNumber(TDBConnection& connection,
                                                     std::int64_t kkm_id) {
  // The newest row lies in the register's latest shift; both lookups use the document index,
  // however long the register's history.
  const std::string table = OperationsTable();
  const TDBResult r =
      QueryOpenSQL(connection,
                   SelectFrom(Columns({kReqNum})) +
                       "` WHERE (`kkm_id` = :p0) AND (`fr_shift_number` = (SELECT "
                       "MAX(`fr_shift_number`) FROM `" +
                       table + "` WHERE `kkm_id` = :p0)) ORDER BY `ID` DESC LIMIT 1",
                   {{"p0", kkm_id}});
  if (r.Empty()) return std::nullopt;
  return static_cast<std::uint16_t>(r.Row(0).AsInt64("req_num"));
}

std::optional<std::uint32_t> ReadShiftLastDocumentNumber(TDBConnection& connection,
                                                         std::int64_t kkm_id,
                                                         std::int64_t fr_shift_number) {
  const TDBResult r =
      QueryOpenSQL(connection,
                   "SELECT MAX(`shift_document_number`) AS `n` FROM `" + OperationsTable() +
                       "` WHERE (`kkm_id` = :p0) AND (`fr_shift_number` = :p1)",
                   {{"p0", kkm_id}, {"p1", fr_shift_number}});
  if (r.Empty() || r.Row(0).IsNull("n")) return std::nullopt;
  return static_cast<std::uint32_t>(r.Row(0).AsInt64("n"));
}

TJournalRows ReadDocumentRows(TDBConnection& connection, std::int64_t kkm_id,
                              std::int64_t fr_shift_number, std::int64_t shift_document_number) {
  return {
      QueryOpenSQL(connection,
                   SelectFrom(kDocumentColumns) +
                       "` WHERE (`kkm_id` = :p0) AND (`fr_shift_number` = :p1) AND "
                       "(`shift_document_number` = :p2) ORDER BY `request_date` DESC, `ID` DESC",
                   {{"p0", kkm_id}, {"p1", fr_shift_number}, {"p2", shift_document_number}}),
      kDocumentColumns};
}

TJournalRows ReadShiftRequests(TDBConnection& connection, std::int64_t kkm_id,
                               std::int64_t fr_shift_number) {
  constexpr TColumns kRequest = Columns({kRequestData});
  return {QueryOpenSQL(connection,
                       SelectFrom(kRequest) +
                           "` WHERE (`kkm_id` = :p0) AND (`fr_shift_number` = :p1) ORDER BY `ID`",
                       {{"p0", kkm_id}, {"p1", fr_shift_number}}),
          kRequest};
}

TJournalRows ReadEveryJournalRow(TDBConnection& connection) {
  constexpr TColumns kEvery = (TColumns{1} << kColumnCount) - 1;
  return {QueryOpenSQL(connection, SelectFrom(kEvery) + "` ORDER BY `ID`"), kEvery};
}

std::int64_t ReadNewestRowOfKinds(TDBConnection& connection, std::int64_t kkm_id,
                                  std::span<const TJournalKind> kinds) {
  const TDBResult r = PerKind(connection, kkm_id, kinds, "MAX(`ID`)", "newest");
  const TDBRow row = r.Row(0);
  std::int64_t newest = 0;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const std::string alias = "newest" + std::to_string(i);
    if (!row.IsNull(alias)) newest = std::max(newest, row.AsInt64(alias));
  }
  return newest;
}

std::vector<std::int64_t> CountRowsOfKinds(TDBConnection& connection, std::int64_t kkm_id,
                                           std::span<const TJournalKind> kinds) {
  const TDBResult r = PerKind(connection, kkm_id, kinds, "count(*)", "count");
  const TDBRow row = r.Row(0);
  std::vector<std::int64_t> counts;
  for (std::size_t i = 0; i < kinds.size(); ++i)
    counts.push_back(row.AsInt64("count" + std::to_string(i)));
  return counts;
}

TTransactionRowPages::TTransactionRowPages(TDBDriverID driver, const TTransactionListFilter& filter,
                                           std::size_t page_rows)
    : params_{{"kkm_id", filter.kkm_id},
              {"period_start", WholeSecond(filter.period_start, false)},
              {"period_end", WholeSecond(filter.period_end, true)}},
      page_rows_(page_rows) {
  // A fixed set of placeholders, one per command the list can hold; absent ones match nothing.
  for (std::uint8_t c : kTransactionListCommands) {
    const bool wanted = std::ranges::find(filter.commands, c) != filter.commands.end();
    params_.Set("c" + std::to_string(c), wanted ? static_cast<std::int64_t>(c) : -1);
  }
  // MariaDB reads a register's rows by kkm_id alone when many share a date, every older page
  // again from the newest row: the index of the whole key keeps each page one range. One shift
  // is one range of the shift's index, and one row is read by its ID.
  std::string sql = SelectFrom(kListColumns) + "`";
  if (driver == diMySQL && filter.transaction_id < 1)
    sql += " FORCE INDEX (`" + (filter.shift_number > 0 ? ShiftDateIndex() : RegisterDateIndex()) +
           "`)";
  sql += " WHERE (`kkm_id` = :kkm_id) AND (`command` IN (:c1, :c2, :c3, :c6))";
  if (filter.transaction_id >= 1) {
    sql += " AND (`ID` = :id)";
    params_.Set("id", filter.transaction_id);
  }
  if (filter.shift_number > 0) {
    sql += " AND (`fr_shift_number` = :shift)";
    params_.Set("shift", filter.shift_number);
  }
  // Each page starts where the one before ended: first the rest of its last row's date by ID,
  // then the older dates. Each is one range of the index on (kkm_id, request_date, ID) on every
  // driver; a comparison of the pair, or its OR form, is read as a filter by SQLite and
  // PostgreSQL, which then read all newer rows of the register again for every page.
  const std::string order =
      " ORDER BY `request_date` DESC, `ID` DESC LIMIT " + std::to_string(page_rows);
  sql_[kFirstPage] = sql + " AND (`request_date` BETWEEN :period_start AND :period_end)" + order;
  sql_[kRestOfDate] = sql + " AND (`request_date` = :last_date) AND (`ID` < :last_id)" + order;
  sql_[kOlderDates] =
      sql + " AND (`request_date` >= :period_start) AND (`request_date` < :last_date)" + order;
}

bool TTransactionRowPages::ReadPage(TDBConnection& connection,
                                    const std::function<void(const TJournalEntry&)>& each) {
  if (step_ == kDone) return false;
  const TJournalRows page(QueryOpenSQL(connection, sql_[step_], params_), kListColumns);
  TJournalEntry last;
  for (std::size_t i = 0; i < page.size(); ++i) {
    last = page[i];
    each(last);
  }
  if (page.size() == page_rows_) {
    params_.Set("last_date", last.request_date).Set("last_id", last.id);
    step_ = kRestOfDate;
  } else if (step_ == kRestOfDate) {
    step_ = kOlderDates;  // the date is done
  } else {
    step_ = kDone;
  }
  return step_ != kDone;
}

void ForEachTransactionRow(TDBConnection& connection, const TTransactionListFilter& filter,
                           const std::function<void(const TJournalEntry&)>& each,
                           std::size_t page_rows) {
  TTransactionRowPages pages(connection.DriverID(), filter, page_rows);
  while (pages.ReadPage(connection, each)) {
  }
}

std::optional<TJournalEntry> FindTransactionRow(TDBConnection& connection, std::int64_t kkm_id,
                                                std::int64_t id) {
  const TJournalRows r(
      QueryOpenSQL(connection,
                   SelectFrom(kListColumns) + "` WHERE (`ID` = :id) AND (`kkm_id` = :kkm_id)",
                   {{"id", id}, {"kkm_id", kkm_id}}),
      kListColumns);
  if (r.empty()) return std::nullopt;
  return r[0];
}

}  // namespace korvane
