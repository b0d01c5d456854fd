// Money arithmetic of the fiscal documents: ten-thousandths in int64, every addition checked, so a
// sum beyond the range fails instead of wrapping into a plausible wrong amount.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "foundation/json_mapper.h"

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

// "0.00": hundredths, ties away from zero (log lines and the receipt-check text).
inline std::string FormatMoney2(TMoney m) {
  const bool negative = m.value < 0;
  // Work on the unsigned magnitude so INT64_MIN formats too.
  std::uint64_t mag =
      negative ? 0 - static_cast<std::uint64_t>(m.value) : static_cast<std::uint64_t>(m.value);
  std::uint64_t hundredths = mag / 100 + (mag % 100 >= 50 ? 1 : 0);
  std::string frac = std::to_string(hundredths % 100);
  if (frac.size() < 2) frac.insert(0, "0");
  return (negative && hundredths != 0 ? "-" : "") + std::to_string(hundredths / 100) + "." + frac;
}

}  // namespace korvane
