/*
 * Builds the answers of fiscal operations from a register's current state. FillExtendedResponse
 * copies the register's shared fields into any answer of the family. BuildExtendedResponse adds a
 * body parsed from text. BuildReportResponse adds the report converted to JSON, plus the
 * per-payment totals that ReportTotalPayments sums with a sign per operation. It then writes the
 * whole answer as indented JSON text.
 */
#include "service/models/extended_response.h"

#include "cashregister/proto/proto_convert.h"
#include "cashregister/proto/proto_json.h"
#include "foundation/core/json_writer.h"

namespace korvane {

void FillExtendedResponse(TExtendedResponse& answer, const TCashRegister& reg,
                          std::uint8_t command_type) {
  answer.command_type = command_type;
  answer.is_offline = reg.is_offline;
  answer.is_invalid_token = reg.is_invalid_token;
  answer.kkm_local_name = reg.local_name;
  answer.shift_state = reg.shift_state;
  answer.reg_info = reg.reg_info;
  answer.vat_certificate = reg.vat_certificate;
  answer.operator_name = reg.GetOperator().name;
  answer.fr_shift_number = static_cast<std::int32_t>(reg.GetLastShiftNumber());
  answer.shift_document_number = static_cast<std::int32_t>(reg.GetLastDocumentNumber());
  answer.ads_info = reg.GetAdsInfo();
}

TExtendedResponse BuildExtendedResponse(const TCashRegister& reg, std::uint8_t command_type,
                                        const std::string& body_text) {
  TExtendedResponse answer;
  FillExtendedResponse(answer, reg, command_type);
  // The body is set only when the text parses to an object. Text that fails to parse, or parses to
  // an array, number or string, leaves the default null body.
  if (auto body = TryParseJson(body_text); body && body->is_object()) answer.body = *body;
  return answer;
}

TPaymentSums ReportTotalPayments(const proto::report::TZXReport& report) {
  TPaymentSums totals{};
  for (const auto& op : report.ticket_operations()) {
    // The sign makes sales and purchase refunds add and purchases and sale refunds subtract. For
    // example, a cash sale of 100 and a cash sale refund of 30 leave 70 in cash.
    std::int64_t sign = 0;
    switch (op.operation()) {
      case proto::common::OPERATION_BUY:
      case proto::common::OPERATION_SELL_RETURN:
        sign = -1;
        break;
      case proto::common::OPERATION_BUY_RETURN:
      case proto::common::OPERATION_SELL:
        sign = 1;
        break;
      // The default case skips the whole operation, its payments included, so any other operation
      // kind contributes nothing.
      default:
        continue;
    }
    for (const auto& payment : op.payments()) {
      const int type = payment.payment();
      // Ordinals outside 0..4 are dropped, so the five-element array is never indexed out of
      // range.
      if (type < 0 || type >= static_cast<int>(totals.size())) continue;
      // The sum is converted to TMoney and its integer value is added, so totals stay exact.
      totals[static_cast<std::size_t>(type)].value +=
          sign * ProtoMoneyToCurrency(payment.sum()).value;
    }
  }
  return totals;
}

std::string BuildReportResponse(const TCashRegister& reg, std::uint8_t command_type,
                                const proto::report::TZXReport& report, std::uint8_t report_type) {
  TExtendedReportResponse answer;
  FillExtendedResponse(answer, reg, command_type);
  answer.report_type = report_type;
  // The report goes through its JSON text and is parsed back into a value; boost::json::parse
  // throws if that text is not JSON.
  answer.body = boost::json::parse(ProtoToJson(report));
  answer.total_payments = ReportTotalPayments(report);
  return answer.AsJSON(true);
}

}  // namespace korvane
