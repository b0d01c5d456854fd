// The journal as the transaction endpoints read it: one register's rows of a period, newest
// first, and the short summary of each row's document.
//
// Every value of the statement is bound, never formatted into it. The rows are read in pages
// along the index on (kkm_id, request_date, ID), so a long period never sits in memory at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "cashregister/proto/message.pb.h"
#include "foundation/core/datetime.h"
#include "foundation/db/db.h"

namespace korvane {

struct TTransactionListFilter {
  std::int64_t kkm_id = 0;  // the register's row ID
  TDateTime period_start;
  TDateTime period_end;  // whole seconds count: a row of that second is in the period
  std::vector<std::uint8_t> commands;
  std::int32_t transaction_id = 0;  // 1 or more selects that row
  std::int32_t shift_number = 0;    // above 0 selects that shift
};

// The commands to list: the requested ones that are 1, 2, 3 or 6, in their order; all four when
// none remain; 1 appended when a fiscal number is asked for and tickets are not in the list.
std::vector<std::uint8_t> TransactionCommandList(std::span<const std::uint8_t> requested,
                                                 bool has_fiscal_id);

// What a row holds, as the list needs it.
struct TJournalRow {
  std::int64_t id = 0;
  TDateTime request_date;
  std::int32_t command = 0;
  std::int32_t fr_shift_number = 0;
  std::int32_t shift_document_number = 0;
  bool is_offline = false;
  std::string request_data;  // the encoded protocol request
};

// The matching rows, newest first (rows of one moment by ID, newest first), read one page at a
// time, each page where the one before ended.
class TTransactionRowPages {
 public:
  TTransactionRowPages(TDBDriverID driver, const TTransactionListFilter& filter,
                       std::size_t page_rows = 500);
  // Reads the next page and calls `each` for its rows; false once no rows are left (the page
  // read then may have been the last one with rows). Throws what the database throws.
  bool ReadPage(TDBConnection& connection, const std::function<void(const TJournalRow&)>& each);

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
                           const std::function<void(const TJournalRow&)>& each,
                           std::size_t page_rows = 500);

// The one row with that ID of that register, or nothing.
std::optional<TJournalRow> FindTransactionRow(TDBConnection& connection, std::int64_t kkm_id,
                                              std::int64_t id);

// The summary body of a decoded request by its command (ticket, close shift, report, money
// placement), or null for any other command. `listed` turns false for a ticket whose fiscal
// number is not the one asked for (an empty `fiscal_id` lists every ticket).
boost::json::value TransactionSummary(const proto::message::TRequest& request,
                                      const std::string& fiscal_id, bool& listed);

// The stored sub-message of a request as JSON (ticket, close shift, report, money placement), or
// null for any other command.
boost::json::value TransactionBody(const proto::message::TRequest& request);

}  // namespace korvane
