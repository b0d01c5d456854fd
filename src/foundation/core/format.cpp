#include "foundation/core/format.h"

#include <fmt/args.h>
#include <fmt/printf.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace korvane {

namespace {

using TPrintfArgs = fmt::dynamic_format_arg_store<fmt::printf_context>;

std::string ToText(const TFormatArg::Value& v) {
  struct {
    std::string operator()(std::int64_t x) const { return std::to_string(x); }
    std::string operator()(std::uint64_t x) const { return std::to_string(x); }
    std::string operator()(double x) const {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, x);
      return std::string(buf, r.ptr);
    }
    std::string operator()(bool x) const { return BoolToStr(x); }
    std::string operator()(std::string_view x) const { return std::string(x); }
  } visitor;
  return std::visit(visitor, v);
}

// One conversion as the caller wrote it.
struct TSpec {
  bool left = false, zero = false;
  int width = 0, precision = -1;
  char type = 0;
};

// The conversion again as printf text. Never with printf's zero flag: the callers write out the
// zero padding themselves.
void AppendSpec(std::string& out, const TSpec& spec, bool left, char type) {
  out += '%';
  if (left) out += '-';
  if (spec.width > 0) out += std::to_string(spec.width);
  if (spec.precision >= 0) out += '.' + std::to_string(spec.precision);
  out += type;
}

// Checks the argument against its conversion and hands both to printf in the form that writes
// what these log formats always wrote: "%s" takes any value (booleans as True/False), "%d" and
// "%u" write the value with its own sign, hexadecimal shows a negative value as "-" and its
// magnitude, and the floating conversions default to 2 decimals (%g to 15 digits), padded with
// spaces only.
void AddConversion(const TSpec& spec, const TFormatArg::Value& v, std::string& format,
                   TPrintfArgs& args) {
  switch (spec.type) {
    case 's':
      if (auto* s = std::get_if<std::string_view>(&v))
        args.push_back(*s);
      else
        args.push_back(ToText(v));
      AppendSpec(format, spec, spec.left, 's');
      return;
    case 'd':
    case 'u':
    case 'x':
    case 'X': {
      const bool hex = spec.type == 'x' || spec.type == 'X';
      // printf reads "%d" as signed and "%u" as unsigned whatever the value's type: each value
      // keeps its own sign here.
      char type = hex ? spec.type : 'd';
      bool negative = false;
      if (auto* s = std::get_if<std::int64_t>(&v)) {
        negative = *s < 0;
      } else if (std::holds_alternative<std::uint64_t>(v)) {
        if (!hex) type = 'u';
      } else {
        throw TFormatError("integer format with a non-integer argument");
      }
      // Zero padding fills the width even where a precision is given (printf would pad with
      // spaces then): as digits of the precision, which printf places after the sign.
      TSpec digits = spec;
      if (spec.zero && !spec.left && spec.width > 0)
        digits.precision = std::max(spec.precision, spec.width - (negative ? 1 : 0));
      if (negative && hex) {
        const std::uint64_t magnitude = 0 - static_cast<std::uint64_t>(std::get<std::int64_t>(v));
        std::string inner;
        AppendSpec(inner, TSpec{.precision = digits.precision}, false, spec.type);
        args.push_back("-" + fmt::sprintf(inner, magnitude));
        AppendSpec(format, TSpec{.width = spec.width}, spec.left, 's');
        return;
      }
      if (auto* s = std::get_if<std::int64_t>(&v))
        args.push_back(*s);
      else
        args.push_back(std::get<std::uint64_t>(v));
      AppendSpec(format, digits, spec.left, type);
      return;
    }
    case 'f':
    case 'e':
    case 'g':
    case 'n': {
      if (auto* f = std::get_if<double>(&v))
        args.push_back(*f);
      else if (auto* s = std::get_if<std::int64_t>(&v))
        args.push_back(static_cast<double>(*s));
      else if (auto* u = std::get_if<std::uint64_t>(&v))
        args.push_back(static_cast<double>(*u));
      else
        throw TFormatError("float format with a non-number argument");
      TSpec fixed = spec;
      if (fixed.precision < 0) fixed.precision = spec.type == 'g' ? 15 : 2;
      AppendSpec(format, fixed, spec.left, spec.type == 'n' ? 'f' : spec.type);
      return;
    }
    default:
      throw TFormatError("unknown format type");
  }
}

}  // namespace

std::string Format(std::string_view format, std::span<const TFormatArg> args) {
  // The format is checked against the arguments here and passed on to fmt's printf in a form
  // it writes as these logs always have.
  std::string printf_format;
  printf_format.reserve(format.size() + 8);
  TPrintfArgs printf_args;
  printf_args.reserve(args.size(), args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      printf_format.push_back(c);
      continue;
    }
    if (++i >= format.size()) throw TFormatError("format ends after %");
    if (format[i] == '%') {
      printf_format += "%%";
      continue;
    }
    TSpec spec;
    for (; i < format.size() && (format[i] == '-' || format[i] == '0'); ++i)
      (format[i] == '-' ? spec.left : spec.zero) = true;
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i)
      spec.width = spec.width * 10 + (format[i] - '0');
    if (i < format.size() && format[i] == '.') {
      spec.precision = 0;
      for (++i; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i)
        spec.precision = spec.precision * 10 + (format[i] - '0');
    }
    if (i >= format.size()) throw TFormatError("incomplete format specifier");
    if (next >= args.size()) throw TFormatError("too few arguments for format");
    spec.type = format[i];
    AddConversion(spec, args[next++].value(), printf_format, printf_args);
  }
  try {
    return fmt::vsprintf(printf_format, printf_args);
  } catch (const fmt::format_error& e) {
    throw TFormatError(e.what());
  }
}

std::string FormatOrRaw(const std::string& format, std::span<const TFormatArg> args) {
  if (args.size() == 0) return format;
  try {
    return Format(format, args);
  } catch (const std::exception&) {
    return format;
  }
}

}  // namespace korvane
