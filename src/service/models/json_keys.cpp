#include "service/models/json_keys.h"

#include <boost/json/object.hpp>
#include <charconv>

#include "foundation/core/json_mapper.h"
#include "foundation/core/json_writer.h"

namespace korvane {

boost::json::value ParseRequestData(std::string_view data) {
  auto parsed = TryParseJson(data);
  return parsed ? std::move(*parsed) : boost::json::value{};
}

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
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::int64_t ObjectInt(const boost::json::object& object, std::string_view key) {
  const boost::json::value* v = json_detail::FindKeyIgnoreCase(object, key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  return 0;
}

std::optional<std::int64_t> KeyInteger(const boost::json::value& data, std::string_view key) {
  const auto text = KeyText(data, key);
  if (!text) return std::nullopt;
  return TextToInt64(*text);
}

}  // namespace korvane
