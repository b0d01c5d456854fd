/*
 * Reads one top-level key out of request data, matching the key in any letter case, and gives its
 * value as text or as a 64-bit integer. KeyText and KeyInteger work on a parsed value.
 * RequestKeyText and RequestKeyInteger scan raw text with a streaming parser whose handler keeps
 * only the wanted key's value. Integers always pass through text: KeyText renders the value, then
 * TextToInt64 reads that text in decimal or hexadecimal.
 */
#include "service/models/json_keys.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <charconv>

#include "foundation/core/json_depth.h"
#include "foundation/core/json_mapper.h"
#include "foundation/core/json_sax.h"
#include "foundation/core/json_writer.h"
#include "foundation/core/utils.h"

namespace korvane {

// Data that does not parse becomes null, so lookups on it find no object and give nothing.
boost::json::value ParseRequestData(std::string_view data) {
  auto parsed = TryParseJson(data);
  return parsed ? std::move(*parsed) : boost::json::value{};
}

// Gives nothing for a non-object, an absent key, or a value that is an object, array or null. A
// double is rendered in the JSON writer's form.
std::optional<std::string> KeyText(const boost::json::value& data, std::string_view key) {
  if (!data.is_object()) return std::nullopt;
  const boost::json::value* v = json_detail::FindKeyIgnoreCase(data.get_object(), key);
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case boost::json::kind::string:
      return std::string(v->get_string());
    case boost::json::kind::int64:
      return std::to_string(v->get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v->get_uint64());
    case boost::json::kind::bool_:
      return std::string(v->get_bool() ? "true" : "false");
    case boost::json::kind::double_:
      return ToJson(*v);
    default:
      return std::nullopt;
  }
}

// Accepts leading spaces or tabs, then one optional sign, then "$", "0x" or "0X" for hexadecimal.
// The digits must then run to the end: "-$ff" gives −255, while "12 " fails on its trailing space.
std::optional<std::int64_t> TextToInt64(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  const std::string_view digits = text.substr(i);
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // Trailing characters, a second sign or digits beyond 64 bits all give nothing.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    // A magnitude of 2^63 is allowed only when negative; it maps to INT64_MIN, which cannot be
    // formed by negating an int64.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Gives 0 for an absent key, a non-integer, or an unsigned value above INT64_MAX, so 0 cannot be
// told apart from a missing key.
std::int64_t ObjectInt(const boost::json::object& object, std::string_view key) {
  const boost::json::value* v = json_detail::FindKeyIgnoreCase(object, key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  return 0;
}

namespace {

// The values of the top-level key: of the key as spelt, and of the first other spelling that
// matches it in any letter case. An object or array counts as null, as KeyText gives neither.
struct TKeyLook : TJsonSaxIgnore {
  std::string_view wanted;
  // This is the nesting level: 1 inside the top-level object, where alone keys are matched.
  int depth = 0;
  std::string key;     // the top-level key being read
  std::string text;    // the string or number being read
  int slot = -1;       // where the value that comes next goes: 0 as spelt, 1 another spelling
  std::string other;   // that other spelling
  // found[0] holds the value of the key as spelt and found[1] the value of the other spelling; a
  // later repeat of the same spelling overwrites the earlier value.
  std::optional<boost::json::value> found[2];

  bool on_object_begin(ec_t&) { return Begin(); }
  bool on_array_begin(ec_t&) { return Begin(); }
  bool on_object_end(std::size_t, ec_t&) { return --depth, true; }
  bool on_array_end(std::size_t, ec_t&) { return --depth, true; }
  // At most wanted.size()+1 characters are kept. That bounds memory while keeping a longer key
  // unequal: for the wanted key "id", the key "identity" keeps "ide", which matches neither way.
  bool on_key_part(sv s, std::size_t, ec_t&) {
    // A key longer than the wanted one cannot match: no more of it is kept.
    if (depth == 1 && key.size() <= wanted.size())
      key.append(s.data(), std::min(s.size(), wanted.size() + 1 - key.size()));
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t& ec) {
    on_key_part(s, 0, ec);
    slot = -1;
    if (depth == 1 && key == wanted) {
      slot = 0;
    } else if (depth == 1 && EqualsIgnoreCase(key, wanted) && (other.empty() || other == key)) {
      other = key;
      slot = 1;
    }
    // The key is cleared on every key, at any depth, so the next key starts empty.
    key.clear();
    return true;
  }
  bool on_string_part(sv s, std::size_t, ec_t&) {
    if (slot >= 0) text.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t n, ec_t& ec) {
    on_string_part(s, n, ec);
    return Scalar(boost::json::string(text));
  }
  bool on_number_part(sv s, ec_t&) {
    if (slot >= 0) text.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, sv s, ec_t& ec) { return Number(s, ec); }
  bool on_uint64(std::uint64_t, sv s, ec_t& ec) { return Number(s, ec); }
  bool on_double(double, sv s, ec_t& ec) { return Number(s, ec); }
  bool on_bool(bool b, ec_t&) { return Scalar(b); }
  bool on_null(ec_t&) { return Scalar(nullptr); }

 private:
  // A container as the wanted key's value records null. Its own keys sit deeper than 1, so none of
  // them can select a slot.
  bool Begin() {
    if (slot >= 0) found[slot] = boost::json::value(nullptr);
    slot = -1;
    ++depth;
    return true;
  }
  // As the tree's reader takes the number, large ones kept as their text.
  bool Number(sv s, ec_t& ec) {
    // The number's text is parsed again so its value kind (int64, uint64 or double) is the one the
    // tree parser would give.
    on_number_part(s, ec);
    if (slot < 0) return true;
    auto v = TryParseJson(text);
    return Scalar(v ? std::move(*v) : boost::json::value(nullptr));
  }
  // The slot and the text are reset after each scalar, so only the value directly after the
  // matched key is kept.
  bool Scalar(boost::json::value v) {
    if (slot >= 0) found[slot] = std::move(v);
    slot = -1;
    text.clear();
    return true;
  }
};

}  // namespace

// Scans without building a tree, under the same depth limit as other JSON reading.
std::optional<std::string> RequestKeyText(std::string_view data, std::string_view key) {
  boost::json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  boost::json::basic_parser<TKeyLook> p(options);
  p.handler().wanted = key;
  boost::system::error_code ec;
  const std::size_t used = p.write_some(false, data.data(), data.size(), ec);
  // With more set to false the data must be one complete document. A parse error, unread bytes or
  // an unfinished document all give nothing.
  if (ec || used != data.size() || !p.done()) return std::nullopt;
  auto& found = p.handler().found;
  // The exactly spelt key wins over another spelling.
  const auto& value = found[0] ? found[0] : found[1];
  if (!value) return std::nullopt;
  boost::json::object one;
  // The value is wrapped in a one-key object so that KeyText converts it exactly as it does for
  // parsed data.
  one[key] = *value;
  return KeyText(one, key);
}

std::optional<std::int64_t> RequestKeyInteger(std::string_view data, std::string_view key) {
  const auto text = RequestKeyText(data, key);
  if (!text) return std::nullopt;
  return TextToInt64(*text);
}

std::optional<std::int64_t> KeyInteger(const boost::json::value& data, std::string_view key) {
  const auto text = KeyText(data, key);
  if (!text) return std::nullopt;
  return TextToInt64(*text);
}

}  // namespace korvane
