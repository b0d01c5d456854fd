// Shifts: a shift opens by itself with the first ticket (nothing is sent), and closes with a Z
// report on request or, before a ticket, once it has been open for 24 whole hours.
#pragma once

#include "cashregister/journal/cash_register.h"
#include "cashregister/proto/message.pb.h"
#include "foundation/core/result_codes.h"

namespace korvane {

// Opens the shift now when it is closed.
void DoOpenShift(TCashRegister& reg);

// True when the shift is open, has an open time and 24 whole hours or more have passed.
bool IsShiftOverdue(const TCashRegister& reg);

// Before a ticket (command 1) an overdue shift is closed first; the close's outcome is not
// examined: the ticket goes on either way.
void doCheckShiftDuration(TCashRegister& reg, int command);

// Closes the shift with a Z report, withdrawing the cash first when the register is set to. On
// success response.report().zx_report() holds the report (the OFD's, or the copy made offline).
TResultRecord DoCloseShift(TCashRegister& reg, proto::message::TRequest& request,
                           proto::message::TResponse& response);
// The same with a request and response of its own; true when the result was positive.
bool DoCloseShift(TCashRegister& reg);

// Withdraws the whole cash_sum as a money placement document.
TResultRecord DoWithdrawMoney(TCashRegister& reg);

}  // namespace korvane
