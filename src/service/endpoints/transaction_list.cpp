#include "service/endpoints/transaction_list.h"

#include <algorithm>
#include <boost/json/parse.hpp>

#include "cashregister/journal/journal.h"
#include "cashregister/proto/proto_convert.h"
#include "cashregister/proto/proto_json.h"
#include "foundation/core/json_mapper.h"
#include "foundation/db/db_helpers.h"
#include "service/models/fiscal_models.h"

namespace korvane {

namespace {

constexpr std::uint8_t kListedCommands[] = {1, 2, 3, 6};

// Whole seconds, as the period is written; the end takes in the whole of its last second.
TDateTime WholeSecond(TDateTime dt, bool end) {
  TDateTimeParts p = DecodeDateTime(dt);
  p.millisecond = end ? 999 : 0;
  return TryEncodeDateTime(p).value_or(dt);
}

TJournalRow ReadRow(const TDBRow& row) {
  TJournalRow r;
  r.id = row.AsInt64("ID");
  r.request_date = row.AsDateTime("request_date");
  r.command = static_cast<std::int32_t>(row.AsInt64("command"));
  r.fr_shift_number = static_cast<std::int32_t>(row.AsInt64("fr_shift_number"));
  r.shift_document_number = static_cast<std::int32_t>(row.AsInt64("shift_document_number"));
  r.is_offline = row.AsInt64("is_offline") == 1;
  if (!row.IsNull("request_data")) r.request_data = row.AsBlob("request_data");
  return r;
}

constexpr const char* kRowColumns =
    "`ID`, `request_date`, `command`, `fr_shift_number`, `shift_document_number`, "
    "`is_offline`, `request_data`";

TSimpleReportTransactionResponse ReportSummary(const proto::report::TZXReport& report,
                                               TReportTypeEnum type) {
  TSimpleReportTransactionResponse s;
  s.type = type;
  s.revenue = ProtoMoneyToCurrency(report.revenue().sum(), report.revenue().is_negative());
  for (const auto& n : report.non_nullable_sums()) {
    s.non_nullable_sums.push_back({n.operation(), ProtoMoneyToCurrency(n.sum())});
  }
  return s;
}

boost::json::value MessageJson(const google::protobuf::Message& m) {
  return boost::json::parse(ProtoToJson(m));
}

}  // namespace

std::vector<std::uint8_t> TransactionCommandList(std::span<const std::uint8_t> requested,
                                                 bool has_fiscal_id) {
  std::vector<std::uint8_t> list;
  for (std::uint8_t c : requested) {
    if (std::ranges::find(kListedCommands, c) != std::end(kListedCommands)) list.push_back(c);
  }
  if (list.empty()) list.assign(std::begin(kListedCommands), std::end(kListedCommands));
  if (has_fiscal_id && std::ranges::find(list, 1) == list.end()) list.push_back(1);
  return list;
}

TTransactionRowPages::TTransactionRowPages(TDBDriverID driver,
                                           const TTransactionListFilter& filter,
                                           std::size_t page_rows)
    : params_{{"kkm_id", filter.kkm_id},
              {"period_start", WholeSecond(filter.period_start, false)},
              {"period_end", WholeSecond(filter.period_end, true)}},
      page_rows_(page_rows) {
  // A fixed set of placeholders, one per command the list can hold; absent ones match nothing.
  for (std::uint8_t c : kListedCommands) {
    const bool wanted = std::ranges::find(filter.commands, c) != filter.commands.end();
    params_.Set("c" + std::to_string(c), wanted ? static_cast<std::int64_t>(c) : -1);
  }
  // MariaDB reads a register's rows by kkm_id alone when many share a date, every older page
  // again from the newest row: the index of the whole key keeps each page one range. One shift
  // is one range of the shift's index, and one row is read by its ID.
  std::string sql = std::string("SELECT ") + kRowColumns + " FROM `" + OperationsTable() + "`";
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
                                    const std::function<void(const TJournalRow&)>& each) {
  if (step_ == kDone) return false;
  const TDBResult page = QueryOpenSQL(connection, sql_[step_], params_);
  TJournalRow last;
  for (std::size_t i = 0; i < page.RowCount(); ++i) {
    last = ReadRow(page.Row(i));
    each(last);
  }
  if (page.RowCount() == page_rows_) {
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
                           const std::function<void(const TJournalRow&)>& each,
                           std::size_t page_rows) {
  TTransactionRowPages pages(connection.DriverID(), filter, page_rows);
  while (pages.ReadPage(connection, each)) {
  }
}

std::optional<TJournalRow> FindTransactionRow(TDBConnection& connection, std::int64_t kkm_id,
                                              std::int64_t id) {
  const TDBResult r =
      QueryOpenSQL(connection,
                   std::string("SELECT ") + kRowColumns + " FROM `" + OperationsTable() +
                       "` WHERE (`ID` = :id) AND (`kkm_id` = :kkm_id)",
                   {{"id", id}, {"kkm_id", kkm_id}});
  if (r.Empty()) return std::nullopt;
  return ReadRow(r.Row(0));
}

boost::json::value TransactionSummary(const proto::message::TRequest& request,
                                      const std::string& fiscal_id, bool& listed) {
  listed = true;
  switch (request.command()) {
    case proto::message::COMMAND_TICKET: {
      const auto& ticket = request.ticket();
      if (!fiscal_id.empty() && ticket.printed_document_number_old() != fiscal_id) {
        listed = false;
        return nullptr;
      }
      TSimpleTicketTransactionResponse s;
      s.operation = ticket.operation();
      for (const auto& p : ticket.payments()) s.payments.push_back(p.type());
      s.sum = ProtoMoneyToCurrency(ticket.amounts().total());
      s.fiscal_id = ticket.printed_document_number_old();
      return ToJsonValue(s);
    }
    case proto::message::COMMAND_CLOSE_SHIFT:
      return ToJsonValue(ReportSummary(request.close_shift().z_report(), proto::report::REPORT_Z));
    case proto::message::COMMAND_REPORT:
      return ToJsonValue(ReportSummary(request.report().zx_report(), request.report().report()));
    case proto::message::COMMAND_MONEY_PLACEMENT: {
      TSimpleMoneyPlacementTransactionResponse s;
      s.operation = request.money_placement().operation();
      s.sum = ProtoMoneyToCurrency(request.money_placement().sum());
      return ToJsonValue(s);
    }
    default:
      return nullptr;
  }
}

boost::json::value TransactionBody(const proto::message::TRequest& request) {
  switch (request.command()) {
    case proto::message::COMMAND_TICKET:
      return MessageJson(request.ticket());
    case proto::message::COMMAND_CLOSE_SHIFT:
      return MessageJson(request.close_shift());
    case proto::message::COMMAND_REPORT:
      return MessageJson(request.report());
    case proto::message::COMMAND_MONEY_PLACEMENT:
      return MessageJson(request.money_placement());
    default:
      return nullptr;
  }
}

}  // namespace korvane
