/*
 * Turns values into JSON text and reads JSON into a DOM without losing digits. TJsonWriter appends
 * to one string, and a stack of flags, one per open object or array, decides where commas and
 * indented newlines go. A value is emitted from a DOM (Value), from raw text re-tokenised
 * (RawJson), or one event at a time by the mapper. TryParseJson builds the DOM through its own
 * parser handler: a number with more than 15 significant digits is stored as a string whose first
 * byte is kExactNumberMark. ExactNumberText, the writer and the money and integer readers at the
 * end of the file take those digits instead of a double.
 */
#include "foundation/core/json_writer.h"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "foundation/core/json_depth.h"
#include "foundation/core/json_mapper.h"
#include "foundation/core/utils.h"

namespace korvane {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0)
    len = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    len = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    len = 4, cp = c & 0x07;
  else
    return 0;
  // A lead byte whose continuation bytes would run past the end, such as a final two-byte lead, is
  // invalid.
  if (i + len > s.size()) return 0;
  // Each continuation byte must have the form 10xxxxxx and adds six bits to the code point.
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// Replaces each invalid byte separately and then retries from the next byte, so valid text after a
// bad byte is kept.
std::string SanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = Utf8SequenceLength(text, i);
    if (len == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Writes text as a quoted JSON string: bytes of 0x80 and above are checked as UTF-8 and replaced
// when invalid, and ASCII gets JSON escapes.
void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t len = Utf8SequenceLength(text, i);
      if (len == 0) {
        out.append(kReplacement);
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Writes the shortest text that reads back as the same double, always in fixed notation.
std::string FormatJsonDouble(double v) {
  if (!std::isfinite(v)) return "null";  // JSON has no NaN or infinity
  // Zero, including negative zero, is written as "0".
  if (v == 0) return "0";
  // The fixed text of the largest finite double has 309 digits, so it fits in 400 bytes.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Writes ten-thousandths as a decimal number with trailing fraction zeros dropped: -25000 gives
// magnitude 25000, units 2 and fraction 5000, written as "-2.5".
std::string FormatMoney(std::int64_t v) {
  const bool negative = v < 0;
  // The magnitude is computed unsigned so that the most negative int64 does not overflow.
  const std::uint64_t mag =
      negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::string out = negative ? "-" : "";
  out += std::to_string(mag / 10000);
  std::uint64_t frac = mag % 10000;
  if (frac != 0) {
    char digits[5];
    // frac is below 10000, so it takes four digits plus the terminator, which fit in 5 bytes.
    std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(frac));
    std::string_view d(digits, 4);
    while (!d.empty() && d.back() == '0') d.remove_suffix(1);
    out.push_back('.');
    out.append(d);
  }
  return out;
}

// Indents two spaces for each container still open.
void TJsonWriter::NewLine() {
  out_.push_back('\n');
  out_.append(has_items_.size() * 2, ' ');
}

// Must run before every value and key: it writes the comma before all but the first item of a
// container. After a key it writes nothing, because the value belongs to that key.
void TJsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
    if (indent_) NewLine();
  }
}

void TJsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  has_items_.push_back(false);
}

void TJsonWriter::EndObject() {
  // The level is popped before NewLine, so the closing bracket is indented at the outer level. An
  // empty container closes on the same line.
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (indent_ && had) NewLine();
  out_.push_back('}');
}

void TJsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_items_.push_back(false);
}

void TJsonWriter::EndArray() {
  // Shares EndObject's logic, then overwrites the '}' it just wrote.
  EndObject();
  out_.back() = ']';
}

void TJsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
}

void TJsonWriter::String(std::string_view text) {
  BeforeValue();
  AppendJsonString(out_, text);
}

void TJsonWriter::Int(std::int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void TJsonWriter::UInt(std::uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void TJsonWriter::Double(double v) {
  BeforeValue();
  out_ += FormatJsonDouble(v);
}

void TJsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void TJsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

// Appends the number text unchecked; used for money and for exact-number DOM strings.
void TJsonWriter::RawNumber(std::string_view number) {
  BeforeValue();
  out_.append(number);
}

void TJsonWriter::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      Null();
      break;
    case boost::json::kind::bool_:
      Bool(v.get_bool());
      break;
    case boost::json::kind::int64:
      Int(v.get_int64());
      break;
    case boost::json::kind::uint64:
      UInt(v.get_uint64());
      break;
    case boost::json::kind::double_:
      Double(v.get_double());
      break;
    case boost::json::kind::string: {
      // A marked string is written back as the number it came from, not as a quoted string.
      if (const auto number = ExactNumberText(v)) {
        RawNumber(*number);
        break;
      }
      const auto& s = v.get_string();
      String(std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Value(e);
      EndArray();
      break;
    case boost::json::kind::object:
      BeginObject();
      for (const auto& kv : v.get_object()) {
        Key(std::string_view(kv.key().data(), kv.key().size()));
        Value(kv.value());
      }
      EndObject();
      break;
  }
}

// Brackets and key-value structure are re-emitted through this writer, so indentation and commas
// come from this writer, not from the source text.
void TJsonWriter::RawJson(std::string_view json) {
  // A small tokenizer: structure is re-emitted through this writer, strings and numbers are
  // copied as they stand (strings are already escaped, numbers keep their digits).
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < json.size() &&
           (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r'))
      ++i;
  };
  auto scan_string = [&]() -> std::string_view {
    const std::size_t start = i++;
    while (i < json.size() && json[i] != '"') i += json[i] == '\\' ? 2 : 1;
    // Steps past the closing quote; a backslash skips the escaped character, so \" does not end
    // the string.
    ++i;
    return json.substr(start, i - start);
  };
  while (true) {
    skip_ws();
    if (i >= json.size()) break;
    const char c = json[i];
    if (c == '{') {
      BeginObject();
      ++i;
    } else if (c == '}') {
      EndObject();
      ++i;
    } else if (c == '[') {
      BeginArray();
      ++i;
    } else if (c == ']') {
      EndArray();
      ++i;
    } else if (c == ',') {
      // Commas in the source are dropped, since BeforeValue writes them again.
      ++i;
    } else if (c == '"') {
      const std::string_view tok = scan_string();
      skip_ws();
      // A string followed by ':' is a key; it is written with this writer's separator and marks
      // the next value as the key's.
      if (i < json.size() && json[i] == ':') {
        ++i;
        BeforeValue();
        out_.append(tok);
        out_ += indent_ ? ": " : ":";
        after_key_ = true;
      } else {
        BeforeValue();
        out_.append(tok);
      }
    } else {
      // Numbers, true, false and null are copied up to the next delimiter or whitespace.
      const std::size_t start = i;
      while (i < json.size() && json[i] != ',' && json[i] != '}' && json[i] != ']' &&
             json[i] != ' ' && json[i] != '\n' && json[i] != '\r' && json[i] != '\t')
        ++i;
      BeforeValue();
      out_.append(json.substr(start, i - start));
    }
  }
}

std::string WriteJson(const boost::json::value& v, bool indent) {
  TJsonWriter w(indent);
  w.Value(v);
  return w.Take();
}

std::string ReformatJson(std::string_view json, bool indent) {
  TJsonWriter w(indent);
  w.RawJson(json);
  return w.Take();
}

namespace {

// Marks a DOM string that carries a number's text; only ExactNumberText reads it.
constexpr char kExactNumberMark = '\xFF';

// Digits of the mantissa without leading zeros: more than 15 and a double may not give them back.
std::size_t SignificantDigits(std::string_view number) {
  // Leading zeros, including those after the point, are not counted: "0.0001" counts 1 and
  // "1500.50" counts 6.
  std::size_t n = 0;
  bool leading = true;
  for (char c : number) {
    if (c == 'e' || c == 'E') break;
    if (c < '0' || c > '9') continue;
    if (leading && c == '0') continue;
    leading = false;
    ++n;
  }
  return n;
}

// Boost.JSON's own DOM building, except for numbers a double would change.
class TExactNumberHandler {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  // value_stack has to be reset before anything is pushed.
  TExactNumberHandler() { st.reset(); }
  boost::json::value_stack st;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  // Boost.JSON reports the element count when a container ends, and the stack folds that many
  // entries into one object or array.
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_string(s);
    return true;
  }
  // A number split across input pieces is gathered here until the final event.
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // Integers that fit int64 or uint64 are exact already, so the gathered text is discarded.
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
    number_.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
    number_.clear();
    st.push_uint64(u);
    return true;
  }
  // s is the last piece; with number_ it forms the whole text.
  bool on_double(double d, boost::json::string_view s, boost::system::error_code&) {
    number_.append(s.data(), s.size());
    // "0.30000000000000004" has 17 significant digits, so it is stored as the mark followed by its
    // text.
    if (SignificantDigits(number_) > 15) {
      number_.insert(number_.begin(), kExactNumberMark);
      st.push_string(number_);
    } else {
      st.push_double(d);
    }
    number_.clear();
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  std::string number_;
};

}  // namespace

std::optional<boost::json::value> TryParseJson(std::string_view text) {
  boost::json::parse_options options;
  // Nesting deeper than the shared bound is a parse error, so nothing deeper is read.
  options.max_depth = kMaxJsonDepth;
  boost::json::basic_parser<TExactNumberHandler> p{options};
  boost::system::error_code ec;
  // With false passed, the buffer is the whole document, so an unfinished value is an error, not a
  // wait for more input.
  const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  // Trailing text after the value, or an incomplete value, also means no result.
  if (ec || used != text.size() || !p.done()) return std::nullopt;
  try {
    // Any exception while releasing the built value also yields nullopt.
    return p.handler().st.release();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string_view> ExactNumberText(const boost::json::value& v) noexcept {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_string();
  // The returned view points into v's string and is valid only while v lives.
  if (s.empty() || s[0] != kExactNumberMark) return std::nullopt;
  return std::string_view(s.data() + 1, s.size() - 1);
}

namespace json_detail {

bool KeyEqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  return EqualsIgnoreCase(a, b);
}

// When several keys differ only in case, an exact match wins; otherwise the first in object order
// wins.
const boost::json::value* FindKeyIgnoreCase(const boost::json::object& obj, std::string_view key) {
  // Exact match first (the usual case), then any letter case.
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  for (const auto& kv : obj)
    if (KeyEqualsIgnoreCase(std::string_view(kv.key().data(), kv.key().size()), key))
      return &kv.value();
  return nullptr;
}

// The key is added to the message only when given: top-level reads pass an empty key.
void Fail(std::string_view what, std::string_view key) {
  std::string msg(what);
  if (!key.empty()) msg += " at key \"" + std::string(key) + "\"";
  throw TJsonMapError(msg);
}

namespace {

// A JSON number's text as its sign, every mantissa digit and the place of the decimal point
// among them (after the exponent is applied); nullopt when the text is no number.
struct TDecimalText {
  bool negative = false;
  std::string digits;
  long point = 0;  // digits before the decimal point; may be negative or beyond the digits

  // Positions outside the digits read as 0, so callers may walk before or past them.
  int DigitAt(long pos) const {
    return pos >= 0 && pos < static_cast<long>(digits.size()) ? digits[pos] - '0' : 0;
  }
};

// Example: "1.5e3" gives digits "15" and point 1+3=4, meaning 1500.
std::optional<TDecimalText> ParseDecimalText(std::string_view text) {
  TDecimalText d;
  std::size_t i = 0;
  // A leading '+' is accepted as well as '-'.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) d.negative = text[i++] == '-';
  long point = -1;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      // A second point makes the text no number.
      if (point >= 0) return std::nullopt;
      point = static_cast<long>(d.digits.size());
    } else if (text[i] >= '0' && text[i] <= '9') {
      d.digits += text[i];
    } else {
      return std::nullopt;
    }
  }
  if (d.digits.empty()) return std::nullopt;
  d.point = point < 0 ? static_cast<long>(d.digits.size()) : point;
  if (i < text.size()) {
    // An 'e' with nothing after it is refused.
    if (i + 1 >= text.size()) return std::nullopt;
    long exponent = 0;
    // from_chars does not take a '+' sign, so it is skipped here.
    const auto [p, ec] = std::from_chars(text.data() + i + 1 + (text[i + 1] == '+' ? 1 : 0),
                                         text.data() + text.size(), exponent);
    // Exponents beyond ±400 are refused, so point stays in a small range.
    if (ec != std::errc() || p != text.data() + text.size() || exponent > 400 || exponent < -400)
      return std::nullopt;
    d.point += exponent;
  }
  return d;
}

}  // namespace

// Ten-thousandths from a JSON number's text, digit by digit: a fifth decimal and beyond round
// half away from zero; a value outside the range fails.
std::int64_t MoneyFromText(std::string_view text, std::string_view key) {
  const auto d = ParseDecimalText(text);
  if (!d) Fail("money is not a number", key);
  // Units then four decimals, from the digits around the point.
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t value = 0;
  // Walks from the first integer digit (or from point when it is negative) through four decimals.
  // For "1500.5" the digits are 15005 with point 4, giving 1,5,0,0,5,0,0,0 = 15005000.
  for (long pos = std::min<long>(0, d->point); pos < d->point + 4; ++pos) {
    const int digit = d->DigitAt(pos);
    // Ensures value*10+digit stays within INT64_MAX before it is computed.
    if (value > (kLimit - digit) / 10) Fail("money out of range", key);
    value = value * 10 + static_cast<std::uint64_t>(digit);
  }
  // Only the fifth decimal decides rounding, so halves go away from zero whatever the sign.
  if (d->DigitAt(d->point + 4) >= 5) {
    if (value == kLimit) Fail("money out of range", key);
    ++value;
  }
  // value never exceeds INT64_MAX, so it negates without overflow; "-0" gives 0.
  return d->negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
}

std::pair<bool, std::uint64_t> IntegerFromText(std::string_view text, std::string_view key) {
  const auto d = ParseDecimalText(text);
  if (!d) Fail("not a number", key);
  // Every digit after the point must be 0: "5.000" passes and "5.5" fails.
  for (long pos = std::max<long>(0, d->point); pos < static_cast<long>(d->digits.size()); ++pos)
    if (d->digits[pos] != '0') Fail("not an integer in range", key);
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Positions past the digits count as 0: "1e3" gives digits "1" with point 4, so 1000.
  for (long pos = std::min<long>(0, d->point); pos < d->point; ++pos) {
    const auto digit = static_cast<std::uint64_t>(d->DigitAt(pos));
    if (value > (kMax - digit) / 10) Fail("not an integer in range", key);
    value = value * 10 + digit;
  }
  // Zero is reported as not negative, so "-0" reads as 0 for unsigned types too.
  return {d->negative && value != 0, value};
}

std::int64_t ReadMoney(const boost::json::value& v, std::string_view key) {
  // 922337203685477; within it x*10000 cannot overflow int64.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 10000;
  if (v.is_int64()) {
    const std::int64_t x = v.get_int64();
    if (x > kMax || x < -kMax) Fail("money out of range", key);
    return x * 10000;
  }
  // The parser uses uint64 only for values past int64's range, far beyond kMax.
  if (v.is_uint64()) Fail("money out of range", key);
  // The number's own digits, never a product of doubles: a double's shortest text is the text
  // it was read from whenever that had at most 15 significant digits; longer ones come exact.
  if (v.is_double()) {
    if (!std::isfinite(v.get_double())) Fail("money out of range", key);
    // For at most 15 significant digits the shortest text equals the text that was read, so no
    // product of doubles adds error.
    return MoneyFromText(FormatJsonDouble(v.get_double()), key);
  }
  if (const auto text = ExactNumberText(v)) return MoneyFromText(*text, key);
  Fail("money is not a number", key);
}

}  // namespace json_detail

}  // namespace korvane
