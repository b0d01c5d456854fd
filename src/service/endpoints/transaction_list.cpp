/*
 * Turns stored journal requests into what the transaction list endpoints return: the command codes
 * a list covers, a short JSON summary per row, and the row's full sub-message as JSON.
 * TransactionSummary and TransactionBody both switch on the request's command, handle the same
 * four commands and return null for any other. Close-shift and report rows share one report
 * summary.
 */
#include "service/endpoints/transaction_list.h"

#include <algorithm>
#include <boost/json/parse.hpp>

#include "cashregister/proto/proto_convert.h"
#include "cashregister/proto/proto_json.h"
#include "foundation/core/json_mapper.h"
#include "service/models/fiscal_models.h"

namespace korvane {

namespace {

TSimpleReportTransactionResponse ReportSummary(const proto::report::TZXReport& report,
                                               TReportTypeEnum type) {
  TSimpleReportTransactionResponse s;
  s.type = type;
  // The sign comes from is_negative, not from the sum: a sum of 5000000 with is_negative set gives
  // a revenue of -500.
  s.revenue = ProtoMoneyToCurrency(report.revenue().sum(), report.revenue().is_negative());
  for (const auto& n : report.non_nullable_sums()) {
    s.non_nullable_sums.push_back({n.operation(), ProtoMoneyToCurrency(n.sum())});
  }
  return s;
}

// Goes through the protobuf JSON text and parses it back, so the body is a JSON value and not a
// string.
boost::json::value MessageJson(const google::protobuf::Message& m) {
  return boost::json::parse(ProtoToJson(m));
}

}  // namespace

std::vector<std::uint8_t> TransactionCommandList(std::span<const std::uint8_t> requested,
                                                 bool has_fiscal_id) {
  std::vector<std::uint8_t> list;
  for (std::uint8_t c : requested) {
    // Order and duplicates of the request are kept: {6, 6, 3} stays {6, 6, 3}, while codes outside
    // the list, such as 5 and 7, are dropped.
    if (std::ranges::find(kTransactionListCommands, c) != std::end(kTransactionListCommands))
      list.push_back(c);
  }
  // Both an empty request and one with only unknown codes, such as {5, 7}, fall back to every
  // listed command.
  if (list.empty())
    list.assign(std::begin(kTransactionListCommands), std::end(kTransactionListCommands));
  // Code 1 is appended at the end and only when missing: {2} with a fiscal id gives {2, 1}, and
  // {1, 6} stays as it is.
  if (has_fiscal_id && std::ranges::find(list, 1) == list.end()) list.push_back(1);
  return list;
}

boost::json::value TransactionSummary(const proto::message::TRequest& request,
                                      const std::string& fiscal_id, bool& listed) {
  // Only a ticket whose fiscal number differs turns this false; every other command, the unhandled
  // ones included, leaves it true.
  listed = true;
  switch (request.command()) {
    case proto::message::COMMAND_TICKET: {
      const auto& ticket = request.ticket();
      // The comparison is exact and case-sensitive, and an empty fiscal_id skips it.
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
      // A close shift is always typed REPORT_Z, while a report row takes its type from the
      // request.
      return ToJsonValue(ReportSummary(request.close_shift().z_report(), proto::report::REPORT_Z));
    case proto::message::COMMAND_REPORT:
      return ToJsonValue(ReportSummary(request.report().zx_report(), request.report().report()));
    case proto::message::COMMAND_MONEY_PLACEMENT: {
      TSimpleMoneyPlacementTransactionResponse s;
      s.operation = request.money_placement().operation();
      s.sum = ProtoMoneyToCurrency(request.money_placement().sum());
      return ToJsonValue(s);
    }
    // The caller sees a null summary here with listed still true.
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
