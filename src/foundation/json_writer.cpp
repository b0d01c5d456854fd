/*
 * Turns text, numbers and money into JSON output and writes whole documents through TJsonWriter.
 * The writer keeps one flag per open object or array: BeforeValue reads it to put a comma between
 * items and, when indenting, a new line two spaces deeper per level. Key sets after_key_, so the
 * value that follows skips both. Values come in through typed calls, from a parsed boost::json
 * tree through Value, or from JSON text through RawJson. Bytes that are not valid UTF-8 become
 * U+FFFD. The helpers at the end parse JSON and read money as whole units of 1/10000.
 */
#include "foundation/json_writer.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "foundation/json_mapper.h"
#include "foundation/utils.h"

namespace korvane {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  // The lead byte gives the length and the first payload bits. For 0xC3 0xA9: len 2, cp 0x03, then
  // (0x03 << 6) | 0x29 = 0xE9.
  if ((c & 0xE0) == 0xC0)
    len = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    len = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    len = 4, cp = c & 0x07;
  else
    return 0;
  // A sequence cut short by the end of the text is invalid.
  if (i + len > s.size()) return 0;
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

std::string SanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = Utf8SequenceLength(text, i);
    // Only one byte is replaced and skipped, so the bytes after it are checked again: a lone 0xC3
    // followed by 'A' gives U+FFFD and then 'A'.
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

std::string FormatJsonDouble(double v) {
  if (!std::isfinite(v)) return "null";  // JSON has no NaN or infinity
  // -0.0 compares equal to 0, so it is written as "0" too.
  if (v == 0) return "0";
  char buf[400];
  // Fixed format never writes an exponent: 1e20 comes out as all its digits.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The value counts 1/10000 units. The magnitude is taken unsigned so that the lowest int64 can be
// negated without overflow. -12345 gives "-1.2345" and 15000 gives "1.5".
std::string FormatMoney(std::int64_t v) {
  const bool negative = v < 0;
  const std::uint64_t mag =
      negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::string out = negative ? "-" : "";
  out += std::to_string(mag / 10000);
  std::uint64_t frac = mag % 10000;
  if (frac != 0) {
    char digits[5];
    // The padding keeps leading zeros of the fraction: 10050 gives "0050", then "005", so "1.005".
    std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(frac));
    std::string_view d(digits, 4);
    while (!d.empty() && d.back() == '0') d.remove_suffix(1);
    out.push_back('.');
    out.append(d);
  }
  return out;
}

void TJsonWriter::NewLine() {
  out_.push_back('\n');
  out_.append(has_items_.size() * 2, ' ');
}

// After a Key the value stays on the key's line. Otherwise, inside a container, a comma goes
// before every item but the first. At top level nothing is added.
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
  const bool had = has_items_.back();
  has_items_.pop_back();
  // Only a container with items gets a closing new line, so an empty one stays "{}" or "[]".
  if (indent_ && had) NewLine();
  out_.push_back('}');
}

void TJsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_items_.push_back(false);
}

void TJsonWriter::EndArray() {
  EndObject();
  // EndObject does the same work and ends with '}', which is replaced here.
  out_.back() = ']';
}

// The key counts as the object's item, and after_key_ stops the value from counting again.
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

void TJsonWriter::RawNumber(std::string_view number) {
  BeforeValue();
  out_.append(number);
}

// Containers recurse, and object members keep the object's own order.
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

// Nothing is validated. Commas in the input are dropped and placed again by BeforeValue, which is
// how the indentation changes.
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
      ++i;
    } else if (c == '"') {
      const std::string_view tok = scan_string();
      skip_ws();
      // A string followed by a colon is a key.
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
      // Numbers and true, false and null run up to the next delimiter or blank.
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

// With indent, {"a":[1,2]} becomes {, then "a": [ two spaces in, 1, and 2 four spaces in, ] two
// spaces in and } at the margin, each on its own line.
std::string ReformatJson(std::string_view json, bool indent) {
  TJsonWriter w(indent);
  w.RawJson(json);
  return w.Take();
}

std::optional<boost::json::value> TryParseJson(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  // Any parse error gives nullopt instead of an exception.
  if (ec) return std::nullopt;
  return v;
}

namespace json_detail {

bool KeyEqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  return EqualsIgnoreCase(a, b);
}

// When no key matches exactly, the first member in object order that matches in any letter case is
// taken.
const boost::json::value* FindKeyIgnoreCase(const boost::json::object& obj, std::string_view key) {
  // Exact match first (the usual case), then any letter case.
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  for (const auto& kv : obj)
    if (KeyEqualsIgnoreCase(std::string_view(kv.key().data(), kv.key().size()), key))
      return &kv.value();
  return nullptr;
}

void Fail(std::string_view what, std::string_view key) {
  std::string msg(what);
  // For example: money out of range at key "total".
  if (!key.empty()) msg += " at key \"" + std::string(key) + "\"";
  throw TJsonMapError(msg);
}

std::int64_t ReadMoney(const boost::json::value& v, std::string_view key) {
  // Integers at most this large can be multiplied by 10000 without overflowing int64.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 10000;
  if (v.is_int64()) {
    const std::int64_t x = v.get_int64();
    if (x > kMax || x < -kMax) Fail("money out of range", key);
    return x * 10000;
  }
  // A uint64 value is refused whatever its size.
  if (v.is_uint64()) Fail("money out of range", key);
  if (v.is_double()) {
    // A double is scaled and then rounded: 1.23456 gives 12345.6 and so 12346.
    const double scaled = std::round(v.get_double() * 10000.0);
    // The bound stays just under the int64 maximum, and the negated test also refuses NaN, because
    // every comparison with NaN is false.
    if (!(std::fabs(scaled) < 9.2e18)) Fail("money out of range", key);
    return static_cast<std::int64_t>(scaled);
  }
  Fail("money is not a number", key);
}

}  // namespace json_detail

}  // namespace korvane
