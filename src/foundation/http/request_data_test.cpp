/*
 * Tests the request-data functions against tables of inputs and expected outputs: queries go
 * through DecodeParams and then ParamsToJson, DecodeParams is also checked alone, and ClassifyJson
 * and RequestShape are each checked on their own table. Each loop tags its checks with the input
 * (SCOPED_TRACE or streamed text), so a failure names its case. The RequestShape inputs are built
 * by small lambdas sized from kMaxJsonDepth and kMaxRequestEntries, each placed exactly at a bound
 * and one past it.
 */
#include "foundation/http/request_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

// Decoding and conversion run together, so each expected string shows how a value's text picks its
// JSON type: "1.5" becomes true, "0012" stays text, and the later "a=2" replaces "a=1".
TEST(RequestDataTest, GetQueryBecomesJson) {
  struct TCase {
    std::string query;
    std::string json;
  };
  const TCase cases[] = {
      {"a=5&b=true&c=abc", R"({"a":5,"b":true,"c":"abc"})"},
      {"n=1.5&z=0.0&m=0&e=1e3", R"({"n":true,"z":false,"m":0,"e":true})"},
      {"flag&=5&a=", R"({"a":""})"},  // no "=" or no name: skipped
      {"ofd_id=4294967296&tin=123456789012", R"({"ofd_id":4294967296,"tin":123456789012})"},
      {"lo=-2147483649&hi=2147483647&p=%2B7", R"({"lo":-2147483649,"hi":2147483647,"p":7})"},
      {"big=99999999999999999999", R"({"big":"99999999999999999999"})"},
      {"pin=0012&Access_Pin=007", R"({"pin":"0012","Access_Pin":"007"})"},
      {"a=1&b=3&a=2", R"({"a":2,"b":3})"},
      {"b=FALSE&t=True", R"({"b":false,"t":true})"},
      {"d=2024-05-01&dt=2024-05-01T10:20:30",
       R"({"d":"2024-05-01T00:00:00.000","dt":"2024-05-01T10:20:30.000"})"},
      {"s=hello%20w+x%zz&k%5B%5D=%D0%B0", R"({"s":"hello w x%zz","k[]":"а"})"},
      {"", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<TRestParam> params;
    DecodeParams(c.query, params);
    EXPECT_EQ(ParamsToJson(params), c.json);
  }
}

// Empty pieces between "&" yield no parameter, while "a" and "=2" come back with an empty name; a
// lone "%" or "%4" is kept as written.
TEST(RequestDataTest, DecodeParamsKeepsWhatIsNotAnEscape) {
  struct TCase {
    std::string text;
    std::vector<std::pair<std::string, std::string>> params;
  };
  const TCase cases[] = {
      {"a=1&b=x+y", {{"a", "1"}, {"b", "x y"}}},
      {"a&&=2&", {{"", "a"}, {"", "2"}}},
      {"p=100%&q=%4&r=%41%4a", {{"p", "100%"}, {"q", "%4"}, {"r", "AJ"}}},
      {"k=[x] y\"#", {{"k", "[x] y\"#"}}},
      {"u=%D0%B0\xd0\xb1", {{"u", "\xd0\xb0\xd0\xb1"}}},
      {"e==x", {{"e", "=x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<TRestParam> got;
    DecodeParams(c.text, got);
    ASSERT_EQ(got.size(), c.params.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.params[i].first);
      EXPECT_EQ(got[i].value, c.params[i].second);
    }
  }
}

TEST(RequestDataTest, ClassifyJsonTopLevel) {
  const std::pair<const char*, TJsonTop> cases[] = {
      {R"({"a":[1,2]})", TJsonTop::object},
      {" [ {} ] ", TJsonTop::array},
      {"\"text\"", TJsonTop::other},
      {"-1.5e3", TJsonTop::other},
      {"null", TJsonTop::other},
      {"", TJsonTop::invalid},
      {"{\"a\":1", TJsonTop::invalid},
      {"{} {}", TJsonTop::invalid},
      {"plain", TJsonTop::invalid},
      {"[1,]", TJsonTop::invalid},
  };
  for (const auto& [text, top] : cases) EXPECT_EQ(ClassifyJson(text), top) << text;
}

TEST(RequestDataTest, RequestShapeBoundsWhatATreeOfItHolds) {
  // Depth counts the object as 1, so nested(3) is {"a":[[]]}.
  const auto nested = [](std::size_t depth) {  // an object at depth 1, arrays below it
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  const auto list = [](std::size_t n, const std::string& each) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + each;
    return s + "]";
  };
  const auto object = [](std::size_t n) {
    std::string s = "{";
    for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return s + "}";
  };
  // The values' bound exactly, and one more: lists of 9,999 and their own list.
  const std::string inner = list(kMaxRequestEntries - 1, "0");
  // Nineteen lists of 9,999 zeros plus one of 9,998, all inside one array, give 1 + 19×10,000 +
  // 9,999 = 200,000 values, exactly kMaxRequestValues; `beyond` holds twenty full lists, 200,001.
  const std::string at_bound = "[" + list(19, inner).substr(1, 19 * (inner.size() + 1) - 1) + "," +
                               list(kMaxRequestEntries - 2, "0") + "]";
  const std::string beyond = list(20, inner);
  const std::pair<std::string, TRequestShape> cases[] = {
      {nested(kMaxJsonDepth), TRequestShape::within},
      {nested(kMaxJsonDepth + 1), TRequestShape::too_deep},
      {list(kMaxRequestEntries, "{}"), TRequestShape::within},
      {list(kMaxRequestEntries + 1, "{}"), TRequestShape::too_large},
      {object(kMaxRequestEntries), TRequestShape::within},
      {object(kMaxRequestEntries + 1), TRequestShape::too_large},
      {at_bound, TRequestShape::within},
      {beyond, TRequestShape::too_large},
      {"not json", TRequestShape::within},  // refused as such where it is read
  };
  // Inputs run to hundreds of kilobytes, so a failure shows only the first 60 bytes and the size.
  for (const auto& [text, shape] : cases)
    EXPECT_EQ(RequestShape(text), shape) << text.substr(0, 60) << "... " << text.size() << " bytes";
}

}  // namespace
}  // namespace korvane
