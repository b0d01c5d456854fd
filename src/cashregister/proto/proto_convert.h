// Conversions between the service's own values and the protocol's date-time and money messages.
// Money inside the service is a count of ten-thousandths; the protocol carries whole units and
// hundredths, rounded with ties to the even neighbour. Date-times are local wall-clock moments;
// the protocol carries calendar fields without milliseconds.
#pragma once

#include <stdexcept>

#include "cashregister/proto/common.pb.h"
#include "foundation/core/datetime.h"
#include "foundation/core/json_mapper.h"

namespace korvane {

// An impossible date or time in a message, or a sum beyond the native money range. Carries no
// result code: callers treat it like any unexpected failure.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fills and marks `date` and `time`; 0 or a negative value (no date) gives 1970-01-01 00:00:00.
// The milliseconds are dropped. Does not mark the message's own tag in its container.
void SetProtoDateTime(proto::common::TDateTime& msg, TDateTime value);
// The same for a date-time held as fractional days since 1899-12-30 (stored columns and files):
// rounded to the millisecond first, so 23:59:59.9996 becomes the next day's 00:00:00.
void SetProtoDateTime(proto::common::TDateTime& msg, double days);

// Fills `bills` and `coins` from the amount rounded to hundredths (ties to even). A negative
// amount fails with code 53 and leaves the message untouched.
void SetProtoMoney(proto::common::TMoney& msg, TMoney value);

// The amount as the protocol carries it, rounded to hundredths as SetProtoMoney rounds; a
// negative amount fails with code 53.
TMoney CarriedMoney(TMoney value);

// A positive amount that still is one once carried in hundredths: 0.004 is carried as 0.00 and
// is no amount.
bool AboveZeroAtHundredths(TMoney value);

// 0 when year, month or day is 0; EConvertError for an impossible date or time.
TDateTime ProtoDateTimeToDateTime(const proto::common::TDateTime& msg);

// bills + coins / 100 (coins are not limited to 99), negated when asked; EConvertError for a sum
// of 922,337,203,685,477.5808 or more.
TMoney ProtoMoneyToCurrency(const proto::common::TMoney& msg, bool negate = false);

}  // namespace korvane
