// The journal's table ("operations" in a running service, CashRegisterOperationsTableName) and
// every statement run on it, each a named query over one row type. Its columns are written once,
// in journal_store.cpp; each read selects what it needs of them, so that a read the date or
// queue index answers alone stays an index-only one. All values are bound, never formatted in;
// each query raises EDBError (the table's name checked first) and logs nothing.
//
// Dates are stored in one form per driver that sorts and compares as the moments do: SQLite text
// "YYYY-MM-DD hh:nn:ss.zzz", PostgreSQL TIMESTAMP, MySQL DATETIME (whole seconds, so the
// milliseconds are dropped before binding instead of being rounded up by the server). A waiting
// offline row has the zero date-time (1899-12-30 00:00:00) as its response_date. Rows of one
// moment are ordered by ID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/core/datetime.h"
#include "foundation/db/db.h"

namespace korvane {

// The journal table's name, checked to be one of ours before it goes into a statement.
std::string OperationsTable();
// The name of the journal's index on (kkm_id, request_date, ID): one register's rows by date.
std::string RegisterDateIndex();
// The name of the journal's index on (kkm_id, fr_shift_number, request_date, ID): one shift's rows
// by date.
std::string ShiftDateIndex();

// The journal table and the indexes its queries need (offline queue, a shift's rows, a document,
// dates); an existing table gains missing indexes and loses the ones they replace. False on any
// failure, without a log line.
bool CreateOperationsTable(TDBConnectionPtr& connection);

// One journal row. A document's row is made from the register when the document is completed, so
// that a write tried again later stores the same numbers and bytes; a read fills the columns it
// selects and leaves the rest as here.
struct TJournalEntry {
  std::int64_t id = 0;
  std::int64_t kkm_id = 0;  // the register's row ID
  TDateTime request_date;
  TDateTime response_date;
  int command = 0;
  int operation = 0;
  bool is_offline = false;
  bool is_processed = false;
  std::uint32_t fr_shift_number = 0;
  std::uint32_t shift_document_number = 0;
  std::uint16_t req_num = 0;
  TDBValue request_data;   // a TDBBlob, or NULL without a request
  TDBValue response_data;  // a TDBBlob, or NULL while an offline row waits
};

// The bytes of a blob column of an entry; empty for NULL.
const std::string& JournalBytes(const TDBValue& blob);

// The rows a read gave, each made an entry when it is taken (raising EDBError for a value of the
// wrong type), so that a page sits in memory once, as the database gave it.
class TJournalRows {
 public:
  TJournalRows() = default;
  TJournalRows(TDBResult result, std::uint32_t columns)
      : result_(std::move(result)), columns_(columns) {}
  std::size_t size() const noexcept { return result_.RowCount(); }
  bool empty() const noexcept { return result_.Empty(); }
  TJournalEntry operator[](std::size_t i) const;

 private:
  TDBResult result_;
  std::uint32_t columns_ = 0;  // the columns read, by their place in the table
};

// ---- writes; each runs inside the caller's transaction when one is open ----

// Inserts the row (all its columns but the ID) and returns the new row's ID, from the insert
// itself on this connection.
std::int64_t InsertJournalRow(TDBConnection& connection, TJournalEntry row);
// Rewrites row `id` with the entry's request, response, offline and processed marks and
// response date; returns the rows changed (MySQL counts only rows whose values changed).
std::int64_t RewriteJournalRow(TDBConnection& connection, std::int64_t id, TJournalEntry row);
// Stores the OFD's response into row `id` and marks it processed; returns the rows changed.
std::int64_t UpdateJournalAnswer(TDBConnection& connection, std::int64_t id,
                                 TDateTime response_date, std::string response_data);
// Deletes row `id`; returns the rows deleted.
std::int64_t DeleteJournalRow(TDBConnection& connection, std::int64_t id);

// ---- reads ----

// The journal's newest request date (the service's clock check): its query, read from the date
// index whatever statistics the server has of the table, and the date it gives (nullopt for an
// empty journal).
TDBQuery JournalNewestDateQuery();
std::optional<TDateTime> JournalNewestDate(const TDBResult& result);
std::optional<TDateTime> ReadJournalNewestDate(TDBConnection& connection);

// The newest response_date of the register's rows that have one (waiting rows hold the zero
// date); nullopt when none has.
std::optional<TDateTime> ReadNewestAnswerDate(TDBConnection& connection, std::int64_t kkm_id);

// The register's offline queue: its rows completed offline and still waiting, oldest first (by
// date, then ID). Its statement as the upload names it in its log, with the table's name as set,
// checked or not; the number of rows waiting; the request_date of the oldest (nullopt: none);
// and the rows of its head (ID, shift and document numbers, req_num and request), at most `rows`
// of them.
std::string OfflineQueueStatement();
std::size_t CountOfflineQueue(TDBConnection& connection, std::int64_t kkm_id);
std::optional<TDateTime> ReadOfflineQueueStart(TDBConnection& connection, std::int64_t kkm_id);
TJournalRows ReadOfflineQueuePage(TDBConnection& connection, std::int64_t kkm_id, std::size_t rows);

// The req_num of the register's newest row (by ID, in its latest shift); nullopt for a register
// without rows.
std::optional<std::uint16_t> ReadNewestRequestNumber(TDBConnection& connection,
                                                     std::int64_t kkm_id);
// The highest shift_document_number of the register's rows in the shift; nullopt when it has
// none.
std::optional<std::uint32_t> ReadShiftLastDocumentNumber(TDBConnection& connection,
                                                         std::int64_t kkm_id,
                                                         std::int64_t fr_shift_number);

// The rows of one document (ID, request and response), newest first: by date, then by ID, as
// MySQL keeps whole seconds only.
TJournalRows ReadDocumentRows(TDBConnection& connection, std::int64_t kkm_id,
                              std::int64_t fr_shift_number, std::int64_t shift_document_number);
// The requests of the register's rows in the shift, by ID.
TJournalRows ReadShiftRequests(TDBConnection& connection, std::int64_t kkm_id,
                               std::int64_t fr_shift_number);

// Every row with all its columns, by ID: the whole table at once, for a journal small enough to
// be read back whole (the tests' checks); the service reads by register and date instead.
TJournalRows ReadEveryJournalRow(TDBConnection& connection);

// A kind of row that the lifetime totals count.
struct TJournalKind {
  int command = 0;
  int operation = 0;
};
// The ID of the register's newest row of any of the kinds (0: none), and its rows of each kind
// in the kinds' order: one sub-select per kind, each answered by the journal's kind index alone.
std::int64_t ReadNewestRowOfKinds(TDBConnection& connection, std::int64_t kkm_id,
                                  std::span<const TJournalKind> kinds);
std::vector<std::int64_t> CountRowsOfKinds(TDBConnection& connection, std::int64_t kkm_id,
                                           std::span<const TJournalKind> kinds);

// ---- the transaction list: one register's rows of a period, newest first ----

// The commands the list can hold, in their order.
inline constexpr std::uint8_t kTransactionListCommands[] = {1, 2, 3, 6};

struct TTransactionListFilter {
  std::int64_t kkm_id = 0;  // the register's row ID
  TDateTime period_start;
  TDateTime period_end;  // whole seconds count: a row of that second is in the period
  std::vector<std::uint8_t> commands;
  std::int32_t transaction_id = 0;  // 1 or more selects that row
  std::int32_t shift_number = 0;    // above 0 selects that shift
};

// The matching rows (ID, date, command, shift and document numbers, offline mark and request),
// newest first (rows of one moment by ID, newest first), read one page at a time, each page where
// the one before ended, along the index on (kkm_id, request_date, ID), so that a long period
// never sits in memory at once.
class TTransactionRowPages {
 public:
  TTransactionRowPages(TDBDriverID driver, const TTransactionListFilter& filter,
                       std::size_t page_rows = 500);
  // Reads the next page and calls `each` for its rows; false once no rows are left (the page
  // read then may have been the last one with rows). Throws what the database throws.
  bool ReadPage(TDBConnection& connection, const std::function<void(const TJournalEntry&)>& each);

 private:
  TDBParams params_;
  enum TStep : std::uint8_t { kFirstPage, kRestOfDate, kOlderDates, kDone };
  std::string sql_[3];  // by TStep
  TStep step_ = kFirstPage;
  std::size_t page_rows_;
};

// Calls `each` for every matching row, in the order of TTransactionRowPages. Throws what the
// database throws.
void ForEachTransactionRow(TDBConnection& connection, const TTransactionListFilter& filter,
                           const std::function<void(const TJournalEntry&)>& each,
                           std::size_t page_rows = 500);

// The one row with that ID of that register (the columns of the list), or nothing.
std::optional<TJournalEntry> FindTransactionRow(TDBConnection& connection, std::int64_t kkm_id,
                                                std::int64_t id);

}  // namespace korvane
