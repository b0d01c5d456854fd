/*
 * Expands printf-style specifiers in a format string, taking the arguments of a span in order, one
 * per specifier. Format reads the flags, width, precision and type of each specifier in a single
 * pass. It turns the next argument into text through ToText or the integer and float branches,
 * then aligns it with Pad. A malformed specifier, a missing argument or a type mismatch throws
 * TFormatError, and leftover arguments are ignored. FormatOrRaw is for callers that would rather
 * get the unformatted string back than an exception.
 */
#include "foundation/format.h"

#include <charconv>
#include <cstdio>

namespace korvane {

namespace {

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

// Pads with spaces only; zero padding for integers happens before this. Text longer than the width
// is kept whole, so "%2s" of "abcd" gives "abcd".
void Pad(std::string& out, std::string_view text, int width, bool left) {
  const int fill = width - static_cast<int>(text.size());
  if (fill > 0 && !left) out.append(static_cast<std::size_t>(fill), ' ');
  out.append(text);
  if (fill > 0 && left) out.append(static_cast<std::size_t>(fill), ' ');
}

}  // namespace

std::string Format(std::string_view format, std::span<const TFormatArg> args) {
  std::string out;
  out.reserve(format.size() + 32 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Two percent signs write one, and a lone % at the end is an error rather than literal text.
    if (++i >= format.size()) throw TFormatError("format ends after %");
    if (format[i] == '%') {
      out.push_back('%');
      continue;
    }
    bool left = false, zero = false;
    // Flags may repeat and come in any order, and the digit run after them is the width, so
    // "%-08d" sets both flags and width 8.
    for (; i < format.size() && (format[i] == '-' || format[i] == '0'); ++i)
      (format[i] == '-' ? left : zero) = true;
    int width = 0, precision = -1;
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i)
      width = width * 10 + (format[i] - '0');
    // A dot with no digits gives precision 0, which truncates %s to an empty string.
    if (i < format.size() && format[i] == '.') {
      precision = 0;
      for (++i; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i)
        precision = precision * 10 + (format[i] - '0');
    }
    if (i >= format.size()) throw TFormatError("incomplete format specifier");
    if (next >= args.size()) throw TFormatError("too few arguments for format");
    const auto& v = args[next++].value();
    const char type = format[i];
    std::string text;
    switch (type) {
      case 's':
        text = ToText(v);
        if (precision >= 0 && text.size() > static_cast<std::size_t>(precision))
          text.resize(static_cast<std::size_t>(precision));
        break;
      case 'd':
      case 'u':
      case 'x':
      case 'X': {
        std::uint64_t magnitude = 0;
        bool negative = false;
        if (auto* s = std::get_if<std::int64_t>(&v)) {
          negative = *s < 0;
          // Negating in unsigned arithmetic keeps INT64_MIN usable: its magnitude 2^63 fits in
          // uint64, where -x would overflow.
          magnitude =
              negative ? 0 - static_cast<std::uint64_t>(*s) : static_cast<std::uint64_t>(*s);
        } else if (auto* u = std::get_if<std::uint64_t>(&v)) {
          magnitude = *u;
        } else {
          throw TFormatError("integer format with a non-integer argument");
        }
        char buf[32];
        const int base = (type == 'x' || type == 'X') ? 16 : 10;
        auto r = std::to_chars(buf, buf + sizeof buf, magnitude, base);
        std::string digits(buf, r.ptr);
        if (type == 'X')
          for (auto& ch : digits)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (precision > 0 && digits.size() < static_cast<std::size_t>(precision))
          digits.insert(0, static_cast<std::size_t>(precision) - digits.size(), '0');
        // The sign takes one place of the width: "%05d" of -42 wants 4 digits, so "42" becomes
        // "0042" and the text becomes "-0042". The 0 flag is ignored when - is also given.
        if (zero && !left && width > 0) {
          const std::size_t want = static_cast<std::size_t>(width) - (negative ? 1 : 0);
          if (digits.size() < want) digits.insert(0, want - digits.size(), '0');
        }
        text = negative ? "-" + digits : digits;
        break;
      }
      case 'f':
      case 'e':
      case 'g':
      case 'n': {
        double d;
        if (auto* f = std::get_if<double>(&v))
          d = *f;
        else if (auto* s = std::get_if<std::int64_t>(&v))
          d = static_cast<double>(*s);
        else if (auto* u = std::get_if<std::uint64_t>(&v))
          d = static_cast<double>(*u);
        else
          throw TFormatError("float format with a non-number argument");
        char spec[16];
        // Builds a spec such as "%.2f". Without a precision, f, e and n show 2 decimals and g
        // shows 15 significant digits; n prints as f, and the 0 flag has no effect here.
        std::snprintf(spec, sizeof spec, "%%.%d%c",
                      precision < 0 ? (type == 'g' ? 15 : 2) : precision, type == 'n' ? 'f' : type);
        char buf[512];
        std::snprintf(buf, sizeof buf, spec, d);
        text = buf;
        break;
      }
      default:
        throw TFormatError("unknown format type");
    }
    Pad(out, text, width, left);
  }
  return out;
}

std::string FormatOrRaw(const std::string& format, std::span<const TFormatArg> args) {
  // Without arguments the string comes back untouched, so "%%" stays two characters; any failure
  // inside Format also yields the raw format.
  if (args.size() == 0) return format;
  try {
    return Format(format, args);
  } catch (const std::exception&) {
    return format;
  }
}

}  // namespace korvane
