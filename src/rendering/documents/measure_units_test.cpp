/*
 * Checks the unit lookups against the table. It covers short names for known codes and for codes
 * that differ by padding, a leading zero or letters, and field access by exact member name. It
 * also checks the table's size, its first and last codes, and that its codes are distinct.
 */
#include "rendering/documents/measure_units.h"

#include <gtest/gtest.h>

#include <set>

namespace korvane {
namespace {

TEST(MeasureUnits, ShortNames) {
  const struct {
    const char* code;
    const char* short_name;
  } cases[] = {
      {"796", "дана/шт"},
      {"116", "кг"},
      {"5114", "қзм/усл"},
      {"113", "м³"},
      {"055", "м²"},
      {"021", "өқм/пог.м"},
      {"162", "мкар/кар"},
      {"625", "прқ/лист"},
      {"006", "м"},
      {"6", ""},
      {"", ""},
      {"796 ", ""},
      {"0796", ""},
      {"MM", ""},
  };
  // The code is printed in brackets, so an empty or space-padded code is visible in a failure.
  for (const auto& c : cases)
    EXPECT_EQ(GetMeasureUnitShortName(c.code), c.short_name) << "code [" << c.code << "]";
}

TEST(MeasureUnits, Fields) {
  EXPECT_EQ(GetMeasureUnitField("021", "name_kz"), "Өткел қума метр");
  EXPECT_EQ(GetMeasureUnitField("021", "name_ru"), "Погонный метр");
  EXPECT_EQ(GetMeasureUnitField("113", "code"), "113");
  EXPECT_EQ(GetMeasureUnitField("021", "full_name"), "");
  // The member name is matched with case, so upper case yields nothing.
  EXPECT_EQ(GetMeasureUnitField("021", "NAME_KZ"), "");
  EXPECT_EQ(GetMeasureUnitField("999", "name_ru"), "");
}

TEST(MeasureUnits, TableHasThirtyThreeUnitsWithDistinctCodes) {
  std::set<std::string_view> codes;
  for (const TMeasureUnit& u : MeasureUnits()) {
    codes.insert(u.code);
    EXPECT_FALSE(u.name_ru.empty() || u.name_kz.empty() || u.short_name_ru.empty() ||
                 u.short_name_kz.empty())
        << u.code;
  }
  EXPECT_EQ(MeasureUnits().size(), 33u);
  // A set of 33 built from 33 entries proves that no code repeats, which GetMeasureUnitField needs
  // in order to return anything.
  EXPECT_EQ(codes.size(), 33u);
  EXPECT_EQ(MeasureUnits().front().code, "796");
  EXPECT_EQ(MeasureUnits().back().code, "113");
}

}  // namespace
}  // namespace korvane
