/*
 * Records a cash deposit or withdrawal. It checks the type and amount, and for a withdrawal the
 * drawer. It then builds the money placement request with time, sum, shift and document numbers
 * and operator, and works out the new drawer total before sending. After a positive send it
 * journals the request, with the response when online. Only then do cash_sum and the document
 * counters change. Any exception becomes a result code whose name is the result text. The log text
 * helpers round amounts to hundredths.
 */
#include "cashregister/money_placement.h"

#include "cashregister/money_math.h"

#include <cstdlib>
#include <stdexcept>

#include "cashregister/journal.h"
#include "cashregister/ofd_exchange.h"
#include "cashregister/offline_queue.h"
#include "cashregister/proto/message.pb.h"
#include "cashregister/proto/proto_codec.h"
#include "cashregister/proto/proto_convert.h"
#include "cashregister/proto/proto_json.h"

namespace korvane {

using proto::message::TRequest;
using proto::message::TResponse;
using proto::report::TMoneyPlacementRequest;

namespace {

// Sign, whole units and hundredths of the amount rounded to hundredths.
struct TCents {
  bool negative;
  std::int64_t units;
  int cents;
};

// Rounds the magnitude with +50 so ties go away from zero, for example -12345 gives 123
// hundredths: negative, 1 unit, 23 cents; -49 rounds to zero and drops the sign, so no "-0"
// appears.
TCents ToCents(TMoney value) {
  const bool negative = value.value < 0;
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value.value)
                                           : static_cast<std::uint64_t>(value.value);
  const std::uint64_t hundredths = (magnitude + 50) / 100;
  return {negative && hundredths != 0, static_cast<std::int64_t>(hundredths / 100),
          static_cast<int>(hundredths % 100)};
}

// Codes outside ResponseText get a fixed name instead of reading past the end.
std::string_view CodeName(int code) {
  if (code >= 0 && code < static_cast<int>(ResponseText.size())) return ResponseText[code];
  return "unknown_result_text";
}

// An insert that fails for a document the OFD has already accepted is worth a few more tries
// before the document is reported lost.
constexpr int kOnlineSaveAttempts = 3;

}  // namespace

std::string MoneyLogText(TMoney value) {
  return FormatMoney2(value);
}

// Trims trailing zero cents: 15000 gives "1.5", 10000 gives "1", 12345 gives "1.23".
std::string MoneyLogTextShort(TMoney value) {
  const TCents c = ToCents(value);
  std::string out = c.negative ? "-" : "";
  out += std::to_string(c.units);
  if (c.cents != 0) {
    out += '.';
    out += static_cast<char>('0' + c.cents / 10);
    if (c.cents % 10 != 0) out += static_cast<char>('0' + c.cents % 10);
  }
  return out;
}

TResultRecord MoneyPlacement(TCashRegister& reg, proto::report::TMoneyPlacementEnum OperationType,
                             TMoney OperationSum) {
  TResultRecord result;
  result.Clear();
  try {
    const bool deposit = OperationType == proto::report::MONEY_PLACEMENT_DEPOSIT;
    const bool withdrawal = OperationType == proto::report::MONEY_PLACEMENT_WITHDRAWAL;
    // Only the two known operations with a positive amount go on; anything else fails before a log
    // line or request.
    if ((!deposit && !withdrawal) || OperationSum.value <= 0)
      throw CreateResultError(rc::invalid_fields);

    reg.WriteLog("[TCashRegister.DoMoneyPlacement] OperationSum: %s ([%d] %s)",
                 {MoneyLogText(OperationSum), static_cast<int>(OperationType),
                  proto::report::TMoneyPlacementEnum_Name(OperationType)});
    reg.WriteLog("[TCashRegister.DoMoneyPlacement] cash_sum BEFORE: %s",
                 {MoneyLogText(reg.cash_sum)});
    // Only a withdrawal is checked against the drawer, with the amount as passed rather than
    // rounded.
    if (withdrawal && OperationSum > reg.cash_sum) throw CreateResultError(58);  // not_enough_cash
    doCheckOfflineQueueDuration(reg);

    TRequest request;
    request.set_command(proto::message::COMMAND_MONEY_PLACEMENT);
    auto& mp = Fill<TMoneyPlacementRequest>(request, TRequest::kMoneyPlacementFieldNumber);
    SetProtoDateTime(
        Fill<proto::common::TDateTime>(mp, TMoneyPlacementRequest::kDatetimeFieldNumber), Now());
    MarkPresent(mp, TMoneyPlacementRequest::kDatetimeFieldNumber);
    mp.set_operation(OperationType);
    SetProtoMoney(Fill<proto::common::TMoney>(mp, TMoneyPlacementRequest::kSumFieldNumber),
                  OperationSum);
    MarkPresent(mp, TMoneyPlacementRequest::kSumFieldNumber);
    mp.set_fr_shift_number(reg.fr_shift_number);
    mp.set_printed_document_number(reg.shift_document_number);
    const TCashRegisterOperator op = reg.GetOperator();
    auto& who = Fill<proto::common::TOperator>(mp, TMoneyPlacementRequest::kOperatorFieldNumber);
    who.set_code(static_cast<std::uint32_t>(op.id));
    who.set_name(op.name);
    MarkPresent(mp, TMoneyPlacementRequest::kOperatorFieldNumber);
    MarkPresent(request, TRequest::kMoneyPlacementFieldNumber);

    // The drawer moves by the amount the document carries (hundredths).
    const TMoney placed = ProtoMoneyToCurrency(mp.sum());
    // A drawer beyond the money range fails (29) instead of wrapping to a plausible amount.
    TMoney new_cash;
    // The new drawer is computed before SendRequest so an out-of-range total fails before anything
    // reaches the OFD.
    if (deposit ? __builtin_add_overflow(reg.cash_sum.value, placed.value, &new_cash.value)
                : __builtin_sub_overflow(reg.cash_sum.value, placed.value, &new_cash.value))
      throw std::overflow_error("cash_sum out of range");

    TResponse response;
    // A non-positive send is returned as is: nothing is journaled and the drawer is unchanged.
    const TResultRecord sent = SendRequest(reg, request, response, 0);
    if (!sent.isPositive()) {
      reg.WriteLog("[TCashRegister.DoMoneyPlacement] Result is not positive: [%d] %s",
                   {sent.ResultCode, CodeName(sent.ResultCode)});
      return sent;
    }

    result.ResultCode = rc::ok;
    const bool offline = reg.is_offline;
    if (offline) {
      // SendRequest's service part is not there: the document was never sent.
      request.mutable_money_placement()->set_is_offline(true);
      auto* r = response.mutable_result();
      r->set_result_code(0);
      r->set_result_text("ok(offline)");
    }

    // A document missing from the journal would never be uploaded (offline) or reprinted: the
    // operation fails instead of reporting success.
    std::int64_t row = -1;
    // Offline the save is tried once, online up to kOnlineSaveAttempts times, stopping at the
    // first row of 0 or more.
    const int attempts = offline ? 1 : kOnlineSaveAttempts;
    for (int attempt = 1; attempt <= attempts && row < 0; ++attempt) {
      row = SaveRequest(reg, &request, offline ? nullptr : &response, reg.req_num);
      if (row < 0 && !offline)
        reg.WriteLog("[TCashRegister.DoMoneyPlacement] journal insert failed, attempt %d of %d",
                     {attempt, attempts}, ltError);
    }
    if (row < 0) throw CreateResultError(rc::db_error);

    result.ResultText = ProtoToJson(request.money_placement());
    // Drawer and counters change only after the journal row exists. The last shift and document
    // numbers are stored before shift_document_number moves on to the next document.
    reg.cash_sum = new_cash;
    reg.SetLastShiftNumber(reg.fr_shift_number);
    reg.SetLastDocumentNumber(reg.shift_document_number);
    reg.shift_document_number += 1;
    reg.WriteLog("[TCashRegister.DoMoneyPlacement] cash_sum AFTER: %s",
                 {MoneyLogText(reg.cash_sum)});
  } catch (const std::exception& e) {
    int code = GetHelpContext(e);
    // An exception without a code of its own is reported as operation_failed.
    if (code == 0) code = rc::operation_failed;
    reg.WriteLog("[TCashRegister.DoMoneyPlacement] exception [%d]: [%s] %s",
                 {code, GetExceptionClassName(e), GetExceptionText(e)}, ltError);
    result.ResultCode = static_cast<TResultCode>(code);
    result.ResultText = std::string(CodeName(code));
  }
  return result;
}

}  // namespace korvane
