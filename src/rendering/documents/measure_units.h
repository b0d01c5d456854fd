// The built-in table of units of measure (33 units with Russian and Kazakh names and short
// names) by which a ticket line's unit code is printed on the receipt. Constant; the lookups keep
// no state and run on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace korvane {

struct TMeasureUnit {
  std::string_view name_ru, name_kz, short_name_kz, short_name_ru, code;
};

// The table in its fixed order. Codes are texts: "006" is metre, "6" is no unit.
std::span<const TMeasureUnit> MeasureUnits();

// Member `field_name` ("name_ru", "name_kz", "short_name_kz", "short_name_ru" or "code") of the
// one unit whose code is `code` (compared with case); empty when no unit or more than one has the
// code, or the member does not exist.
std::string GetMeasureUnitField(std::string_view code, std::string_view field_name);

// The short name to print: the Russian one when both short names are equal (ASCII letters
// without case), else Kazakh "/" Russian. Empty for an unknown code.
std::string GetMeasureUnitShortName(std::string_view code);

}  // namespace korvane
