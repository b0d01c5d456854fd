// Single keys of request data and of stored objects, for the endpoints that read one key
// instead of a whole record. Keys match without regard to ASCII letter case, as everywhere in
// the JSON forms.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json_mapper.h"

namespace korvane {

// The request data parsed; an object is expected but any JSON value is kept.
boost::json::value ParseRequestData(std::string_view data);

// The key's value written as text: a string as it stands, a number in its decimal digits, a
// Boolean as "true"/"false". Absent for a missing key, null, an object or an array.
std::optional<std::string> KeyText(const boost::json::value& data, std::string_view key);

// KeyText and KeyInteger of one top-level key of request data, read as a stream: nothing of the
// rest is kept. The last of a repeated key counts; a key in another letter case counts only when
// the key itself is missing.
std::optional<std::string> RequestKeyText(std::string_view data, std::string_view key);
std::optional<std::int64_t> RequestKeyInteger(std::string_view data, std::string_view key);

// Text read as a whole as a signed 64-bit integer: optional leading blanks and sign, then
// decimal digits, or hexadecimal ones after "$" or "0x". Absent when it does not read.
std::optional<std::int64_t> TextToInt64(std::string_view text);

// The key converted to text and read as an integer; absent when missing or unreadable.
std::optional<std::int64_t> KeyInteger(const boost::json::value& data, std::string_view key);

// A stored object's key as a signed number; 0 when absent or not an integer.
std::int64_t ObjectInt(const boost::json::object& object, std::string_view key);

// The stored objects that read as T, in order; those that do not are passed over.
template <class T>
std::vector<T> ReadStored(const boost::json::array& stored) {
  std::vector<T> out;
  out.reserve(stored.size());
  for (const auto& value : stored) {
    try {
      FromJsonValue(value, out.emplace_back());
    } catch (const std::exception&) {
      out.pop_back();
    }
  }
  return out;
}

// An OFD register number is unsigned 32-bit; 0 names no register.
constexpr bool IsValidOfdId(std::int64_t value) noexcept {
  return value >= 1 && value <= 0xFFFFFFFFLL;
}

}  // namespace korvane
