// One fiscal receipt (sale, refund of a sale, purchase, refund of a purchase) on a loaded register:
// checks, completion of the ticket's sums and numbers, the exchange with the OFD or the offline
// completion, the journal row and the register's drawer, revenue and non-nullable sums.
#pragma once

#include <cstdint>

#include "cashregister/journal/cash_register.h"
#include "cashregister/proto/message.pb.h"
#include "foundation/core/result_codes.h"

namespace korvane {

// request: command 1 with a ticket as the trade endpoint built it; on return the completed ticket
// as sent and journalled. Result 0 when accepted online or completed offline, else the code of the
// first failure. Never raises; counters change only on success.
TResultRecord TradeOperation(TCashRegister& reg, proto::message::TRequest& request);

// The offline number that follows `last` (a stored value below 1000 counts as 1000).
std::int32_t NextOfflineTicketNumber(std::int32_t last);

// Fills response as the OFD's answer to an offline receipt: the next offline number (from 1001),
// the receipt-check text and "ok(offline)".
void BuildOfflineTicket(TCashRegister& reg, proto::message::TRequest& request,
                        proto::message::TResponse& response);

}  // namespace korvane
