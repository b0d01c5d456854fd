// One date-time type for the whole service: a local wall-clock moment with millisecond
// precision, counted from 1899-12-30 00:00 (the zero date that stored files and the journal use).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct TDateTime {
  std::int64_t ms = 0;  // milliseconds since 1899-12-30 00:00:00.000, local time

  constexpr bool IsZero() const noexcept { return ms == 0; }
  friend constexpr auto operator<=>(const TDateTime&, const TDateTime&) = default;
};

inline constexpr std::int64_t kMsPerDay = 86'400'000;
inline constexpr std::int64_t kUnixEpochDays = 25569;  // 1970-01-01 counted from 1899-12-30

struct TDateTimeParts {
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Fails (nullopt) on an impossible date or time, such as 2023-02-29 or hour 24.
std::optional<TDateTime> TryEncodeDateTime(const TDateTimeParts& p);
TDateTime EncodeDateTime(const TDateTimeParts& p);  // throws std::invalid_argument
TDateTimeParts DecodeDateTime(TDateTime dt);
bool IsLeapYear(int year) noexcept;
int DaysInMonth(int year, int month) noexcept;

// The source of "now". Tests install their own to move time (a day change, 72 hours offline).
class IClock {
 public:
  virtual ~IClock() = default;
  virtual TDateTime Now() const = 0;  // local time
  virtual std::int64_t UtcOffsetMinutes(TDateTime local) const;
};
const IClock& Clock();
// Installs a clock for the process (nullptr restores the system clock). Not thread-safe:
// install before threads start, as tests do.
void SetClock(const IClock* clock);
inline TDateTime Now() {
  return Clock().Now();
}

// A clock that tests move by hand.
class TManualClock : public IClock {
 public:
  explicit TManualClock(TDateTime start) : now_(start) {}
  TDateTime Now() const override { return now_; }
  void Set(TDateTime t) { now_ = t; }
  void Advance(std::int64_t ms) { now_.ms += ms; }

 private:
  TDateTime now_;
};

// Milliseconds between the value and 1970-01-01 00:00 as an absolute difference, with no
// time-zone conversion; the zero value stands for now.
std::int64_t DateTimeToUnixMs(TDateTime value);
TDateTime UnixMsToDateTime(std::int64_t unix_ms);  // same naive wall-clock reading

// Conversions between a real instant (UTC epoch ms) and local wall-clock time.
TDateTime UtcMsToLocal(std::int64_t utc_ms);
std::int64_t LocalToUtcMs(TDateTime local);

// "YYYY-MM-DD hh:nn:ss.zzz", the log stamp.
std::string FormatLogStamp(TDateTime dt);
// "yyyy-mm-dd"
std::string FormatDate(TDateTime dt);
// "yyyy-mm-ddThh:nn:ss.zzz", the JSON form.
std::string FormatIsoDateTime(TDateTime dt);
// Reads the JSON forms: a full date-time with or without milliseconds, a date alone, a time
// alone, each optionally followed by "Z" or a signed hh:mm offset (then taken to local time).
std::optional<TDateTime> ParseIsoDateTime(std::string_view text);

}  // namespace korvane
