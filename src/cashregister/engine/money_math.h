// Money arithmetic of the fiscal documents: ten-thousandths in int64, every addition checked, so a
// sum beyond the range fails instead of wrapping into a plausible wrong amount.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "foundation/core/json_mapper.h"

namespace korvane {

class EMoneyOverflow : public std::overflow_error {
 public:
  EMoneyOverflow() : std::overflow_error("money sum out of range") {}
};

inline TMoney MoneyAdd(TMoney a, TMoney b) {
  TMoney r;
  if (__builtin_add_overflow(a.value, b.value, &r.value)) throw EMoneyOverflow();
  return r;
}

inline TMoney MoneySub(TMoney a, TMoney b) {
  TMoney r;
  if (__builtin_sub_overflow(a.value, b.value, &r.value)) throw EMoneyOverflow();
  return r;
}

inline TMoney MoneyAbs(TMoney a) {
  if (a.value == INT64_MIN) throw EMoneyOverflow();
  return TMoney{a.value < 0 ? -a.value : a.value};
}

inline void MoneyInc(TMoney& acc, TMoney v) {
  acc = MoneyAdd(acc, v);
}

// An amount rounded to hundredths, ties away from zero: sign, whole units and hundredths. Works
// on the unsigned magnitude, so INT64_MIN rounds too.
struct THundredths {
  bool negative;
  std::uint64_t units;
  int cents;
};

inline THundredths ToHundredths(TMoney m) {
  const bool negative = m.value < 0;
  const std::uint64_t mag =
      negative ? 0 - static_cast<std::uint64_t>(m.value) : static_cast<std::uint64_t>(m.value);
  const std::uint64_t hundredths = mag / 100 + (mag % 100 >= 50 ? 1 : 0);
  return {negative && hundredths != 0, hundredths / 100, static_cast<int>(hundredths % 100)};
}

// "0.00": always two decimals (log lines and the receipt-check text): 1500.50.
inline std::string FormatMoney2(TMoney m) {
  const THundredths h = ToHundredths(m);
  std::string out = h.negative ? "-" : "";
  out += std::to_string(h.units);
  out += '.';
  out += static_cast<char>('0' + h.cents / 10);
  out += static_cast<char>('0' + h.cents % 10);
  return out;
}

// Money as log lines show it: "0.00" (MoneyLogText) and "0.##" without trailing zeros
// (MoneyLogTextShort: 1500.5, 12).
inline std::string MoneyLogText(TMoney value) {
  return FormatMoney2(value);
}

inline std::string MoneyLogTextShort(TMoney value) {
  const THundredths h = ToHundredths(value);
  std::string out = h.negative ? "-" : "";
  out += std::to_string(h.units);
  if (h.cents != 0) {
    out += '.';
    out += static_cast<char>('0' + h.cents / 10);
    if (h.cents % 10 != 0) out += static_cast<char>('0' + h.cents % 10);
  }
  return out;
}

}  // namespace korvane
