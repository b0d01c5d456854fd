/*
 * Keeps the register's shift state. Opening a shift only marks it open in memory with the current
 * time. Closing builds a Z report and sends it as a document through CompleteDocument, whose
 * advance step moves the counters on to the next shift. IsShiftOverdue measures the open time
 * against the clock, and doCheckShiftDuration uses it before a ticket to run the boolean
 * DoCloseShift, which wraps the request-based close with fresh messages. When automatic withdrawal
 * is on and the drawer holds cash, a withdrawal document goes out before the close.
 */
#include "cashregister/engine/shifts.h"

#include <cstdlib>

#include "cashregister/engine/document_journal.h"
#include "cashregister/engine/money_math.h"
#include "cashregister/engine/money_placement.h"
#include "cashregister/engine/ofd_exchange.h"
#include "cashregister/engine/zx_report.h"
#include "cashregister/proto/proto_codec.h"
#include "cashregister/proto/proto_convert.h"

namespace korvane {

using proto::message::TRequest;
using proto::message::TResponse;

void DoOpenShift(TCashRegister& reg) {
  reg.WriteLog("TCashRegister.DoOpenShift for kkm_ofd_id = %d", {reg.ofd_id});
  // A second open keeps the first open time, so the 24-hour check still counts from when the shift
  // was opened.
  if (reg.shift_state == ssOpened) {
    reg.WriteLog("Shift already opened since %s",
                 {FormatLogStamp(reg.shift_open_date).substr(0, 19)});
    return;
  }
  // Nothing is sent or journalled here; the open time set below is what IsShiftOverdue reads.
  reg.shift_state = ssOpened;
  reg.shift_open_date = Now();
  reg.WriteLog("Shift successfully opened now");
}

bool IsShiftOverdue(const TCashRegister& reg) {
  // An open time of zero or less is never overdue, so a shift marked open without a time is not
  // closed automatically.
  if (reg.shift_state != ssOpened || reg.shift_open_date.ms <= 0) return false;
  // The absolute difference means a clock set back is measured as the same distance forward.
  const std::int64_t diff = std::llabs(Now().ms - reg.shift_open_date.ms);
  // Integer division counts whole hours: 24 hours less one second gives 23 and the shift stays
  // open, while exactly 86,400,000 ms gives 24 and it is overdue.
  return diff / 3'600'000 >= 24;
}

void doCheckShiftDuration(TCashRegister& reg, int command) {
  if (!IsShiftOverdue(reg)) {
    reg.WriteLog("doCheckShiftDuration: OK");
    return;
  }
  reg.WriteLog("doCheckShiftDuration: more than 24 hours");
  // Only a ticket triggers the close. Its boolean result is dropped, and anything it raises
  // reaches the caller.
  if (command == proto::message::COMMAND_TICKET) DoCloseShift(reg);
}

TResultRecord DoWithdrawMoney(TCashRegister& reg) {
  reg.WriteLog("Method [DoWithdrawMoney] for kkm_ofd_id = %d", {reg.ofd_id});
  return MoneyPlacement(reg, proto::report::MONEY_PLACEMENT_WITHDRAWAL, reg.cash_sum);
}

TResultRecord DoCloseShift(TCashRegister& reg, TRequest& request, TResponse& response) {
  reg.WriteLog("Method [DoCloseShift:TResultRecord] for kkm_ofd_id = %d", {reg.ofd_id});
  // The caller's request is turned into the close-shift command; CompleteDocument later sends and
  // journals it.
  request.set_command(proto::message::COMMAND_CLOSE_SHIFT);
  auto& close = *request.mutable_close_shift();

  // A drawer of zero or less closes without a withdrawal, and withdraw_money is then left unset.
  if (reg.auto_withdraw_money && reg.cash_sum.value > 0) {
    TResultRecord withdrawal = DoWithdrawMoney(reg);
    // Journalled with its drawer and number in one commit, so a close that fails from here on
    // cannot give the withdrawal's number again.
    if (withdrawal.ResultCode != rc::ok) return withdrawal;
    close.set_withdraw_money(true);
  }

  // Both numbers are read after any withdrawal, so the close carries the document number that
  // follows the withdrawal's (7 then 8 in the tests).
  close.set_fr_shift_number(reg.fr_shift_number);
  close.set_printed_document_number(reg.shift_document_number);
  SetProtoDateTime(*close.mutable_close_time(), Now());
  const TCashRegisterOperator op = reg.GetOperator();
  auto& who = *close.mutable_operator_();
  // Operator id 0 is reported as code 0 with the fixed name auto_close_shift, which is how the
  // automatic close appears.
  if (op.id == 0) {
    who.set_code(0);
    who.set_name("auto_close_shift");
  } else {
    who.set_code(static_cast<std::uint32_t>(op.id));
    who.set_name(op.name);
  }

  TResultRecord result;
  try {
    // The Z report is filled into the request itself. An exception is logged and rethrown
    // unchanged.
    result = BuildZXReport(reg, *close.mutable_z_report(), proto::report::REPORT_Z);
  } catch (const std::exception& e) {
    reg.WriteLog("DoCloseShift -> BuildZXReport exception: [%s] %s",
                 {GetExceptionClassName(e), GetExceptionText(e)});
    throw;
  }
  // A failed report returns before anything is sent, but a withdrawal made above stays done.
  if (result.ResultCode != rc::ok) return result;

  TDocumentSteps steps;
  // Offline, the request is flagged offline and the response gets a copy of the request's Z
  // report, so callers read the report from the same place as online.
  steps.complete_offline = [](TRequest& rq, TResponse& rs) {
    rq.mutable_close_shift()->set_is_offline(true);
    rs.mutable_report()->set_report(proto::report::REPORT_Z);
    Copy(*rs.mutable_report()->mutable_zx_report(), rq.close_shift().z_report());
  };
  // Runs once the close is accepted. The shift-start sums are taken from the running ones, the
  // shift number rises, document numbering restarts at 1, the open time is cleared so the closed
  // shift is never overdue, and revenue is zeroed; cash_sum is not touched.
  steps.advance = [&reg] {
    reg.start_shift_non_nullable_sums = reg.non_nullable_sums;
    reg.fr_shift_number++;
    reg.shift_state = ssClosed;
    reg.shift_open_date = TDateTime{};
    reg.shift_document_number = 1;
    reg.revenue = TMoney{};
  };
  return CompleteDocument(reg, request, response, steps);
}

bool DoCloseShift(TCashRegister& reg) {
  reg.WriteLog("Method [DoCloseShift:boolean] for kkm_ofd_id = %d", {reg.ofd_id});
  // Fresh messages, so the caller's own request is not changed by an automatic close.
  TRequest request = CreateMessage<TRequest>();
  TResponse response = CreateMessage<TResponse>();
  // A raised failure (a report that cannot be built) goes on to the caller.
  return DoCloseShift(reg, request, response).isPositive();
}

}  // namespace korvane
