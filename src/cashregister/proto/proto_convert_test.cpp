/*
 * Tests the conversions between native money and date-time values and their protocol messages.
 * Money goes out as bills and hundredths, rounded half to even from ten-thousandths. It comes back
 * as bills times 10000 plus coins times 100, within the int64 range. Date-times go out as calendar
 * fields with milliseconds dropped. They come back only when the fields form a valid date, and a
 * zero year or day reads as no date.
 */
#include "cashregister/proto/proto_convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "foundation/core/result_codes.h"

namespace korvane {
namespace {

// Ties go to the even hundredth: 23450 is 2.3450 and keeps 34, 10150 is 1.0150 and goes to 1.02,
// and 26750 goes from 2.675 to 2.68. 9999 carries into a whole bill, and the int64 maximum
// 922337203685477.5807 rounds to 58 coins.
TEST(ProtoMoney, RoundsToHundredthsWithTiesToEven) {
  const struct {
    std::int64_t value;  // ten-thousandths
    std::uint64_t bills;
    std::uint32_t coins;
  } cases[] = {
      {0, 0, 0},      {23450, 2, 34},
      {10150, 1, 2},  {123456, 12, 35},
      {26750, 2, 68}, {50, 0, 0},
      {150, 0, 2},    {1250, 0, 12},
      {1350, 0, 14},  {9999, 1, 0},
      {9949, 0, 99},  {std::numeric_limits<std::int64_t>::max(), 922337203685477ULL, 58},
  };
  for (const auto& c : cases) {
    proto::common::TMoney m;
    SetProtoMoney(m, TMoney{c.value});
    EXPECT_TRUE(m.has_bills() && m.has_coins()) << c.value;
    EXPECT_EQ(m.bills(), c.bills) << c.value;
    EXPECT_EQ(m.coins(), c.coins) << c.value;
  }
}

// The failure carries the money_value_is_negative help context and is raised before anything is
// written to the message.
TEST(ProtoMoney, NegativeFailsWith53AndLeavesTheMessageAlone) {
  proto::common::TMoney m;
  m.set_bills(7);
  try {
    SetProtoMoney(m, TMoney{-1});
    FAIL() << "accepted a negative amount";
  } catch (const EResultError& e) {
    EXPECT_EQ(e.HelpContext(), rc::money_value_is_negative);
  }
  // The bills set earlier survive and coins stay unset, so a rejected amount never leaves a
  // half-written message.
  EXPECT_EQ(m.bills(), 7u);
  EXPECT_FALSE(m.has_coins());
}

// Coins are not limited to 99: 3 bills and 250 coins read as 30000 + 25000 = 55000. Only the total
// is range-checked: 922337203685477 bills with 58 coins is 9223372036854775800, one coin more
// passes the int64 maximum, and 922337203685478 bills fail even when negated.
TEST(ProtoMoney, ReadsBillsAndCoinsWithinTheNativeRange) {
  const struct {
    std::uint64_t bills;
    std::optional<std::uint32_t> coins;  // nullopt: never set
    bool negate;
    std::optional<std::int64_t> expected;  // nullopt: fails
  } cases[] = {
      {10, 5, false, 100500},
      {10, 5, true, -100500},
      {0, std::nullopt, false, 0},
      {3, 250, false, 55000},
      {0, std::numeric_limits<std::uint32_t>::max(), false, 429496729500},
      {922337203685477ULL, 58, false, 9223372036854775800},
      {922337203685477ULL, 58, true, -9223372036854775800},
      {922337203685477ULL, 59, false, std::nullopt},
      {922337203685478ULL, 0, true, std::nullopt},
      {std::numeric_limits<std::uint64_t>::max(), 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    proto::common::TMoney m;
    // Zero bills are left unset, so an absent field must read as 0.
    if (c.bills) m.set_bills(c.bills);
    if (c.coins) m.set_coins(*c.coins);
    if (c.expected) {
      EXPECT_EQ(ProtoMoneyToCurrency(m, c.negate).value, *c.expected) << c.bills;
    } else {
      EXPECT_THROW(ProtoMoneyToCurrency(m, c.negate), EConvertError) << c.bills;
    }
  }
}

// Milliseconds are set to 0 because the message carries whole seconds only.
TDateTimeParts Parts(const proto::common::TDateTime& m) {
  return {static_cast<int>(m.date().year()),
          static_cast<int>(m.date().month()),
          static_cast<int>(m.date().day()),
          static_cast<int>(m.time().hour()),
          static_cast<int>(m.time().minute()),
          static_cast<int>(m.time().second()),
          0};
}

// Compares every calendar field except milliseconds.
bool SameParts(const TDateTimeParts& a, const TDateTimeParts& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

// Fractional days of a moment plus a fraction of a millisecond.
double Days(const TDateTimeParts& p, double extra_ms) {
  // extra_ms lets a case sit a fraction of a millisecond on either side of a boundary.
  return (static_cast<double>(EncodeDateTime(p).ms) + extra_ms) / static_cast<double>(kMsPerDay);
}

// 23:59:59.999 plus 0.6 ms rounds up to the next millisecond and so to the next day, rolling over
// month and year. Plus 0.4 ms stays and keeps second 59. Zero and negative days both write
// 1970-01-01 00:00:00.
TEST(ProtoDateTime, WritesCalendarFieldsAndMarksThem) {
  const struct {
    const char* name;
    double days;
    TDateTimeParts expected;
  } cases[] = {
      {"zero", 0, {1970, 1, 1, 0, 0, 0, 0}},
      {"negative", -3.5, {1970, 1, 1, 0, 0, 0, 0}},
      {"month end rolls over", Days({2024, 3, 31, 23, 59, 59, 999}, 0.6), {2024, 4, 1, 0, 0, 0, 0}},
      {"year end rolls over", Days({2023, 12, 31, 23, 59, 59, 999}, 0.6), {2024, 1, 1, 0, 0, 0, 0}},
      {"just below stays", Days({2024, 3, 31, 23, 59, 59, 999}, 0.4), {2024, 3, 31, 23, 59, 59, 0}},
      {"milliseconds dropped",
       Days({2024, 2, 29, 12, 30, 45, 999}, 0),
       {2024, 2, 29, 12, 30, 45, 0}},
  };
  for (const auto& c : cases) {
    proto::common::TDateTime m;
    SetProtoDateTime(m, c.days);
    EXPECT_TRUE(SameParts(Parts(m), c.expected)) << c.name;
    EXPECT_TRUE(m.has_date() && m.has_time() && m.date().has_year() && m.date().has_month() &&
                m.date().has_day() && m.time().has_hour() && m.time().has_minute() &&
                m.time().has_second())
        << c.name;
  }
  // The TDateTime overload also truncates: .999 keeps second 45 rather than rounding to 46.
  proto::common::TDateTime m;
  SetProtoDateTime(m, EncodeDateTime({2024, 2, 29, 12, 30, 45, 999}));
  EXPECT_EQ(m.time().second(), 45u);
}

TEST(ProtoDateTime, ReadsValidDatesOnly) {
  const struct {
    const char* name;
    std::uint32_t y, mo, d, h, mi, s;
    std::optional<TDateTimeParts> expected;  // nullopt: fails; year 0: no date (0)
  } cases[] = {
      {"plain", 2024, 2, 29, 10, 20, 30, TDateTimeParts{2024, 2, 29, 10, 20, 30, 0}},
      {"day 0", 2023, 2, 0, 99, 99, 99, TDateTimeParts{0, 0, 0, 0, 0, 0, 0}},
      {"year 0", 0, 13, 40, 0, 0, 0, TDateTimeParts{0, 0, 0, 0, 0, 0, 0}},
      {"no leap day", 2023, 2, 29, 0, 0, 0, std::nullopt},
      {"hour 24", 2024, 1, 1, 24, 0, 0, std::nullopt},
      {"second 60", 2024, 1, 1, 0, 0, 60, std::nullopt},
      {"year 10000", 10000, 1, 1, 0, 0, 0, std::nullopt},
      {"huge month", 2024, 0xFFFFFFFF, 1, 0, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    proto::common::TDateTime m;
    // Every field is set, zeros too, so presence alone never decides the outcome.
    m.mutable_date()->set_year(c.y);
    m.mutable_date()->set_month(c.mo);
    m.mutable_date()->set_day(c.d);
    m.mutable_time()->set_hour(c.h);
    m.mutable_time()->set_minute(c.mi);
    m.mutable_time()->set_second(c.s);
    if (!c.expected) {
      EXPECT_THROW(ProtoDateTimeToDateTime(m), EConvertError) << c.name;
    } else if (c.expected->year == 0) {
      EXPECT_EQ(ProtoDateTimeToDateTime(m).ms, 0) << c.name;
    } else {
      EXPECT_EQ(ProtoDateTimeToDateTime(m), EncodeDateTime(*c.expected)) << c.name;
    }
  }
  // Round trip through the message keeps whole seconds.
  proto::common::TDateTime m;
  // Milliseconds are 0 here because only whole seconds survive the message.
  const TDateTime t = EncodeDateTime({2031, 7, 4, 8, 9, 10, 0});
  SetProtoDateTime(m, t);
  EXPECT_EQ(ProtoDateTimeToDateTime(m), t);
}

}  // namespace
}  // namespace korvane
