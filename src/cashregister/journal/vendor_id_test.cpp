/*
 * Checks that a number made under a fixed clock reads back to that moment, that a non-digit or
 * empty tail gives a zero date, and that CheckVendorID judges by length, the OFD's own prefix, the
 * legacy prefixes and their date windows.
 */
#include "cashregister/journal/vendor_id.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// The 12 digits of a moment, as a factory number carries them.
std::string Digits(const TDateTimeParts& p) {
  // One second after Origin gives 1000, padded to "000000001000"; the padding assumes the
  // difference fits in 12 digits.
  std::string d = std::to_string(EncodeDateTime(p).ms - EncodeDateTime({2021, 1, 1}).ms);
  return std::string(12 - d.size(), '0') + d;
}

TEST(VendorId, MakeAndReadBack) {
  // The manual clock is installed only around the one call that reads it, so the number must hold
  // exactly 1000 ms.
  TManualClock clock(EncodeDateTime({2021, 1, 1, 0, 0, 1}));
  SetClock(&clock);
  const std::string id = MakeVendorID("ABCS");
  SetClock(nullptr);
  EXPECT_EQ(id, "ABCS1000000001000");
  EXPECT_EQ(FormatLogStamp(VendorIDToDate(id)), "2021-01-01 00:00:01.000");
  // A non-digit among the last 12 characters makes the whole date zero.
  EXPECT_TRUE(VendorIDToDate("TLMS10000000x1000").IsZero());
  // A value shorter than 12 characters is read whole: "5" is Origin plus 5 ms.
  EXPECT_EQ(VendorIDToDate("5").ms, EncodeDateTime({2021, 1, 1}).ms + 5);
  EXPECT_TRUE(VendorIDToDate("").IsZero());
}

// Legacy cases pass with "TLM" as the OFD prefix, so a legacy prefix is accepted whatever the
// OFD's, up to 23:59:59.999 of its last day and not from the next.
TEST(VendorId, CheckTable) {
  struct Case {
    std::string value;
    std::string ofd_prefix;
    bool valid;
  } cases[] = {
      {"TLMS1" + Digits({2024, 1, 1}), "TLM", true},
      {"tlms1" + Digits({2024, 1, 1}), "TLM", true},
      {"TLMS1ABCDEFGHIJKL", "TLM", true},                        // the own prefix is enough
      {"TLMS1" + Digits({2024, 1, 1}).substr(1), "TLM", false},  // 16 characters
      {"TLMS1" + Digits({2024, 1, 1}) + "0", "TLM", false},      // 18 characters
      {"OPXL1" + Digits({2024, 7, 5, 23, 59, 59, 999}), "TLM", true},
      {"opxl1" + Digits({2024, 7, 5}), "TLM", true},
      {"OPXL1" + Digits({2024, 7, 6}), "TLM", false},
      {"TLME1" + Digits({2024, 7, 15, 22}), "TLM", true},
      {"TLWE1" + Digits({2024, 7, 15, 12}), "TLM", true},
      {"TLWE1" + Digits({2024, 7, 16}), "TLM", false},
      {"OPXL1ABCDEFGHIJKL", "TLM", false},  // unreadable date
      {"XXXX1" + Digits({2022, 1, 1}), "TLM", false},
      {"S1" + Digits({2022, 1, 1}), "", true},  // an empty OFD prefix gives 14 characters
  };
  // A failing case names its value and prefix.
  for (const auto& c : cases)
    EXPECT_EQ(CheckVendorID(c.value, c.ofd_prefix), c.valid) << c.value << " / " << c.ofd_prefix;
}

}  // namespace
}  // namespace korvane
