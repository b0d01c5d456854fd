/*
 * Tests the JSON mapping end to end on two described records. They cover keys in field order with
 * exact numbers, money kept digit for digit through text and the DOM, keys of any letter case with
 * absent or null keys zeroed, and date-time forms. They also cover refusal of mismatched types,
 * integer bounds for numbers written with a point, and the writer's reformatting and replacement
 * of bad UTF-8.
 */
#include "foundation/core/json_mapper.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// An 8-bit enumeration with three enumerators: ordinals 0 to 2 read back, while 3 and -1 fail the
// enumerator check.
enum TColour : std::uint8_t { cRed, cGreen, cBlue };
BOOST_DESCRIBE_ENUM(TColour, cRed, cGreen, cBlue)

struct TInner {
  std::int32_t code = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(TInner, (), (code, name))

struct TSample {
  std::int64_t id = 0;
  std::string title;
  bool active = false;
  TColour colour = cRed;
  TMoney sum;
  double ratio = 0;
  TDateTime at;
  std::vector<std::int64_t> ids;
  TInner inner;
  std::vector<TInner> list;
  std::shared_ptr<TInner> maybe;
  std::uint8_t small = 0;
  std::string operator_;  // written as "operator"
  boost::json::value free;
};
// Every field kind the mapper handles appears once here, so one ToJson call shows the form of
// each.
BOOST_DESCRIBE_STRUCT(TSample, (),
                      (id, title, active, colour, sum, ratio, at, ids, inner, list, maybe, small,
                       operator_, free))

TEST(JsonMapper, WritesKeysInFieldOrderWithExactNumbers) {
  TSample s;
  // 1099511627776 is expected as an integer, not in exponent form.
  s.id = 1LL << 40;
  // Non-ASCII UTF-8 passes through unescaped; only the quotes gain a backslash.
  s.title = "Чек \"1\"";
  s.active = true;
  s.colour = cBlue;
  s.sum.value = 15005000;  // 1500.5
  // 0.1 is written as "0.1", the shortest fixed text of the double.
  s.ratio = 0.1;
  s.at = EncodeDateTime({2024, 5, 1, 10, 20, 30, 123});
  s.ids = {1, 2};
  s.inner = {7, "x"};
  s.operator_ = "op";
  // A null shared_ptr and a default DOM value both write null, an empty vector writes [], and
  // operator_ writes "operator".
  EXPECT_EQ(
      ToJson(s),
      R"({"id":1099511627776,"title":"Чек \"1\"","active":true,"colour":2,"sum":1500.5,)"
      R"("ratio":0.1,"at":"2024-05-01T10:20:30.123","ids":[1,2],"inner":{"code":7,"name":"x"},)"
      R"("list":[],"maybe":null,"small":0,"operator":"op","free":null})");
  // Indented output puts two spaces per level and ": " after a key.
  const std::string indented = ToJson(TInner{1, "a"}, true);
  EXPECT_EQ(indented, "{\n  \"code\": 1,\n  \"name\": \"a\"\n}");
}

TEST(JsonMapper, MoneyIsExact) {
  struct Case {
    std::int64_t value;
    const char* text;
  } cases[] = {{15005000, "1500.5"},
               {1, "0.0001"},
               {1450, "0.145"},
               {0, "0"},
               {-25000, "-2.5"},
               {10000, "1"},
               {9000000000001235, "900000000000.1235"},
               {-9007199254740993, "-900719925474.0993"},
               {INT64_MAX, "922337203685477.5807"}};
  // Each case is checked three ways: FormatMoney's text, reading that text into ten-thousandths,
  // and parsing plus WriteJson giving the same text back.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatMoney(c.value), c.text);
    // Read from its own digits, and written back with them through the DOM.
    const std::string json = std::string("{\"sum\":") + c.text + "}";
    EXPECT_EQ(FromJson<TSample>(json).sum.value, c.value) << c.text;
    // Up to 15 significant digits, the DOM holds a double whose shortest text is the original;
    // longer values keep their digits as marked text.
    EXPECT_EQ(WriteJson(*TryParseJson(json)), json);
  }
  // What does not fit is refused, never changed.
  EXPECT_THROW(FromJson<TSample>(R"({"sum":922337203685477.5808})"), TJsonMapError);
  // 1e300 becomes a 301-digit fixed text, which overflows the ten-thousandths.
  EXPECT_THROW(FromJson<TSample>(R"({"sum":1e300})"), TJsonMapError);
  // Beyond four decimals, halves round away from zero as before; exponents are read.
  EXPECT_EQ(FromJson<TSample>(R"({"sum":0.30000000000000004})").sum.value, 3000);
  // Digits 100005 with the point after 1 give 10000; a fifth decimal of 5 rounds up to 10001, and
  // the sign is applied last.
  EXPECT_EQ(FromJson<TSample>(R"({"sum":-1.00005})").sum.value, -10001);
  // The double 1500 writes "1500", which gives 15000000.
  EXPECT_EQ(FromJson<TSample>(R"({"sum":1.5e3})").sum.value, 15000000);
  // A long number is still no text.
  EXPECT_THROW(FromJson<TSample>(R"({"title":900000000000.1235})"), TJsonMapError);
  // An int64 is multiplied by 10000 directly.
  EXPECT_EQ(FromJson<TSample>(R"({"sum":12})").sum.value, 120000);
  // Trailing zeros after the point change nothing.
  EXPECT_EQ(FromJson<TSample>(R"({"sum":0.14500})").sum.value, 1450);
  // A string holding digits is not money.
  EXPECT_THROW(FromJson<TSample>(R"({"sum":"12"})"), TJsonMapError);
  EXPECT_EQ(FormatJsonDouble(1500.5), "1500.5");
  // Fixed notation even for small values: no exponent is ever written.
  EXPECT_EQ(FormatJsonDouble(1e-7), "0.0000001");
}

TEST(JsonMapper, ReadsAnyKeyCaseAndZeroesAbsentKeys) {
  // Keys arrive in varied letter case, and "unknown" is skipped.
  auto s = FromJson<TSample>(
      R"({"ID":5,"Title":"t","ACTIVE":true,"Colour":1,"inner":{"CODE":3},"Operator":"me",)"
      R"("LIST":[{"name":"a"},{"code":2}],"maybe":{"code":9},"free":{"k":[1]},"unknown":1})");
  EXPECT_EQ(s.id, 5);
  EXPECT_EQ(s.title, "t");
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.colour, cGreen);
  EXPECT_EQ(s.inner.code, 3);
  EXPECT_EQ(s.operator_, "me");
  ASSERT_EQ(s.list.size(), 2u);
  EXPECT_EQ(s.list[0].name, "a");
  EXPECT_EQ(s.list[1].code, 2);
  ASSERT_TRUE(s.maybe);
  EXPECT_EQ(s.maybe->code, 9);
  // A boost::json::value field keeps the subtree as parsed.
  EXPECT_EQ(WriteJson(s.free), R"({"k":[1]})");
  // Written back, the enumeration is the same ordinal.
  EXPECT_NE(ToJson(s).find("\"colour\":1"), std::string::npos);

  // An empty object leaves every field at its zero value.
  const auto zero = FromJson<TSample>("{}");
  EXPECT_EQ(zero.id, 0);
  EXPECT_TRUE(zero.title.empty());
  EXPECT_FALSE(zero.active);
  EXPECT_EQ(zero.sum.value, 0);
  EXPECT_TRUE(zero.at.IsZero());
  EXPECT_TRUE(zero.list.empty());
  EXPECT_FALSE(zero.maybe);
  // null resets a field to its zero value, for a string and for a nested record alike.
  EXPECT_EQ(FromJson<TSample>(R"({"title":null,"inner":null})").title, "");
}

TEST(JsonMapper, DateForms) {
  EXPECT_EQ(FormatIsoDateTime(FromJson<TSample>(R"({"at":"2024-05-01T10:20:30.123"})").at),
            "2024-05-01T10:20:30.123");
  EXPECT_EQ(FormatIsoDateTime(FromJson<TSample>(R"({"at":"2024-05-01"})").at),
            "2024-05-01T00:00:00.000");
  // A string that does not parse as a date-time yields the zero date-time, while a number fails.
  EXPECT_TRUE(FromJson<TSample>(R"({"at":"not a date"})").at.IsZero());
  EXPECT_THROW(FromJson<TSample>(R"({"at":5})"), TJsonMapError);
}

TEST(JsonMapper, MismatchedTypesFail) {
  // Each text must throw: the wrong JSON type, a fraction for an integer, a value outside the
  // enumerators or the field's range, or a top level that is not an object.
  const char* bad[] = {
      R"({"id":"5"})",
      R"({"id":1.5})",
      R"({"title":5})",
      R"({"active":1})",
      R"({"colour":3})",
      R"({"colour":-1})",
      R"({"small":256})",
      R"({"inner":[]})",
      R"({"ids":{}})",
      R"({"ids":["a"]})",
      R"({"id":9223372036854775808})",
      R"([1,2])",
      R"(not json)",
      R"("text")",
      R"({"inner":{"code":2147483648}})",
  };
  for (const char* text : bad) EXPECT_THROW(FromJson<TSample>(text), TJsonMapError) << text;
  // A point with only zeros after it still reads as an integer.
  EXPECT_EQ(FromJson<TSample>(R"({"id":5.0})").id, 5);
}

struct TBounds {
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::uint8_t u8 = 0;
};
BOOST_DESCRIBE_STRUCT(TBounds, (), (i64, u64, i32, u8))

// A double one past the type's range is cast with undefined behaviour if let through.
TEST(JsonMapper, DoublesAreCheckedAgainstExactBounds) {
  // Texts of 16 or more significant digits take the exact-text path; shorter ones take the double
  // path with its power-of-two bounds.
  const char* bad[] = {
      R"({"i64":9223372036854775808.0})",
      R"({"i64":-9223372036854777856.0})",
      R"({"u64":18446744073709551616.0})",
      R"({"u64":-1.0})",
      R"({"i32":2147483648.0})",
      R"({"i32":-2147483649.0})",
      R"({"u8":256.0})",
      R"({"i64":1e300})",
      R"({"i64":9007199254740993.5})",  // too long for a double, and no integer
  };
  for (const char* text : bad) EXPECT_THROW(FromJson<TBounds>(text), TJsonMapError) << text;
  // The lowest value of each signed type and the highest double below 2^64 are accepted.
  const auto b = FromJson<TBounds>(
      R"({"i64":-9223372036854775808.0,"u64":18446744073709549568.0,"i32":-2147483648.0,"u8":255.0})");
  EXPECT_EQ(b.i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(b.u64, 18446744073709549568ull);
  EXPECT_EQ(b.i32, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(b.u8, 255);
  // Digits a double cannot carry are read exactly (a double would give ...992).
  EXPECT_EQ(FromJson<TBounds>(R"({"i64":-9007199254740993.000})").i64, -9007199254740993);
  // The exponent moves the point left one place, so the final 0 becomes the one fraction digit.
  EXPECT_EQ(FromJson<TBounds>(R"({"u64":90071992547409930e-1})").u64, 9007199254740993u);
}

TEST(JsonWriter, ReformatKeepsDigitsAndReplacesBadUtf8) {
  const std::string src = R"({"a":1500.50,"b":[1,{"c":"x\"y"}],"d":{},"e":[]})";
  // Without indent, the text comes back unchanged, including the trailing zero of 1500.50, because
  // numbers are copied as they stand.
  EXPECT_EQ(ReformatJson(src, false), src);
  EXPECT_EQ(
      ReformatJson(src, true),
      "{\n  \"a\": 1500.50,\n  \"b\": [\n    1,\n    {\n      \"c\": \"x\\\"y\"\n    }\n  ],\n"
      "  \"d\": {},\n  \"e\": []\n}");
  // Whitespace between tokens is dropped, and commas are regenerated by the writer.
  EXPECT_EQ(ReformatJson("  [ 1 , 2 ]  ", false), "[1,2]");
  TJsonWriter w;
  // Four bytes: a byte that cannot start UTF-8, an ASCII letter, and a lead byte cut off at the
  // end.
  w.String(
      std::string("a\xFF"
                  "b\xC3",
                  4));
  // Each invalid byte becomes one replacement sequence, and the valid letter between them
  // survives.
  EXPECT_EQ(w.str(),
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");
  EXPECT_EQ(WriteJson(boost::json::parse(R"({"n":1.5005E3,"t":"\u0001"})")),
            R"({"n":1500.5,"t":"\u0001"})");
}

}  // namespace
}  // namespace korvane
