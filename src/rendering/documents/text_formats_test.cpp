/*
 * Checks the number formats against hand-worked values, covering the halfway cases of
 * round-half-to-even, negative sums that round to zero and the smallest int64. It also checks that
 * trailing zeros are trimmed for prices, quantities and rates, and checks the date format with two
 * separators and the zero date.
 */
#include "rendering/documents/text_formats.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvane {
namespace {

TEST(TextFormats, NumbersRoundHalfToEvenWithAPoint) {
  EXPECT_EQ(FormatAmount(TMoney{9007500}), "900.75 ₸");
  EXPECT_EQ(FormatAmount(TMoney{0}), "0.00 ₸");
  EXPECT_EQ(FormatAmount(TMoney{50}), "0.00 ₸");   // 0.005 -> 0.00
  EXPECT_EQ(FormatAmount(TMoney{150}), "0.02 ₸");  // 0.015 -> 0.02
  EXPECT_EQ(FormatAmount(TMoney{151}), "0.02 ₸");
  EXPECT_EQ(FormatAmount(TMoney{-50000}), "-5.00 ₸");
  EXPECT_EQ(FormatAmount(TMoney{-49}), "0.00 ₸");  // no sign on a zero
  // The smallest int64 has no positive int64 counterpart, so this exercises FormatFixed's unsigned
  // magnitude.
  EXPECT_EQ(FormatAmount(TMoney{std::numeric_limits<std::int64_t>::min()}),
            "-922337203685477.58 ₸");
  EXPECT_EQ(FormatPrice(TMoney{1500000}), "150");
  EXPECT_EQ(FormatPrice(TMoney{4205000}), "420.5");
  EXPECT_EQ(FormatPrice(TMoney{500}), "0.05");
  EXPECT_EQ(FormatQuantity(1500), "1.5");
  EXPECT_EQ(FormatQuantity(1000), "1");
  EXPECT_EQ(FormatQuantity(1), "0.001");
  EXPECT_EQ(FormatQuantity(0), "0");
  EXPECT_EQ(FormatRate(12000), "12 %");
  EXPECT_EQ(FormatRate(12500), "12.5 %");
  EXPECT_EQ(FormatRate(12345), "12.34 %");
  EXPECT_EQ(FormatRate(12355), "12.36 %");
}

TEST(TextFormats, DateAndTime) {
  // The 999 milliseconds are dropped, not rounded, so the seconds print as 07.
  const TDateTime t = EncodeDateTime({2024, 5, 1, 9, 5, 7, 999});
  EXPECT_EQ(FormatDateTime(t, ", "), "01.05.2024, 09:05:07");
  EXPECT_EQ(FormatDateTime(t, "\r"), "01.05.2024\r09:05:07");
  EXPECT_EQ(FormatDateTime(TDateTime{}, ", "), "30.12.1899, 00:00:00");
}

}  // namespace
}  // namespace korvane
