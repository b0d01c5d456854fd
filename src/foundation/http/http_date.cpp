/*
 * Reads the three HTTP date forms into UTC milliseconds since 1970 with one forward-only cursor,
 * and writes the current Date header line. ParseHttpDate skips the weekday word, then branches on
 * whether a comma follows. The comma forms take day, month, year, time and an optional zone, while
 * asctime takes month, day, time and a four-digit year. DateFieldLine keeps one line per thread
 * and reformats it only when the second changes.
 */
#include "foundation/http/http_date.h"

#include <cstdio>
#include <ctime>

#include "foundation/core/datetime.h"
#include "foundation/core/utils.h"

namespace korvane {

namespace {

bool IsDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// Gives 1 to 12 for a month abbreviation in any case and 0 otherwise; ParseHttpDate rejects the 0
// only at its end.
int MonthOf(std::string_view name) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i)
    if (EqualsIgnoreCase(name, kMonths[i])) return i + 1;
  return 0;
}

struct TDateCursor {
  std::string_view s;
  std::size_t i = 0;
  void SkipBlanks() {
    while (i < s.size() && s[i] == ' ') ++i;
  }
  bool Eat(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  // 1..max_len digits
  bool Number(int max_len, int& out, int* len = nullptr) {
    // Stops after max_len digits, so a longer run is split and its remainder meets the check of
    // the next step.
    const std::size_t start = i;
    out = 0;
    while (i < s.size() && IsDigit(s[i]) && static_cast<int>(i - start) < max_len)
      out = out * 10 + (s[i++] - '0');
    if (len) *len = static_cast<int>(i - start);
    return i > start;
  }
  std::string_view Word() {
    const std::size_t start = i;
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
    return s.substr(start, i - start);
  }
  bool Time(TDateTimeParts& p) {
    return Number(2, p.hour) && Eat(':') && Number(2, p.minute) && Eat(':') && Number(2, p.second);
  }
};

}  // namespace

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  TDateCursor c{text};
  TDateTimeParts p;
  c.SkipBlanks();
  // The weekday is read but never compared with the date.
  c.Word();  // weekday
  std::int64_t offset_min = 0;
  if (c.Eat(',')) {
    // IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT" or RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT"
    c.SkipBlanks();
    int year_len = 0;
    if (!c.Number(2, p.day)) return std::nullopt;
    const bool dashes = c.Eat('-');
    if (!dashes) c.SkipBlanks();
    p.month = MonthOf(c.Word());
    // The dashed form needs a second dash after the month. Otherwise blanks are skipped, and the
    // comma expression yields false so that parsing goes on.
    if (dashes ? !c.Eat('-') : (c.SkipBlanks(), false)) return std::nullopt;
    if (!c.Number(4, p.year, &year_len)) return std::nullopt;
    // Two-digit years pivot at 70: "94" gives 1994 and "05" gives 2005.
    if (year_len == 2) p.year += p.year < 70 ? 2000 : 1900;
    c.SkipBlanks();
    if (!c.Time(p)) return std::nullopt;
    c.SkipBlanks();
    const std::string_view zone = c.s.substr(c.i);
    if (!zone.empty() && (zone[0] == '+' || zone[0] == '-')) {
      const int sign = zone[0] == '-' ? -1 : 1;
      ++c.i;
      int hhmm = 0, len = 0;
      if (!c.Number(4, hhmm, &len) || len != 4) return std::nullopt;
      // "-0530" gives -330 minutes. The offset is subtracted at the end, so 14:49:37 +0600 becomes
      // 08:49:37 UTC.
      offset_min = sign * ((hhmm / 100) * 60 + hhmm % 100);
    } else {
      // A missing zone is read as UTC; by name, only GMT, UTC, UT and Z pass.
      const std::string_view w = c.Word();
      if (!w.empty() && !EqualsIgnoreCase(w, "GMT") && !EqualsIgnoreCase(w, "UTC") &&
          !EqualsIgnoreCase(w, "UT") && !EqualsIgnoreCase(w, "Z"))
        return std::nullopt;
    }
  } else {
    // asctime "Sun Nov  6 08:49:37 1994"
    c.SkipBlanks();
    p.month = MonthOf(c.Word());
    c.SkipBlanks();
    if (!c.Number(2, p.day)) return std::nullopt;
    c.SkipBlanks();
    if (!c.Time(p)) return std::nullopt;
    c.SkipBlanks();
    int year_len = 0;
    if (!c.Number(4, p.year, &year_len) || year_len != 4) return std::nullopt;
  }
  c.SkipBlanks();
  // Only trailing blanks may follow the date, and an unknown month fails here rather than earlier.
  if (c.i != c.s.size() || p.month == 0) return std::nullopt;
  // Checking the day against its month is left to TryEncodeDateTime. The day-count shift then
  // moves its millisecond count onto the Unix epoch before the zone offset comes off.
  const auto dt = TryEncodeDateTime(p);
  if (!dt) return std::nullopt;
  return dt->ms - kUnixEpochDays * kMsPerDay - offset_min * 60'000;
}

// "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n", formatted once a second per thread.
std::string_view DateFieldLine() {
  thread_local std::time_t cached_second = -1;
  thread_local char line[64];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    const int n = std::snprintf(line, sizeof line, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n",
                                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    length = n > 0 ? static_cast<std::size_t>(n) : 0;
    cached_second = now;
  }
  // The view points into this thread's buffer, which is rewritten once the second changes, so
  // callers copy it before calling again later.
  return {line, length};
}

}  // namespace korvane
