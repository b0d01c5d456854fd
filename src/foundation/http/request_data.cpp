/*
 * Turns request text into the values the REST layer works with. Query strings are first made valid
 * by ValidQuery, then split by Boost.URL into name and value pairs, and ParamsToJson builds one
 * JSON object from them, typing each value through ParamValue. ClassifyJson and RequestShape drive
 * a Boost.JSON SAX parser whose handlers keep no values: one records the kind of the top-level
 * value, the other counts values and leaves width and depth to the parser's limits.
 */
#include "foundation/http/request_data.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <boost/url/params_view.hpp>
#include <charconv>
#include <cstdint>

#include "foundation/core/datetime.h"
#include "foundation/core/json_sax.h"
#include "foundation/core/json_writer.h"
#include "foundation/core/utils.h"

namespace korvane {

namespace {

bool IsHex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters a query may hold as they stand (RFC 3986: pchar, "/" and "?").
bool IsQueryChar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

// The text as a valid query: a "%" that starts no escape, and any byte a query may not hold,
// are escaped, so that decoding gives them back as they came.
std::string ValidQuery(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // A % is kept only when two hex digits follow. "50%" becomes "50%25" and "a b" becomes
    // "a%20b", so a stray percent or raw space decodes back to itself.
    if (c == '%' ? i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2]) : IsQueryChar(c)) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

}  // namespace

void DecodeParams(std::string_view text, std::vector<TRestParam>& out) {
  if (text.empty()) return;
  const std::string query = ValidQuery(text);
  boost::urls::encoding_opts opt;
  // A literal + then decodes as a space, while an escaped %2B stays a plus.
  opt.space_as_plus = true;
  for (const auto& p : boost::urls::params_view(query, opt)) {
    if (p.key.empty() && !p.has_value) continue;  // "a&&b": nothing between the two
    // A segment without = keeps its text as the value under an empty name, which ParamsToJson
    // drops. Pairs are appended to out, which is not cleared.
    if (p.has_value)
      out.push_back({p.key, p.value});
    else
      out.push_back({std::string(), p.key});
  }
}

namespace {

struct TValidateHandler : TJsonSaxIgnore {
  TJsonTop top = TJsonTop::invalid;
  bool First(TJsonTop t) {
    // Only the first event names the top level; every handler returns true so that the parser
    // still checks the rest of the text.
    if (top == TJsonTop::invalid) top = t;
    return true;
  }
  bool on_object_begin(ec_t&) { return First(TJsonTop::object); }
  bool on_array_begin(ec_t&) { return First(TJsonTop::array); }
  bool on_string_part(sv, std::size_t, ec_t&) { return First(TJsonTop::other); }
  bool on_string(sv, std::size_t, ec_t&) { return First(TJsonTop::other); }
  bool on_number_part(sv, ec_t&) { return First(TJsonTop::other); }
  bool on_int64(std::int64_t, sv, ec_t&) { return First(TJsonTop::other); }
  bool on_uint64(std::uint64_t, sv, ec_t&) { return First(TJsonTop::other); }
  bool on_double(double, sv, ec_t&) { return First(TJsonTop::other); }
  bool on_bool(bool, ec_t&) { return First(TJsonTop::other); }
  bool on_null(ec_t&) { return First(TJsonTop::other); }
};

bool IsDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// A decimal number with optional sign, fraction and exponent; *nonzero tells whether any digit
// of the mantissa is not 0 (the number then reads as true).
bool IsDecimalNumber(std::string_view s, bool* nonzero) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = false, nz = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) digits = true, nz |= s[i] != '0';
  if (i < s.size() && s[i] == '.')
    for (++i; i < s.size() && IsDigit(s[i]); ++i) digits = true, nz |= s[i] != '0';
  if (!digits) return false;
  // The exponent needs at least one digit and leaves nonzero alone, so "0e5" is a number that
  // reads as false.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  *nonzero = nz;
  return i == s.size();
}

boost::json::value ParamValue(std::string_view name, const std::string& text) {
  // A PIN is text: read as a number it would lose its leading zeros.
  if (EqualsIgnoreCase(name, "pin") || EqualsIgnoreCase(name, "access_pin"))
    return boost::json::string(text);
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  // Only an optional sign and plain digits make an integer. "+7" is read from "7" because
  // from_chars takes no plus, "-7" is read from the whole text, and "007" becomes 7.
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), IsDigit)) {
    const std::string_view number = negative ? std::string_view(text) : digits;
    std::int64_t v = 0;
    const auto r = std::from_chars(number.data(), number.data() + number.size(), v);
    // An integer beyond 64 bits stays text, so its digits are not lost either.
    if (r.ec != std::errc()) return boost::json::string(text);
    return v;
  }
  bool nonzero = false;
  // Any other decimal number becomes a bool, not a double: "1.5" is true and "0.00" is false.
  if (IsDecimalNumber(text, &nonzero)) return nonzero;
  if (EqualsIgnoreCase(text, "true")) return true;
  if (EqualsIgnoreCase(text, "false")) return false;
  if (auto dt = ParseIsoDateTime(text)) return boost::json::string(FormatIsoDateTime(*dt));
  return boost::json::string(text);
}

}  // namespace

TJsonTop ClassifyJson(std::string_view text) {
  boost::json::parse_options opt;
  opt.max_depth = 512;
  boost::json::basic_parser<TValidateHandler> p(opt);
  boost::system::error_code ec;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  // The whole text must be one complete JSON value, so trailing bytes or an early end give
  // invalid.
  if (ec || n != text.size() || !p.done()) return TJsonTop::invalid;
  return p.handler().top;
}

namespace {

struct TShapeLook : TJsonSaxIgnore {
  // basic_parser reads these limits from its handler and fails with object_too_large or
  // array_too_large when one container exceeds them.
  static constexpr std::size_t max_object_size = kMaxRequestEntries;
  static constexpr std::size_t max_array_size = kMaxRequestEntries;
  std::size_t values = 0;
  bool too_many = false;

  bool Value(ec_t& ec) {
    // Every value counts, containers included, so [1,2] counts three. Past kMaxRequestValues the
    // parse stops with too_many set.
    if (++values <= kMaxRequestValues) return true;
    too_many = true;
    ec = boost::json::error::object_too_large;
    return false;
  }
  bool on_object_begin(ec_t& ec) { return Value(ec); }
  bool on_array_begin(ec_t& ec) { return Value(ec); }
  bool on_string(sv, std::size_t, ec_t& ec) { return Value(ec); }
  bool on_int64(std::int64_t, sv, ec_t& ec) { return Value(ec); }
  bool on_uint64(std::uint64_t, sv, ec_t& ec) { return Value(ec); }
  bool on_double(double, sv, ec_t& ec) { return Value(ec); }
  bool on_bool(bool, ec_t& ec) { return Value(ec); }
  bool on_null(ec_t& ec) { return Value(ec); }
};

}  // namespace

TRequestShape RequestShape(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  boost::json::basic_parser<TShapeLook> p(options);
  boost::system::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  // The parser stops at its first error, so whichever limit is met first decides. Any other error,
  // malformed text included, falls through to within.
  if (ec == boost::json::error::too_deep) return TRequestShape::too_deep;
  if (p.handler().too_many || ec == boost::json::error::array_too_large ||
      ec == boost::json::error::object_too_large)
    return TRequestShape::too_large;
  return TRequestShape::within;
}

std::string ParamsToJson(const std::vector<TRestParam>& params) {
  boost::json::object obj;
  for (const auto& p : params) {
    // Pairs with no name, such as the bare segments DecodeParams stores, are left out.
    if (p.name.empty()) continue;
    obj[p.name] = ParamValue(p.name, p.value);  // a later one of the same name replaces it
  }
  return WriteJson(obj, false);
}

}  // namespace korvane
