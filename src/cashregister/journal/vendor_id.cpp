/*
 * Makes and checks cash register factory numbers. MakeVendorID writes the prefix, "1" and the
 * milliseconds since Origin, zero-padded to 12 digits. VendorIDToDate reads the last 12 characters
 * back as milliseconds after Origin. CheckVendorID accepts a number of the exact length that
 * either starts with the OFD's prefix plus "S" or carries a listed legacy prefix whose date falls
 * in that prefix's window.
 */
#include "cashregister/journal/vendor_id.h"

#include <charconv>
#include <cstdint>

#include "foundation/core/utils.h"

namespace korvane {

namespace {

TDateTime Origin() {
  return EncodeDateTime({2021, 1, 1});
}

struct TLegacyPrefix {
  std::string_view prefix;
  TDateTimeParts last_day;
};
constexpr TLegacyPrefix kLegacyPrefixes[] = {
    {"OPXL1", {2024, 7, 5}},
    {"TLME1", {2024, 7, 15}},
    {"TLWE1", {2024, 7, 15}},
};

}  // namespace

std::string MakeVendorID(std::string_view prefix) {
  try {
    std::int64_t ms = Now().ms - Origin().ms;
    // A clock set before Origin would give a minus sign; the absolute value keeps the digits
    // readable, though they then read back as a date after Origin.
    if (ms < 0) ms = -ms;
    std::string digits = std::to_string(ms);
    // Pads only: 1000 ms gives "000000001000", while a value past 12 digits is written in full and
    // makes a longer number.
    if (digits.size() < 12) digits.insert(0, 12 - digits.size(), '0');
    return std::string(prefix) + "1" + digits;
  } catch (...) {
    return {};
  }
}

TDateTime VendorIDToDate(std::string_view value) {
  const std::string_view tail = value.size() > 12 ? value.substr(value.size() - 12) : value;
  if (tail.empty()) return {};
  std::int64_t ms = 0;
  for (char c : tail) {
    if (c < '0' || c > '9') return {};
    ms = ms * 10 + (c - '0');
  }
  return TDateTime{Origin().ms + ms};
}

std::string BuildVendorIDPrefix(std::string_view ofd_prefix) {
  return std::string(ofd_prefix) + "S";
}

bool CheckVendorID(std::string_view value, std::string_view ofd_prefix) {
  const std::string prefix = BuildVendorIDPrefix(ofd_prefix);
  // Prefix, "1" and 12 digits: with prefix "TLMS" only 17 characters pass.
  if (value.size() != prefix.size() + 13) return false;
  if (StartsWithIgnoreCase(value, prefix)) return true;
  const TDateTime date = VendorIDToDate(value);
  if (date.IsZero()) return false;
  const std::int64_t day = date.ms / kMsPerDay;  // only the calendar day counts
  // The first legacy prefix that matches decides, by calendar day from Origin's through last_day
  // inclusive.
  for (const auto& legacy : kLegacyPrefixes) {
    if (!StartsWithIgnoreCase(value, legacy.prefix)) continue;
    return day >= Origin().ms / kMsPerDay && day <= EncodeDateTime(legacy.last_day).ms / kMsPerDay;
  }
  return false;
}

}  // namespace korvane
