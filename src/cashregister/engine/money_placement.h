// A cash deposit into the drawer or a withdrawal from it, as a fiscal document (command 6): sent
// to the OFD or completed offline, journalled, and applied to the register's cash. The shift
// close calls it to empty the drawer before its Z report.
#pragma once

#include "cashregister/engine/money_math.h"
#include "cashregister/journal/cash_register.h"
#include "cashregister/proto/report.pb.h"
#include "foundation/core/json_mapper.h"
#include "foundation/core/result_codes.h"

#include <string>

namespace korvane {

// Result 0 when the OFD accepted the document or it was completed offline; ResultText is then the
// money placement message as compact JSON (with "is_offline" true when completed offline).
// Otherwise the failure's code (2, 58, 18, 19, the exchange's code, 29); never raises. Counters
// and cash change only on success.
TResultRecord MoneyPlacement(TCashRegister& reg, proto::report::TMoneyPlacementEnum OperationType,
                             TMoney OperationSum);

}  // namespace korvane
