// Factory numbers of cash registers: the OFD entry's prefix, "S", "1", then the milliseconds
// since 2021-01-01 00:00 local time written with at least 12 digits.
#pragma once

#include <string>
#include <string_view>

#include "foundation/core/datetime.h"

namespace korvane {

// A new factory number for now; empty text when anything fails.
std::string MakeVendorID(std::string_view prefix);
// 2021-01-01 plus the milliseconds in the last 12 characters; zero when those are not a number.
TDateTime VendorIDToDate(std::string_view value);
// The OFD entry's prefix followed by "S".
std::string BuildVendorIDPrefix(std::string_view ofd_prefix);
// Whether a register of the OFD with this prefix may carry the number.
bool CheckVendorID(std::string_view value, std::string_view ofd_prefix);

}  // namespace korvane
