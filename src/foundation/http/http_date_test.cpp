/*
 * Checks ParseHttpDate on each accepted form and on inputs it must refuse, and checks that the
 * line from DateFieldLine parses back.
 */
#include "foundation/http/http_date.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace korvane {
namespace {

TEST(HttpDateTest, ThreeFormsAndTheirFaults) {
  constexpr std::int64_t kSunday = 784111777000;  // 1994-11-06 08:49:37 UTC
  // Each form, a numeric offset, lower case and a missing zone all give the same instant. An
  // unknown zone, an impossible day, a time without seconds, a two-digit asctime year and
  // non-dates give nullopt.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kSunday},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kSunday},
      {"Sun Nov  6 08:49:37 1994", kSunday},
      {"Sun, 06 Nov 1994 14:49:37 +0600", kSunday},
      {"sun, 06 nov 1994 08:49:37 utc", kSunday},
      {"Sun, 06 Nov 1994 08:49:37", kSunday},
      {"Sun, 06 Nov 1994 08:49:37 CET", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(ParseHttpDate(text), ms) << text;
}

TEST(HttpDateTest, DateFieldLineReadsBack) {
  const std::string line(DateFieldLine());
  ASSERT_TRUE(std::regex_match(
      line,
      std::regex("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n")))
      << line;
  // Drops "Date: " in front and "\r\n" behind, which are six and two characters.
  EXPECT_TRUE(ParseHttpDate(line.substr(6, line.size() - 8)).has_value());
}

}  // namespace
}  // namespace korvane
