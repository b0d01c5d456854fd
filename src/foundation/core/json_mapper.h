// Mapping of records to JSON and back by field name, over Boost.Describe and Boost.JSON's DOM.
//
// Rules: keys are the field names in field order (a trailing "_" is dropped, so a field that
// must be called like a C++ keyword is declared `operator_`); on input keys match without regard
// to ASCII case, unknown keys are ignored and absent or null keys leave the zero value; enums are
// ordinals; money (TMoney) is a number in tenge kept as ten-thousandths; date-times are local ISO
// strings; a JSON type that does not fit its field, or an integer out of its range, fails. A
// fixed-length array (std::array, indexed by an enumeration) reads a shorter JSON array padded
// with zeros and a longer one cut, so stored data of another length still reads.
//
// A record takes part by BOOST_DESCRIBE_STRUCT; a type with its own form specialises
// TJsonTraits<T> with static Write(TJsonWriter&, const T&) and Read(const value&, T&).
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/core/datetime.h"
#include "foundation/core/json_writer.h"

namespace korvane {

// Money: fixed point with four decimals, held as ten-thousandths of a tenge.
struct TMoney {
  std::int64_t value = 0;
  friend constexpr auto operator<=>(const TMoney&, const TMoney&) = default;
};

class TJsonMapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class T, class = void>
struct TJsonTraits;  // specialise for types with their own JSON form

namespace json_detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_std_array : std::false_type {};
template <class T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_shared_ptr : std::false_type {};
template <class T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};

template <class T, class = void>
struct has_traits : std::false_type {};
template <class T>
struct has_traits<T, std::void_t<decltype(sizeof(TJsonTraits<T>))>> : std::true_type {};

template <class T>
constexpr bool is_described_struct =
    boost::describe::has_describe_members<T>::value && !std::is_union_v<T>;

// The JSON key of a described member: its name without a trailing "_".
constexpr std::string_view KeyName(const char* name) {
  std::string_view k(name);
  if (!k.empty() && k.back() == '_') k.remove_suffix(1);
  return k;
}

bool KeyEqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;
const boost::json::value* FindKeyIgnoreCase(const boost::json::object& obj, std::string_view key);
[[noreturn]] void Fail(std::string_view what, std::string_view key);

std::int64_t ReadMoney(const boost::json::value& v, std::string_view key);
// An integral number's sign and magnitude from the text TryParseJson kept for a number too long
// for a double; fails when a digit after the point is not 0 or the magnitude needs over 64 bits.
std::pair<bool, std::uint64_t> IntegerFromText(std::string_view text, std::string_view key);

template <class I>
I ReadInteger(const boost::json::value& v, std::string_view key) {
  if (v.is_int64()) {
    const std::int64_t x = v.get_int64();
    if constexpr (std::is_signed_v<I>) {
      if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max())
        Fail("integer out of range", key);
    } else {
      if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<I>::max())
        Fail("integer out of range", key);
    }
    return static_cast<I>(x);
  }
  if (v.is_uint64()) {
    const std::uint64_t x = v.get_uint64();
    if (x > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
      Fail("integer out of range", key);
    return static_cast<I>(x);
  }
  if (v.is_double()) {
    // 5.0 is an integer written with a point; 5.5 is not.
    // The bounds are powers of two, exact as doubles; the type's maximum is not (2^63 - 1 rounds
    // up to 2^63), so the upper bound is exclusive.
    const double d = v.get_double();
    constexpr double upper =
        static_cast<double>(std::uint64_t{1} << (std::numeric_limits<I>::digits - 1)) * 2.0;
    constexpr double lower = std::is_signed_v<I> ? -upper : 0.0;
    if (std::trunc(d) != d || !(d >= lower && d < upper)) Fail("not an integer in range", key);
    return static_cast<I>(d);
  }
  if (const auto text = ExactNumberText(v)) {
    // Too many digits for a double: read exactly from the digits.
    const auto [negative, magnitude] = IntegerFromText(*text, key);
    if (!negative) {
      if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        Fail("integer out of range", key);
      return static_cast<I>(magnitude);
    }
    if constexpr (std::is_signed_v<I>) {
      const auto min_magnitude =
          static_cast<std::uint64_t>(-(std::numeric_limits<I>::min() + 1)) + 1;
      if (magnitude <= min_magnitude) return static_cast<I>(-static_cast<I>(magnitude - 1) - 1);
    }
    Fail("integer out of range", key);
  }
  Fail("not a number", key);
}

template <class T>
void Write(TJsonWriter& w, const T& v);
template <class T>
void Read(const boost::json::value& j, T& out, std::string_view key);

template <class T>
void WriteMembers(TJsonWriter& w, const T& v) {
  using Bases = boost::describe::describe_bases<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Bases>([&](auto B) {
    using Base = typename decltype(B)::type;
    WriteMembers<Base>(w, static_cast<const Base&>(v));
  });
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto D) {
    w.Key(KeyName(D.name));
    Write(w, v.*D.pointer);
  });
}

template <class T>
void ReadMembers(const boost::json::object& obj, T& out) {
  using Bases = boost::describe::describe_bases<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Bases>([&](auto B) {
    using Base = typename decltype(B)::type;
    ReadMembers<Base>(obj, static_cast<Base&>(out));
  });
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto D) {
    constexpr std::string_view key = KeyName(D.name);
    if (const auto* j = FindKeyIgnoreCase(obj, key)) Read(*j, out.*D.pointer, key);
  });
}

template <class T>
void Write(TJsonWriter& w, const T& v) {
  if constexpr (has_traits<T>::value) {
    TJsonTraits<T>::Write(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    if constexpr (std::is_signed_v<U>)
      w.Int(static_cast<std::int64_t>(v));
    else
      w.UInt(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.UInt(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, TMoney>) {
    w.RawNumber(FormatMoney(v.value));
  } else if constexpr (std::is_same_v<T, TDateTime>) {
    w.String(FormatIsoDateTime(v));
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    w.Value(v);
  } else if constexpr (is_vector<T>::value || is_std_array<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (is_optional<T>::value || is_shared_ptr<T>::value) {
    if (v)
      Write(w, *v);
    else
      w.Null();
  } else if constexpr (is_described_struct<T>) {
    w.BeginObject();
    WriteMembers(w, v);
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: describe it or specialise TJsonTraits");
  }
}

template <class T>
void Read(const boost::json::value& j, T& out, std::string_view key) {
  if constexpr (has_traits<T>::value) {
    TJsonTraits<T>::Read(j, out);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = j;
  } else if (j.is_null()) {
    out = T{};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_bool()) Fail("not a boolean", key);
    out = j.get_bool();
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    const U u = ReadInteger<U>(j, key);
    if constexpr (boost::describe::has_describe_enumerators<T>::value) {
      bool known = false;
      boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>(
          [&](auto E) { known = known || static_cast<U>(E.value) == u; });
      if (!known) Fail("enumeration value out of range", key);
    }
    out = static_cast<T>(u);
  } else if constexpr (std::is_integral_v<T>) {
    out = ReadInteger<T>(j, key);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (const auto text = ExactNumberText(j)) {
      out = static_cast<T>(std::strtod(std::string(*text).c_str(), nullptr));
    } else {
      if (!j.is_number()) Fail("not a number", key);
      out = static_cast<T>(j.to_number<double>());
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string() || ExactNumberText(j)) Fail("not a string", key);
    out.assign(j.get_string().data(), j.get_string().size());
  } else if constexpr (std::is_same_v<T, TMoney>) {
    out.value = ReadMoney(j, key);
  } else if constexpr (std::is_same_v<T, TDateTime>) {
    if (!j.is_string()) Fail("not a date-time string", key);
    const auto& s = j.get_string();
    out = ParseIsoDateTime(std::string_view(s.data(), s.size())).value_or(TDateTime{});
  } else if constexpr (is_vector<T>::value) {
    if (!j.is_array()) Fail("not an array", key);
    out.clear();
    out.reserve(j.get_array().size());
    for (const auto& e : j.get_array()) Read(e, out.emplace_back(), key);
  } else if constexpr (is_std_array<T>::value) {
    if (!j.is_array()) Fail("not an array", key);
    out = T{};
    const auto& a = j.get_array();
    for (std::size_t i = 0; i < out.size() && i < a.size(); ++i) Read(a[i], out[i], key);
  } else if constexpr (is_optional<T>::value) {
    out.emplace();
    Read(j, *out, key);
  } else if constexpr (is_shared_ptr<T>::value) {
    auto p = std::make_shared<typename T::element_type>();
    Read(j, *p, key);
    out = std::move(p);
  } else if constexpr (is_described_struct<T>) {
    if (!j.is_object()) Fail("not an object", key);
    out = T{};
    ReadMembers(j.get_object(), out);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: describe it or specialise TJsonTraits");
  }
}

}  // namespace json_detail

template <class T>
void WriteJsonValue(TJsonWriter& w, const T& v) {
  json_detail::Write(w, v);
}

template <class T>
std::string ToJson(const T& v, bool indent = false) {
  TJsonWriter w(indent);
  json_detail::Write(w, v);
  return w.Take();
}

// Reads a record from a DOM value; a value that is not an object (for a record) fails.
template <class T>
void FromJsonValue(const boost::json::value& j, T& out) {
  json_detail::Read(j, out, {});
}

// Reads a record from JSON text; text that is not one JSON object fails.
template <class T>
T FromJson(std::string_view text) {
  auto parsed = TryParseJson(text);
  if (!parsed) throw TJsonMapError("text is not JSON");
  if constexpr (json_detail::is_described_struct<T>)
    if (!parsed->is_object()) throw TJsonMapError("JSON text is not an object");
  T out{};
  json_detail::Read(*parsed, out, {});
  return out;
}

// The record as a DOM value (numbers of money become doubles: for exact text use ToJson).
template <class T>
boost::json::value ToJsonValue(const T& v) {
  return boost::json::parse(ToJson(v));
}

}  // namespace korvane
