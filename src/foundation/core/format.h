// printf-style formatting of log lines with typed arguments ("%s", "%d", "%x", "%.2f", "%%").
// A format that does not fit its arguments throws TFormatError; the logger then writes the raw
// text instead.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace korvane {

class TFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TFormatArg {
 public:
  using Value = std::variant<std::int64_t, std::uint64_t, double, bool, std::string_view>;

  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) TFormatArg(T v)
      : value_(static_cast<std::int64_t>(v)) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
      TFormatArg(T v)
      : value_(static_cast<std::uint64_t>(v)) {}
  template <class T>
  requires std::is_enum_v<T> TFormatArg(T v) : value_(static_cast<std::int64_t>(v)) {}
  TFormatArg(double v) : value_(v) {}
  TFormatArg(bool v) : value_(v) {}
  TFormatArg(const char* v) : value_(std::string_view(v ? v : "")) {}
  TFormatArg(std::string_view v) : value_(v) {}
  TFormatArg(const std::string& v) : value_(std::string_view(v)) {}

  const Value& value() const { return value_; }

 private:
  Value value_;
};

std::string Format(std::string_view format, std::span<const TFormatArg> args);
inline std::string Format(std::string_view format, std::initializer_list<TFormatArg> args) {
  return Format(format, std::span<const TFormatArg>(args.begin(), args.size()));
}

// Format with the arguments, or the format text as it stands when it does not fit them (log
// lines are never lost to a bad format). No arguments: the text unchanged.
std::string FormatOrRaw(const std::string& format, std::span<const TFormatArg> args);
inline std::string FormatOrRaw(const std::string& format, std::initializer_list<TFormatArg> args) {
  return FormatOrRaw(format, std::span<const TFormatArg>(args.begin(), args.size()));
}

// "True"/"False", as boolean values read in log lines.
inline std::string BoolToStr(bool b) {
  return b ? "True" : "False";
}

}  // namespace korvane
