// Number and date texts of the document images. The decimal separator is always '.', the time
// separator ':'; where a pattern drops digits the value is rounded half to even.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/core/datetime.h"
#include "foundation/core/json_mapper.h"

namespace korvane {

// `scaled` holds `digits` decimals; the text keeps at most `keep` of them (rounded half to even)
// and at least `required` (trailing zeros beyond those are dropped). A minus sign only when the
// rounded value is not zero.
std::string FormatFixed(std::int64_t scaled, int digits, int keep, int required);

// "0.00 ₸": every sum, total, taken, change and tax amount.
std::string FormatAmount(TMoney value);
// "0.##": a unit price.
std::string FormatPrice(TMoney value);
// "0.###" of a quantity in thousandths of its unit.
std::string FormatQuantity(std::uint32_t thousandths);
// "0.## %" of a tax rate in thousandths of a percent.
std::string FormatRate(std::uint32_t thousandths);
// "dd.mm.yyyy" `separator` "hh:nn:ss" (24-hour clock).
std::string FormatDateTime(TDateTime value, std::string_view separator);

}  // namespace korvane
