/*
 * Turns fixed-point integers and date-times into display text. FormatFixed does the rounding and
 * trimming, and the format functions differ only in their digits, keep and required counts.
 */
#include "rendering/documents/text_formats.h"

#include <fmt/format.h>

namespace korvane {

std::string FormatFixed(std::int64_t scaled, int digits, int keep, int required) {
  const bool negative = scaled < 0;
  // The unsigned magnitude, so that INT64_MIN formats too.
  std::uint64_t mag =
      negative ? 0 - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
  std::uint64_t unit = 1;
  // unit is 10^(digits − keep), e.g. 100 for amounts (4, 2) and 10 for rates (3, 2).
  for (int i = keep; i < digits; ++i) unit *= 10;
  if (unit > 1) {
    const std::uint64_t rest = mag % unit;
    mag /= unit;
    // Rounds half to even: 150 splits into mag 1 and rest 50, exactly half with mag odd, so it
    // becomes 2; 50 gives mag 0 and rest 50, which stays 0.
    if (rest * 2 > unit || (rest * 2 == unit && (mag & 1) != 0)) ++mag;
  }
  std::uint64_t ten_keep = 1;
  for (int i = 0; i < keep; ++i) ten_keep *= 10;
  // Zero-padded to keep digits, then trailing zeros are dropped until only required remain; e.g.
  // 4205000 as a price gives "50", trimmed to "5".
  std::string frac = fmt::format("{:0{}}", mag % ten_keep, keep);
  while (static_cast<int>(frac.size()) > required && frac.back() == '0') frac.pop_back();
  // The sign is checked after rounding, so −49 ten-thousandths becomes mag 0 and prints without a
  // minus.
  std::string out = (negative && mag != 0 ? "-" : "") + std::to_string(mag / ten_keep);
  if (!frac.empty()) out += "." + frac;
  return out;
}

std::string FormatAmount(TMoney value) {
  return FormatFixed(value.value, 4, 2, 2) + " ₸";
}

std::string FormatPrice(TMoney value) {
  return FormatFixed(value.value, 4, 2, 0);
}

std::string FormatQuantity(std::uint32_t thousandths) {
  return FormatFixed(thousandths, 3, 3, 0);
}

std::string FormatRate(std::uint32_t thousandths) {
  // 12345 thousandths: unit 10, rest 5, mag 1234 is even and stays, giving "12.34 %"; 12355 gives
  // odd 1235, rounded to 1236.
  return FormatFixed(thousandths, 3, 2, 0) + " %";
}

std::string FormatDateTime(TDateTime value, std::string_view separator) {
  const TDateTimeParts p = DecodeDateTime(value);
  return fmt::format("{:02}.{:02}.{:04}{}{:02}:{:02}:{:02}", p.day, p.month, p.year, separator,
                     p.hour, p.minute, p.second);
}

}  // namespace korvane
