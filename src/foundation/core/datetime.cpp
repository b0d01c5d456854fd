/*
 * Converts between calendar parts and a count of milliseconds from 1899-12-30, using era-based day
 * arithmetic for the date and plain division for the time of day. A process-wide clock pointer
 * supplies "now"; by default it is the system clock turned into local time through localtime_r.
 * Conversions between local time and UTC rely on the C library's time zone. The formatters decode
 * a value into parts and print fixed-width fields. ParseIsoDateTime reads those forms back with a
 * small cursor and shifts a date-time that carries an offset into local time.
 */
#include "foundation/core/datetime.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace korvane {

namespace {

// Days from 1970-01-01 for a civil date (proleptic Gregorian).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Counting from March puts the leap day at the end of the year. For 1970-01-01: y becomes 1969,
  // era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  // Subtracting 399 makes the division floor for negative years, so each 400-year era starts on a
  // multiple of 400.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil: z counts days from 1970-01-01 and is written out as a year, month
// and day through the three references.
void CivilFromDays(std::int64_t z, int& y, int& m, int& d) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

// Rounds toward negative infinity, where plain division truncates toward zero. FloorDiv(-1, 1000)
// is -1, while -1 / 1000 is 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

class TSystemClock : public IClock {
 public:
  TDateTime Now() const override {
    const auto now = std::chrono::system_clock::now();
    const std::int64_t utc_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return UtcMsToLocal(utc_ms);
  }
};

const TSystemClock kSystemClock;
// Clock() reads through this pointer, and SetClock replaces it.
const IClock* g_clock = &kSystemClock;

}  // namespace

bool IsLeapYear(int year) noexcept {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) noexcept {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Returns 0 for a month outside 1..12, so any day check against it fails.
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

std::optional<TDateTime> TryEncodeDateTime(const TDateTimeParts& p) {
  // Seconds stop at 59, so a leap second such as 23:59:60 is rejected along with 2023-02-29 and
  // hour 24.
  if (p.year < 1 || p.year > 9999 || p.month < 1 || p.month > 12 || p.day < 1 ||
      p.day > DaysInMonth(p.year, p.month) || p.hour < 0 || p.hour > 23 || p.minute < 0 ||
      p.minute > 59 || p.second < 0 || p.second > 59 || p.millisecond < 0 || p.millisecond > 999)
    return std::nullopt;
  // DaysFromCivil counts from 1970-01-01, and adding kUnixEpochDays moves the base to 1899-12-30.
  // For 1899-12-30 this gives -25569 + 25569 = 0.
  const std::int64_t days =
      DaysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) +
      kUnixEpochDays;
  return TDateTime{days * kMsPerDay + ((p.hour * 60 + p.minute) * 60 + p.second) * 1000LL +
                   p.millisecond};
}

TDateTime EncodeDateTime(const TDateTimeParts& p) {
  auto dt = TryEncodeDateTime(p);
  if (!dt) throw std::invalid_argument("invalid date or time");
  return *dt;
}

TDateTimeParts DecodeDateTime(TDateTime dt) {
  TDateTimeParts p;
  // Floor division keeps rest non-negative for moments before the base. ms = -1 gives days = -1
  // and rest = 86399999, which decodes to 1899-12-29 23:59:59.999.
  const std::int64_t days = FloorDiv(dt.ms, kMsPerDay);
  std::int64_t rest = dt.ms - days * kMsPerDay;
  CivilFromDays(days - kUnixEpochDays, p.year, p.month, p.day);
  p.millisecond = static_cast<int>(rest % 1000);
  rest /= 1000;
  p.second = static_cast<int>(rest % 60);
  rest /= 60;
  p.minute = static_cast<int>(rest % 60);
  p.hour = static_cast<int>(rest / 60);
  return p;
}

std::int64_t IClock::UtcOffsetMinutes(TDateTime local) const {
  // The local value is read as if it were UTC, to get an instant close enough for localtime_r. The
  // offset is that instant's tm_gmtoff, in minutes.
  std::int64_t utc_guess = (local.ms - kUnixEpochDays * kMsPerDay);
  std::time_t t = static_cast<std::time_t>(FloorDiv(utc_guess, 1000));
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff / 60;
}

const IClock& Clock() {
  return *g_clock;
}
void SetClock(const IClock* clock) {
  // Passing nullptr puts back the system clock rather than storing a null pointer.
  g_clock = clock ? clock : &kSystemClock;
}

std::int64_t DateTimeToUnixMs(TDateTime value) {
  // The result is an absolute difference, so a moment before 1970 also gives a positive count.
  if (value.IsZero()) value = Now();
  const std::int64_t diff = value.ms - kUnixEpochDays * kMsPerDay;
  return diff < 0 ? -diff : diff;
}

TDateTime UnixMsToDateTime(std::int64_t unix_ms) {
  return TDateTime{unix_ms + kUnixEpochDays * kMsPerDay};
}

TDateTime UtcMsToLocal(std::int64_t utc_ms) {
  std::time_t t = static_cast<std::time_t>(FloorDiv(utc_ms, 1000));
  std::tm tm{};
  localtime_r(&t, &tm);
  // The zone offset in force at that instant is added, turning the UTC reading into local
  // wall-clock time.
  return UnixMsToDateTime(utc_ms + static_cast<std::int64_t>(tm.tm_gmtoff) * 1000);
}

std::int64_t LocalToUtcMs(TDateTime local) {
  const TDateTimeParts p = DecodeDateTime(local);
  std::tm tm{};
  tm.tm_year = p.year - 1900;
  tm.tm_mon = p.month - 1;
  tm.tm_mday = p.day;
  tm.tm_hour = p.hour;
  tm.tm_min = p.minute;
  tm.tm_sec = p.second;
  // A value of -1 lets mktime decide whether daylight time applies. The milliseconds are added
  // afterwards because struct tm holds only whole seconds.
  tm.tm_isdst = -1;
  const std::time_t t = mktime(&tm);
  return static_cast<std::int64_t>(t) * 1000 + p.millisecond;
}

std::string FormatLogStamp(TDateTime dt) {
  const auto p = DecodeDateTime(dt);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.millisecond);
  return buf;
}

std::string FormatDate(TDateTime dt) {
  const auto p = DecodeDateTime(dt);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.year, p.month, p.day);
  return buf;
}

std::string FormatIsoDateTime(TDateTime dt) {
  const auto p = DecodeDateTime(dt);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.millisecond);
  return buf;
}

namespace {

// A read position over the text. Digits reads exactly n digits and advances only on success, so a
// failed read leaves i where it was.
struct TCursor {
  std::string_view s;
  std::size_t i = 0;
  bool End() const { return i >= s.size(); }
  bool Eat(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  bool Digits(std::size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
};

bool ParseTime(TCursor& c, TDateTimeParts& p) {
  if (!c.Digits(2, p.hour) || !c.Eat(':') || !c.Digits(2, p.minute)) return false;
  if (c.Eat(':')) {
    if (!c.Digits(2, p.second)) return false;
    // Either '.' or ',' may separate the fraction.
    if (c.Eat('.') || c.Eat(',')) {
      // One to three digits of fraction; more digits are cut to milliseconds.
      int digits = 0, value = 0;
      while (!c.End() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
        // Only the first three digits count, but all of them are consumed. ".5" gives 500 and
        // ".123456" gives 123.
        if (digits < 3) value = value * 10 + (c.s[c.i] - '0');
        ++digits;
        ++c.i;
      }
      if (digits == 0) return false;
      for (int k = digits; k < 3; ++k) value *= 10;
      p.millisecond = value;
    }
  }
  return true;
}

}  // namespace

std::optional<TDateTime> ParseIsoDateTime(std::string_view text) {
  TCursor c{text};
  TDateTimeParts p;
  bool has_date = false, has_time = false;
  // Text counts as containing a date only when it has at least ten characters and a '-' at index
  // 4; anything else must be a time alone.
  if (text.size() >= 10 && text[4] == '-') {
    if (!c.Digits(4, p.year) || !c.Eat('-') || !c.Digits(2, p.month) || !c.Eat('-') ||
        !c.Digits(2, p.day))
      return std::nullopt;
    has_date = true;
    // A date may stand alone, or be followed by a time after 'T' or a space.
    if (c.Eat('T') || c.Eat(' ')) {
      if (!ParseTime(c, p)) return std::nullopt;
      has_time = true;
    }
  } else {
    if (!ParseTime(c, p)) return std::nullopt;
    has_time = true;
  }
  std::optional<std::int64_t> offset_min;
  // A zone suffix is read only after a time, so a date alone followed by "Z" fails the end check
  // below.
  if (has_time && !c.End()) {
    if (c.Eat('Z') || c.Eat('z')) {
      offset_min = 0;
    } else if (c.s[c.i] == '+' || c.s[c.i] == '-') {
      const int sign = c.s[c.i++] == '-' ? -1 : 1;
      int oh = 0, om = 0;
      if (!c.Digits(2, oh)) return std::nullopt;
      // The colon is optional, so both "+05:30" and "+0530" are read.
      c.Eat(':');
      if (!c.Digits(2, om) || oh > 23 || om > 59) return std::nullopt;
      offset_min = sign * (oh * 60 + om);
    }
  }
  if (!c.End()) return std::nullopt;
  auto dt = TryEncodeDateTime(p);
  if (!dt) return std::nullopt;
  // The offset is applied only when a date is present; a time alone keeps its offset ignored. For
  // "2024-03-01T10:00:00+02:00", utc_ms is 08:00 UTC of that day, which UtcMsToLocal then turns
  // into local time.
  if (offset_min && has_date) {
    const std::int64_t utc_ms = dt->ms - kUnixEpochDays * kMsPerDay - *offset_min * 60'000;
    return UtcMsToLocal(utc_ms);
  }
  // A time alone decodes with the default date, 1899-12-30, so the result is a time within day
  // zero.
  return dt;
}

}  // namespace korvane
