/*
 * Converts the service's date-times and ten-thousandth money amounts into the protocol's calendar
 * and bills/coins messages, and back again. Outgoing date-times are clamped to the range from 1970
 * to 9999-12-31 and written field by field through WriteFields. Outgoing money is rounded to
 * hundredths with ties to even. CarriedMoney sends an amount through SetProtoMoney and then
 * ProtoMoneyToCurrency to get the value the protocol really carries. The reverse conversions bound
 * every field before narrowing and throw EConvertError when a value cannot be represented.
 */
#include "cashregister/proto/proto_convert.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "foundation/core/result_codes.h"

namespace korvane {

namespace {

// The generated mutable_date and mutable_time fill and mark in one step, so both parts are
// present. The milliseconds part is never written.
void WriteFields(proto::common::TDateTime& msg, const TDateTimeParts& p) {
  proto::common::TDate* date = msg.mutable_date();
  date->set_year(static_cast<std::uint32_t>(p.year));
  date->set_month(static_cast<std::uint32_t>(p.month));
  date->set_day(static_cast<std::uint32_t>(p.day));
  proto::common::TTime* time = msg.mutable_time();
  time->set_hour(static_cast<std::uint32_t>(p.hour));
  time->set_minute(static_cast<std::uint32_t>(p.minute));
  time->set_second(static_cast<std::uint32_t>(p.second));
}

constexpr TDateTimeParts kNoDate{1970, 1, 1, 0, 0, 0, 0};

// 9999-12-31 23:59:59.999: the last moment the calendar fields can name.
constexpr std::int64_t kLastMs = 2958466LL * kMsPerDay - 1;

}  // namespace

void SetProtoDateTime(proto::common::TDateTime& msg, TDateTime value) {
  // A zero or negative moment writes the epoch fields instead of failing.
  if (value.ms <= 0) {
    WriteFields(msg, kNoDate);
    return;
  }
  // Clamping keeps DecodeDateTime from producing a year past 9999, which the calendar fields
  // cannot hold.
  WriteFields(msg, DecodeDateTime(TDateTime{std::min(value.ms, kLastMs)}));
}

void SetProtoDateTime(proto::common::TDateTime& msg, double days) {
  // NaN fails the comparison and counts as no date.
  if (!(days > 0)) {
    WriteFields(msg, kNoDate);
    return;
  }
  const double ms = days * static_cast<double>(kMsPerDay);
  // The comparison is done in double before any conversion, so a huge day count such as 1e300
  // clamps to kLastMs instead of overflowing llround.
  SetProtoDateTime(msg, TDateTime{ms >= static_cast<double>(kLastMs)
                                      ? kLastMs
                                      : static_cast<std::int64_t>(std::llround(ms))});
}

void SetProtoMoney(proto::common::TMoney& msg, TMoney value) {
  // Checked before anything is written, so a failure leaves msg untouched.
  if (value.value < 0) throw CreateResultError(rc::money_value_is_negative);
  // Ten-thousandths to hundredths, ties to the even neighbour, in integers.
  std::int64_t hundredths = value.value / 100;
  const std::int64_t rest = value.value % 100;
  // 12345 gives 123 hundredths (45 is below the half); 12350 gives 124 because 123 is odd; 12250
  // stays 122 because 122 is even.
  if (rest > 50 || (rest == 50 && (hundredths & 1) != 0)) ++hundredths;
  msg.set_bills(static_cast<std::uint64_t>(hundredths / 100));
  msg.set_coins(static_cast<std::uint32_t>(hundredths % 100));
}

// 12350 is carried as 124 hundredths and comes back as 12400.
TMoney CarriedMoney(TMoney value) {
  proto::common::TMoney carried;
  SetProtoMoney(carried, value);
  return ProtoMoneyToCurrency(carried);
}

bool AboveZeroAtHundredths(TMoney value) {
  // The sign test runs first, so a negative amount returns false without reaching the throw in
  // SetProtoMoney; 40 carries as 0 hundredths and also gives false.
  return value.value > 0 && CarriedMoney(value).value > 0;
}

TDateTime ProtoDateTimeToDateTime(const proto::common::TDateTime& msg) {
  const proto::common::TDate& d = msg.date();
  // Any zero in the date means no date, and the time is not looked at.
  if (d.year() == 0 || d.month() == 0 || d.day() == 0) return TDateTime{};
  const proto::common::TTime& t = msg.time();
  auto fail = [&]() -> EConvertError {
    return EConvertError("Invalid date or time: " + std::to_string(d.year()) + "-" +
                         std::to_string(d.month()) + "-" + std::to_string(d.day()) + " " +
                         std::to_string(t.hour()) + ":" + std::to_string(t.minute()) + ":" +
                         std::to_string(t.second()));
  };
  // Bounded before narrowing to int.
  if (d.year() > 9999 || d.month() > 12 || d.day() > 31 || t.hour() > 23 || t.minute() > 59 ||
      t.second() > 59)
    throw fail();
  TDateTimeParts p;
  p.year = static_cast<int>(d.year());
  p.month = static_cast<int>(d.month());
  p.day = static_cast<int>(d.day());
  p.hour = static_cast<int>(t.hour());
  p.minute = static_cast<int>(t.minute());
  p.second = static_cast<int>(t.second());
  p.millisecond = 0;
  // The bounds above still let impossible days through, such as February 30, which
  // TryEncodeDateTime refuses.
  const auto value = TryEncodeDateTime(p);
  if (!value) throw fail();
  return *value;
}

TMoney ProtoMoneyToCurrency(const proto::common::TMoney& msg, bool negate) {
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t coins = static_cast<std::uint64_t>(msg.coins()) * 100;  // < 2^39
  const std::uint64_t bills = msg.bills();
  // Guarantees bills * 10000 + coins does not exceed the int64 maximum: 922337203685477 bills pass
  // with 58 coins (sum ...775800) but fail with 59 coins.
  if (bills > (kMax - coins) / 10000)
    throw EConvertError("Money value out of range: " + std::to_string(bills) + " bills " +
                        std::to_string(msg.coins()) + " coins");
  const auto sum = static_cast<std::int64_t>(bills * 10000 + coins);
  // Negation happens after the bound check, so -sum always fits.
  return TMoney{negate ? -sum : sum};
}

}  // namespace korvane
