/*
 * Turns a cash deposit or withdrawal into a money placement request and hands it to
 * CompleteDocument, which sends it or completes it offline and journals it. The amount check, the
 * pending-write check, the drawer check and the offline-duration check all run before the request
 * is built, so a refusal there leaves cash, counters and req_num as they were. The drawer's new
 * value is worked out before the exchange but assigned only in the advance step. Every failure,
 * raised or returned, comes back as a result record.
 */
#include "cashregister/engine/money_placement.h"

#include "cashregister/engine/money_math.h"

#include <cstdlib>
#include <stdexcept>

#include "cashregister/engine/document_journal.h"
#include "cashregister/engine/ofd_exchange.h"
#include "cashregister/engine/offline_queue.h"
#include "cashregister/proto/message.pb.h"
#include "cashregister/proto/proto_codec.h"
#include "cashregister/proto/proto_convert.h"
#include "cashregister/proto/proto_json.h"

namespace korvane {

using proto::message::TRequest;
using proto::message::TResponse;
using proto::report::TMoneyPlacementRequest;

TResultRecord MoneyPlacement(TCashRegister& reg, proto::report::TMoneyPlacementEnum OperationType,
                             TMoney OperationSum) {
  TResultRecord result;
  result.Clear();
  try {
    const bool deposit = OperationType == proto::report::MONEY_PLACEMENT_DEPOSIT;
    const bool withdrawal = OperationType == proto::report::MONEY_PLACEMENT_WITHDRAWAL;
    // The document carries hundredths: 0.004 would be a 0.00 document.
    if ((!deposit && !withdrawal) || !AboveZeroAtHundredths(OperationSum))
      throw CreateResultError(rc::invalid_fields);

    reg.WriteLog("[TCashRegister.DoMoneyPlacement] OperationSum: %s ([%d] %s)",
                 {MoneyLogText(OperationSum), static_cast<int>(OperationType),
                  proto::report::TMoneyPlacementEnum_Name(OperationType)});
    reg.WriteLog("[TCashRegister.DoMoneyPlacement] cash_sum BEFORE: %s",
                 {MoneyLogText(reg.cash_sum)});
    // Comes before the drawer check, so a blocked register answers 19 even for a withdrawal the
    // drawer could not cover.
    RequireNoPendingWrite(reg);
    // The drawer gives what the document will carry: 1010.024 is 1010.02.
    if (withdrawal && CarriedMoney(OperationSum) > reg.cash_sum)
      throw CreateResultError(rc::not_enough_cash);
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
    // The document carries the number it is about to take: with shift_document_number 2 it prints
    // 2, and advance later moves the register to 3.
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
    // Worked out before anything leaves, so a sum beyond the range fails with nothing sent;
    // advance then only assigns the value.
    if (deposit ? __builtin_add_overflow(reg.cash_sum.value, placed.value, &new_cash.value)
                : __builtin_sub_overflow(reg.cash_sum.value, placed.value, &new_cash.value))
      throw std::overflow_error("cash_sum out of range");

    TResponse response;
    TDocumentSteps steps;
    // The service part is not there: the document was never sent.
    steps.complete_offline = [](TRequest& rq, TResponse&) {
      rq.mutable_money_placement()->set_is_offline(true);
    };
    // Captures reg and new_cash by reference; CompleteDocument runs it once, after the row has
    // taken the shift and document numbers read here.
    steps.advance = [&] {
      reg.cash_sum = new_cash;
      reg.SetLastShiftNumber(reg.fr_shift_number);
      reg.SetLastDocumentNumber(reg.shift_document_number);
      reg.shift_document_number += 1;
    };
    const TResultRecord done = CompleteDocument(reg, request, response, steps);
    // CompleteDocument's own code is passed on unchanged; by its contract the counters have then
    // not moved.
    if (done.ResultCode != rc::ok) {
      reg.WriteLog("[TCashRegister.DoMoneyPlacement] Result is not positive: [%d] %s",
                   {done.ResultCode, ResultCodeName(done.ResultCode)});
      return done;
    }
    result.ResultCode = rc::ok;
    // Built from the request, so an offline completion shows the is_offline mark that
    // complete_offline set.
    result.ResultText = ProtoToJson(request.money_placement());
    reg.WriteLog("[TCashRegister.DoMoneyPlacement] cash_sum AFTER: %s",
                 {MoneyLogText(reg.cash_sum)});
  } catch (const std::exception& e) {
    int code = GetHelpContext(e);
    // An exception carrying no code of its own is reported as rc::operation_failed.
    if (code == 0) code = rc::operation_failed;
    reg.WriteLog("[TCashRegister.DoMoneyPlacement] exception [%d]: [%s] %s",
                 {code, GetExceptionClassName(e), GetExceptionText(e)}, ltError);
    result.ResultCode = static_cast<TResultCode>(code);
    result.ResultText = std::string(ResultCodeName(code));
  }
  return result;
}

}  // namespace korvane
