/*
 * Serves HTTP/1.1 over blocking sockets and turns each request into a call of a named endpoint,
 * with one request per connection. TRestListener owns the listening socket and a pool of threads
 * that grows with demand. Each thread accepts a connection, reads it with Beast's parser through
 * TSocketStream, wraps it in a TRestRequest for TBaseRestServer, then writes the TRestResponse and
 * closes. TBaseRestServer maps the URI path to a registered endpoint, builds the JSON envelopes of
 * result codes and logs the arrival, the request data and the answer. Start has to come before
 * Stop, and Deactivate returns only after every connection thread has been joined.
 */
#include "foundation/rest_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/json_writer.h"
#include "foundation/main_thread.h"

namespace korvane {

namespace http = boost::beast::http;

namespace {

// The Unix epoch on TDateTime's millisecond scale, which is the value ParseHttpDate subtracts.
// EventTimestamp returns exactly this for a request whose Date is zero, and Refuse uses it as the
// id when there is no request at all.
constexpr std::int64_t kNoDateEventTimestamp = kUnixEpochDays * kMsPerDay;

// ASCII only: 'A' (65) + 32 gives 'a' (97), and any byte outside A-Z, UTF-8 bytes included, passes
// unchanged.
char LowerAscii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Comparing the sizes first settles most mismatches without walking the bytes.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// --- JSON validity without building a DOM --------------------------------------------------

enum class TJsonTop { invalid, object, array, other };

// Handler for boost::json::basic_parser. Every callback returns true, so only a syntax error or
// the depth limit stops the parse. The max_* sizes are set to the largest size_t, so no size limit
// applies. Only the kind of the first value event is kept: "[1,{}]" opens with on_array_begin and
// stays array.
struct TValidateHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec_t = boost::system::error_code;
  using sv = boost::json::string_view;

  TJsonTop top = TJsonTop::invalid;
  // Sets top only while it is still invalid, so nested values never overwrite the kind of the
  // outer one.
  void First(TJsonTop t) {
    if (top == TJsonTop::invalid) top = t;
  }
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) {
    First(TJsonTop::object);
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) { return true; }
  bool on_array_begin(ec_t&) {
    First(TJsonTop::array);
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) { return true; }
  // Keys leave top alone: a key can only follow an object begin, which has already set it.
  bool on_key_part(sv, std::size_t, ec_t&) { return true; }
  bool on_key(sv, std::size_t, ec_t&) { return true; }
  bool on_string_part(sv, std::size_t, ec_t&) {
    First(TJsonTop::other);
    return true;
  }
  bool on_string(sv, std::size_t, ec_t&) {
    First(TJsonTop::other);
    return true;
  }
  bool on_number_part(sv, ec_t&) {
    First(TJsonTop::other);
    return true;
  }
  bool on_int64(std::int64_t, sv, ec_t&) {
    First(TJsonTop::other);
    return true;
  }
  bool on_uint64(std::uint64_t, sv, ec_t&) {
    First(TJsonTop::other);
    return true;
  }
  bool on_double(double, sv, ec_t&) {
    First(TJsonTop::other);
    return true;
  }
  bool on_bool(bool, ec_t&) {
    First(TJsonTop::other);
    return true;
  }
  bool on_null(ec_t&) {
    First(TJsonTop::other);
    return true;
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

// The kind of the top-level value of a JSON text, or invalid.
TJsonTop ClassifyJson(std::string_view text) {
  // Parses the whole text as one document (more = false). It is invalid on a parse error, on bytes
  // left after the value, or when no value completed, so an empty text is invalid.
  boost::json::parse_options opt;
  // Bounds the nesting depth, so a deeply nested body fails as invalid instead of growing the
  // parser's stack without limit.
  opt.max_depth = 512;
  boost::json::basic_parser<TValidateHandler> p(opt);
  boost::system::error_code ec;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec || n != text.size() || !p.done()) return TJsonTop::invalid;
  return p.handler().top;
}

// --- GET parameters to JSON ---------------------------------------------------------------

bool IsDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// A decimal number with optional sign, fraction and exponent; *nonzero tells whether any digit
// of the mantissa is not 0 (the number then reads as true).
bool IsDecimalNumber(std::string_view s, bool* nonzero) {
  // Sign, integer digits, optional fraction and optional exponent, in that order. Examples:
  // "-0.00" is accepted with nonzero false, ".5" is accepted with nonzero true, and "1e" is
  // rejected because the exponent has no digits.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = false, nz = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) digits = true, nz |= s[i] != '0';
  if (i < s.size() && s[i] == '.')
    for (++i; i < s.size() && IsDigit(s[i]); ++i) digits = true, nz |= s[i] != '0';
  if (!digits) return false;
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

// Tries the readings in order: a PIN name gives text; a plain integer gives int64 ("007" → 7); any
// other decimal gives a boolean ("1.5" → true, "0.0" → false); then true/false in any case; then
// an ISO date-time, rewritten in FormatIsoDateTime's form; otherwise the text itself.
boost::json::value ParamValue(std::string_view name, const std::string& text) {
  // A PIN is text: read as a number it would lose its leading zeros.
  if (EqualsIgnoreCase(name, "pin") || EqualsIgnoreCase(name, "access_pin"))
    return boost::json::string(text);
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  // Only a leading '+' or '-' is stripped for the digit check; "+-5" keeps '-' in digits and fails
  // it.
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), IsDigit)) {
    // from_chars accepts '-' but not '+', so "-42" is parsed whole while "+42" is parsed as "42".
    const std::string_view number = negative ? std::string_view(text) : digits;
    std::int64_t v = 0;
    const auto r = std::from_chars(number.data(), number.data() + number.size(), v);
    // An integer beyond 64 bits stays text, so its digits are not lost either.
    if (r.ec != std::errc()) return boost::json::string(text);
    return v;
  }
  bool nonzero = false;
  // The integer case has already returned, so anything numeric that reaches here becomes true or
  // false by whether its mantissa has a nonzero digit.
  if (IsDecimalNumber(text, &nonzero)) return nonzero;
  if (EqualsIgnoreCase(text, "true")) return true;
  if (EqualsIgnoreCase(text, "false")) return false;
  if (auto dt = ParseIsoDateTime(text)) return boost::json::string(FormatIsoDateTime(*dt));
  return boost::json::string(text);
}

std::string ParamsToJson(const std::vector<TRestParam>& params) {
  // Nameless parameters, which come from a query piece without '=', are left out.
  boost::json::object obj;
  for (const auto& p : params) {
    if (p.name.empty()) continue;
    obj[p.name] = ParamValue(p.name, p.value);  // a later one of the same name replaces it
  }
  return WriteJson(obj, false);
}

// --- HTTP dates ---------------------------------------------------------------------------

int MonthOf(std::string_view name) {
  // Returns 1 to 12, or 0 for an unknown name; ParseHttpDate rejects 0 only at its end.
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i)
    if (EqualsIgnoreCase(name, kMonths[i])) return i + 1;
  return 0;
}

// A cursor over the date text. Each method advances i only over what it accepts, so a failed match
// leaves i where matching stopped.
struct TDateCursor {
  std::string_view s;
  std::size_t i = 0;
  void SkipBlanks() {
    while (i < s.size() && s[i] == ' ') ++i;
  }
  bool Eat(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  // 1..max_len digits
  bool Number(int max_len, int& out, int* len = nullptr) {
    // Reads at most max_len digits: with max_len 2, "123" yields 12 and leaves '3'. len reports
    // how many digits were read, so callers can tell "94" from "1994".
    const std::size_t start = i;
    out = 0;
    while (i < s.size() && IsDigit(s[i]) && static_cast<int>(i - start) < max_len)
      out = out * 10 + (s[i++] - '0');
    if (len) *len = static_cast<int>(i - start);
    return i > start;
  }
  std::string_view Word() {
    const std::size_t start = i;
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
    return s.substr(start, i - start);
  }
  bool Time(TDateTimeParts& p) {
    // HH:MM:SS with one or two digits each; ranges are left to TryEncodeDateTime.
    return Number(2, p.hour) && Eat(':') && Number(2, p.minute) && Eat(':') && Number(2, p.second);
  }
};

}  // namespace

// Returns UTC milliseconds since the Unix epoch, or nullopt. A comma after the weekday selects
// IMF-fixdate or RFC 850; otherwise asctime is assumed. Trace for "Sun, 06 Nov 1994 08:49:37 GMT":
// Sun, ',', day 6, no dash, Nov → 11, year 1994 with four digits, time, zone GMT, so the offset is
// 0.
std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  TDateCursor c{text};
  TDateTimeParts p;
  c.SkipBlanks();
  c.Word();  // weekday
  std::int64_t offset_min = 0;
  if (c.Eat(',')) {
    // IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT" or RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT"
    c.SkipBlanks();
    int year_len = 0;
    if (!c.Number(2, p.day)) return std::nullopt;
    const bool dashes = c.Eat('-');
    if (!dashes) c.SkipBlanks();
    p.month = MonthOf(c.Word());
    // With dashes the second dash is required; without them the comma expression skips the blanks
    // and yields false, so parsing goes on.
    if (dashes ? !c.Eat('-') : (c.SkipBlanks(), false)) return std::nullopt;
    if (!c.Number(4, p.year, &year_len)) return std::nullopt;
    // Two-digit years pivot at 70: "94" → 1994 and "05" → 2005.
    if (year_len == 2) p.year += p.year < 70 ? 2000 : 1900;
    c.SkipBlanks();
    if (!c.Time(p)) return std::nullopt;
    c.SkipBlanks();
    const std::string_view zone = c.s.substr(c.i);
    // A numeric zone must be exactly four digits: "+0130" gives 130, so 1*60+30 = 90 minutes. It
    // is subtracted at the end, so 10:00 +0130 becomes 08:30 UTC.
    if (!zone.empty() && (zone[0] == '+' || zone[0] == '-')) {
      const int sign = zone[0] == '-' ? -1 : 1;
      ++c.i;
      int hhmm = 0, len = 0;
      if (!c.Number(4, hhmm, &len) || len != 4) return std::nullopt;
      offset_min = sign * ((hhmm / 100) * 60 + hhmm % 100);
    } else {
      // An empty zone word (no zone at all) is read as UTC like GMT; any other word rejects the
      // date.
      const std::string_view w = c.Word();
      if (!w.empty() && !EqualsIgnoreCase(w, "GMT") && !EqualsIgnoreCase(w, "UTC") &&
          !EqualsIgnoreCase(w, "UT") && !EqualsIgnoreCase(w, "Z"))
        return std::nullopt;
    }
  } else {
    // asctime "Sun Nov  6 08:49:37 1994"
    c.SkipBlanks();
    p.month = MonthOf(c.Word());
    c.SkipBlanks();
    if (!c.Number(2, p.day)) return std::nullopt;
    c.SkipBlanks();
    if (!c.Time(p)) return std::nullopt;
    c.SkipBlanks();
    int year_len = 0;
    // The asctime form takes only a four-digit year.
    if (!c.Number(4, p.year, &year_len) || year_len != 4) return std::nullopt;
  }
  c.SkipBlanks();
  // Trailing characters after the zone or year, or an unknown month name, reject the whole date.
  if (c.i != c.s.size() || p.month == 0) return std::nullopt;
  const auto dt = TryEncodeDateTime(p);
  if (!dt) return std::nullopt;
  // Shifts from the TDateTime epoch to the Unix epoch, then removes the zone offset in
  // milliseconds (minutes × 60000).
  return dt->ms - kUnixEpochDays * kMsPerDay - offset_min * 60'000;
}

namespace {

// Returns -1 for a non-hex character, which UrlDecode's checks use to leave an escape undecoded.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: '+' becomes a space and "%41" becomes 'A'. An escape can yield any byte, NUL
// included. "%4" or "%zz" is copied literally.
std::string UrlDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);  // a malformed escape is kept as it stands
    }
  }
  return out;
}

}  // namespace

// Appends to out and never clears it, so query and form fields accumulate in arrival order. Empty
// pieces from "&&" are skipped. A piece without '=' gives an empty name with the decoded piece as
// its value, and "a=1=2" splits at the first '=' into a and "1=2".
void DecodeParams(std::string_view text, std::vector<TRestParam>& out) {
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      out.push_back({std::string(), UrlDecode(piece)});
    else
      out.push_back({UrlDecode(piece.substr(0, eq)), UrlDecode(piece.substr(eq + 1))});
  }
}

// --- Request and response ----------------------------------------------------------------

TRestRequest::TRestRequest(TBeastRequest request, std::string remote_ip, bool has_body)
    : request_(std::move(request)), remote_ip_(std::move(remote_ip)), has_body_(has_body) {
  // Only HEAD, GET and POST get their own command types; every other verb is hcUnknown and Serve
  // sends it to DoCommandOther.
  switch (request_.method()) {
    case http::verb::head:
      command_ = hcHEAD;
      break;
    case http::verb::get:
      command_ = hcGET;
      break;
    case http::verb::post:
      command_ = hcPOST;
      break;
    default:
      command_ = hcUnknown;
      break;
  }
  const std::string_view target(request_.target().data(), request_.target().size());
  // The position of '?' or the whole length: find returns npos when there is no '?', and min
  // clamps it, so "/Ping?x=1" gives 5 and "/Ping" gives 5.
  uri_size_ = std::min(target.find('?'), target.size());
  // Only a readable Date is stored; an absent or unparsable one leaves date_ at its default, which
  // EventTimestamp relies on.
  if (const std::string_view date = Header("Date"); !date.empty())
    if (const auto utc = ParseHttpDate(date)) date_ = UtcMsToLocal(*utc);
  // Query parameters come first and form fields after them, so in ParamsToJson a form field
  // replaces a query field of the same name.
  DecodeParams(Query(), params_);
  if (command_ == hcPOST) {
    std::string_view type = Header("Content-Type");
    // Keeps the media type only: "application/x-www-form-urlencoded; charset=utf-8" is cut at ';'
    // and trailing spaces are trimmed.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    // The HTTP layer consumes a form body: its fields join the parameters, the body is gone.
    if (EqualsIgnoreCase(type, "application/x-www-form-urlencoded")) {
      DecodeParams(request_.body(), params_);
      // With has_body_ false, ReadRequestData hands out "{}" for a form POST; its fields reach
      // endpoints only through Params.
      has_body_ = false;
    }
  }
}

std::string_view TRestRequest::Command() const {
  // Returns Beast's method text, which also covers verbs that map to hcUnknown.
  const auto m = request_.method_string();
  return {m.data(), m.size()};
}

std::string_view TRestRequest::URI() const {
  // The path always starts at the target's first byte and ends before '?'.
  return std::string_view(request_.target().data(), uri_size_);
}

std::string_view TRestRequest::Query() const {
  const std::string_view target(request_.target().data(), request_.target().size());
  // The text after '?': "/a?x=1" gives "x=1", while "/a?" and "/a" give an empty query.
  return uri_size_ < target.size() ? target.substr(uri_size_ + 1) : std::string_view{};
}

std::string TRestRequest::RawHeaders() const {
  std::string out;
  out.reserve(128);
  // Walks Beast's field list, which keeps the headers in the order they arrived.
  for (const auto& f : request_) {
    out.append(f.name_string().data(), f.name_string().size());
    out += ": ";
    out.append(f.value().data(), f.value().size());
    out += "\r\n";
  }
  return out;
}

std::string_view TRestRequest::Header(std::string_view name) const {
  // Beast compares field names without regard to case; a repeated header yields the first match
  // found.
  const auto it = request_.find(boost::beast::string_view(name.data(), name.size()));
  if (it == request_.end()) return {};
  return {it->value().data(), it->value().size()};
}

bool TRestRequest::HasHeader(std::string_view name) const {
  return request_.find(boost::beast::string_view(name.data(), name.size())) != request_.end();
}

namespace {

// Header text from endpoints never carries a line break into the answer.
void AppendFieldText(std::string& out, std::string_view text) {
  // Dropping CR, LF and NUL keeps a value from ending its header line and starting another.
  for (const char c : text)
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
}

// "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n", formatted once a second per thread.
std::string_view DateFieldLine() {
  // thread_local state needs no lock: each thread reformats only when the second has changed, and
  // otherwise returns the text it already built.
  thread_local std::time_t cached_second = -1;
  thread_local char line[64];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    // gmtime_r is the reentrant form; tm_wday and tm_mon index the day and month tables directly.
    gmtime_r(&now, &tm);
    const int n = std::snprintf(line, sizeof line, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n",
                                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // A snprintf failure leaves the length at 0, so the header goes out without a Date line.
    length = n > 0 ? static_cast<std::size_t>(n) : 0;
    cached_second = now;
  }
  return {line, length};
}

std::string_view StandardReason(int status) {
  // Values outside 0-999 give an empty reason instead of being cast to a status.
  if (status < 0 || status > 999) return {};
  const auto r = http::obsolete_reason(static_cast<http::status>(status));
  return {r.data(), r.size()};
}

}  // namespace

// Used for the log. Unlike SerializeHeader it keeps empty and framing names, so the log shows what
// the endpoint set.
std::string TRestResponse::CustomHeaderLines() const {
  std::string out;
  for (const auto& [name, value] : CustomHeaders) {
    AppendFieldText(out, name);
    out += ": ";
    AppendFieldText(out, value);
    out += "\r\n";
  }
  return out;
}

// Writes the status line, Date, Connection: close, Content-Type, Content-Length, Content-Language,
// Content-Disposition and the custom headers, then the blank line. Each connection carries one
// answer, so the close is always announced.
std::string TRestResponse::SerializeHeader() const {
  std::string out;
  out.reserve(160 + ContentType.size() + ContentLanguage.size() + ContentDisposition.size());
  char number[24];
  out += "HTTP/1.1 ";
  // A status outside 100-999 is sent as 500: ResponseNo 42 with an empty ResponseText goes out as
  // "500 Internal Server Error", while a non-empty ResponseText is still used.
  const int status = ResponseNo >= 100 && ResponseNo <= 999 ? ResponseNo : 500;
  // 24 bytes hold any int or uint64 in decimal (20 digits at most), so to_chars always succeeds
  // here.
  out.append(number, std::to_chars(number, number + sizeof number, status).ptr);
  out.push_back(' ');
  AppendFieldText(out, ResponseText.empty() ? StandardReason(status) : ResponseText);
  out += "\r\n";
  out += DateFieldLine();
  out += "Connection: close\r\n";
  if (!ContentType.empty()) {
    out += "Content-Type: ";
    AppendFieldText(out, ContentType);
    out += "\r\n";
  }
  out += "Content-Length: ";
  // The length of Body(): the content stream when one is set, else ContentText. Send writes
  // exactly that string after the header.
  out.append(number, std::to_chars(number, number + sizeof number, Body().size()).ptr);
  out += "\r\n";
  if (!ContentLanguage.empty()) {
    out += "Content-Language: ";
    AppendFieldText(out, ContentLanguage);
    out += "\r\n";
  }
  if (!ContentDisposition.empty()) {
    out += "Content-Disposition: ";
    AppendFieldText(out, ContentDisposition);
    out += "\r\n";
  }
  for (const auto& [name, value] : CustomHeaders) {
    // Framing is ours alone.
    if (name.empty() || EqualsIgnoreCase(name, "Content-Length") ||
        EqualsIgnoreCase(name, "Connection") || EqualsIgnoreCase(name, "Transfer-Encoding"))
      continue;
    AppendFieldText(out, name);
    out += ": ";
    AppendFieldText(out, value);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// --- The listener ---------------------------------------------------------------------------

namespace {

// A connected socket as a Beast synchronous stream. Time-outs come from SO_RCVTIMEO/SNDTIMEO.
class TSocketStream {
 public:
  // Does not own the descriptor: WorkerLoop closes it after Serve returns. It provides the
  // read_some and write_some overloads that Beast's synchronous read and write call.
  explicit TSocketStream(int fd) : fd_(fd) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    // At most 16 non-empty buffers are gathered per call; later ones wait for the next call, which
    // a short read allows.
    iovec iov[16];
    int n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < 16; ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      iov[n].iov_base = b.data();
      iov[n].iov_len = b.size();
      ++n;
    }
    ec = {};
    // With no room to read into, 0 is returned with no error instead of calling readv.
    if (n == 0) return 0;
    for (;;) {
      const ssize_t r = ::readv(fd_, iov, n);
      if (r > 0) return static_cast<std::size_t>(r);
      if (r == 0) {
        // End of file becomes asio eof, which Beast's read turns into end_of_stream or
        // partial_message depending on where the message stood.
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      SetError(ec);
      return 0;
    }
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    iovec iov[16];
    int n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < 16; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(b.data());
      iov[n].iov_len = b.size();
      ++n;
    }
    ec = {};
    return n == 0 ? 0 : Send(iov, n, ec);
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends everything or fails.
  void WriteAll(std::string_view a, std::string_view b, boost::system::error_code& ec) {
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()},
                    {const_cast<char*>(b.data()), b.size()}};
    int first = 0, count = b.empty() ? 1 : 2;
    ec = {};
    while (first < count) {
      std::size_t sent = Send(iov + first, count - first, ec);
      if (ec) return;
      while (first < count && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
      if (first < count) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
        iov[first].iov_len -= sent;
      }
    }
  }

 private:
  std::size_t Send(iovec* iov, int n, boost::system::error_code& ec) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n);
    for (;;) {
      // MSG_NOSIGNAL makes a peer that closed give EPIPE (broken_pipe) instead of raising SIGPIPE
      // in the process.
      const ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno == EINTR) continue;
      SetError(ec);
      return 0;
    }
  }
  static void SetError(boost::system::error_code& ec) {
    // EAGAIN from a blocking socket means SO_RCVTIMEO or SO_SNDTIMEO ran out, so it is reported as
    // a time-out.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      ec = boost::asio::error::timed_out;
    else
      ec.assign(errno, boost::system::system_category());
  }
  int fd_;
};

// Splits milliseconds into seconds and microseconds: 2500 gives 2 s and 500000 µs. A value of 0
// sets no time-out, so calls block without limit.
void SetSocketTimeouts(int fd, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A peer that closed without sending anything is not a failure worth a log line.
bool IsGracefulClose(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == boost::asio::error::eof;
}

// Failures that mean the client left mid-answer; senders do not log them.
bool IsPeerGone(const boost::system::error_code& ec) {
  return ec == boost::asio::error::broken_pipe || ec == boost::asio::error::connection_reset;
}

}  // namespace

// idle_ + active_ counts the threads inside WorkerLoop's loop, and alive_ the threads not yet past
// its end. All three, along with threads_, connections_, stopping_ and active_listener_, change
// only under mutex_.
class TRestListener {
 public:
  TRestListener(TBaseRestServer& server, const TRestServerLimits& limits)
      : server_(server), limits_(limits) {}
  ~TRestListener() { Deactivate(); }

  void Activate(const std::string& ip, std::uint16_t port);
  void Deactivate();
  std::uint16_t Port() const { return port_; }

 private:
  void SpawnLocked();
  void WorkerLoop();
  void Serve(int fd, const sockaddr_in& peer);
  void Send(TSocketStream& stream, const TRestResponse& response, bool head);
  // After a refusal the peer may still be sending: stop writing, take what is in flight for a
  // moment and close, so the answer is not lost to a reset.
  void LingeringClose(int fd);
  void Refuse(TSocketStream& stream, int fd, TRestRequest* request);
  // Waits for the predicate, draining the main-thread queue meanwhile on the main thread.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::steady_clock::time_point deadline);

  TBaseRestServer& server_;
  const TRestServerLimits limits_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;

  // Serializes Deactivate calls; mutex_ guards the counters and lists.
  std::mutex stop_mutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
  std::vector<int> connections_;  // being served; cut when Stop's grace runs out
  int idle_ = 0;                  // threads waiting in accept
  int active_ = 0;                // threads serving a connection
  // Threads spawned and not yet returned from WorkerLoop; Deactivate joins only after this reaches
  // 0.
  int alive_ = 0;
  bool stopping_ = false;
  bool active_listener_ = false;
};

// Opens, configures, binds and listens, then starts the first connection threads. Throws
// std::system_error on a bad address, a bind or listen failure, or when no thread could be
// started; each path closes the socket first.
void TRestListener::Activate(const std::string& ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted sockets inherit the time-outs, which saves two calls per connection; accept itself
  // then wakes once per time-out, which the connection threads simply repeat.
  SetSocketTimeouts(fd, limits_.io_timeout_ms);
  // A connection reaches accept only once its request has begun to arrive: a connection thread
  // then never sleeps waiting for the first bytes, and a peer that connects and stays silent
  // holds no thread at all.
  const int defer_seconds = std::max(1, limits_.io_timeout_ms / 1000);
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  const std::string shown = (ip.empty() ? "0.0.0.0" : ip) + ":" + std::to_string(port);
  if (ip.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    throw std::system_error(EINVAL, std::generic_category(), "bind " + shown);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, limits_.listen_queue) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "bind " + shown);
  }
  // Port 0 binds an ephemeral port; getsockname reads the one actually chosen, which Port() then
  // reports.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  std::lock_guard lock(mutex_);
  active_listener_ = true;
  // At most 4 threads are started up front and the rest come on demand. A max_connections of 0 or
  // less starts none, so the check below throws.
  const int initial = std::min(limits_.max_connections, 4);
  for (int i = 0; i < initial; ++i) SpawnLocked();
  // Every spawn failed: undo the activation, since no thread would ever accept.
  if (alive_ == 0) {
    active_listener_ = false;
    listen_fd_ = -1;
    ::close(fd);
    throw std::system_error(EAGAIN, std::generic_category(), "no connection thread");
  }
}

// The caller holds mutex_. The counters rise only after the thread exists, so a failed spawn
// changes nothing. The new thread counts as idle before it reaches accept, so the spawning
// thread's idle_ == 0 check does not start yet another one.
void TRestListener::SpawnLocked() {
  try {
    threads_.emplace_back([this] { WorkerLoop(); });
    ++idle_;
    ++alive_;
  } catch (...) {
    // No thread to be had: the connections wait in the listen queue for the ones we have.
  }
}

template <class Pred>
bool TRestListener::WaitFor(Pred pred, std::chrono::steady_clock::time_point deadline) {
  // The main thread must not block on changed_: connection threads may be waiting on its queue. It
  // runs that queue in 2 ms slices instead. Other threads wait in 50 ms slices, so a missed
  // notification only delays them. The predicate is always read under mutex_.
  const bool main = IsMainThread();
  std::unique_lock lock(mutex_);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (main) {
      // Connection threads may be waiting for the main thread to write their log lines.
      lock.unlock();
      RunMainThreadQueue(std::chrono::milliseconds(2));
      lock.lock();
    } else {
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  return true;
}

void TRestListener::Deactivate() {
  // A second caller waits for the first to finish rather than returning early.
  std::lock_guard stop_lock(stop_mutex_);
  {
    std::lock_guard lock(mutex_);
    // Returns when the listener was never activated or has already stopped; a caller that waited
    // on stop_mutex_ finds active_listener_ false here.
    if (!active_listener_ || stopping_) return;
    stopping_ = true;
  }
  // Wakes the threads blocked in accept; the listen queue is dropped.
  ::shutdown(listen_fd_, SHUT_RDWR);
  // A negative grace counts as 0, so the connections are cut immediately.
  const auto grace = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(std::max(0, limits_.stop_grace_ms));
  // Connections still running after the grace have their sockets shut down, so their blocked reads
  // and writes fail and their threads finish.
  if (!WaitFor([this] { return active_ == 0; }, grace)) {
    std::lock_guard lock(mutex_);
    for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  // No deadline: this returns only once every thread has left WorkerLoop, so the joins below do
  // not block for long.
  WaitFor([this] { return alive_ == 0; }, std::chrono::steady_clock::time_point::max());
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Joining happens outside mutex_, since the exiting threads still lock it on their way out.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::lock_guard lock(mutex_);
  active_listener_ = false;
}

void TRestListener::WorkerLoop() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // The listening socket's SO_RCVTIMEO applies to accept, so an idle thread wakes with EAGAIN
    // once per time-out and simply waits again.
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      {
        std::lock_guard lock(mutex_);
        // stopping_ is checked on any failure first, so the failure caused by Deactivate's
        // shutdown ends the thread.
        if (stopping_) break;
      }
      // Transient failures: signal, a connection aborted before accept, or the accept time-out.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EAGAIN) continue;
      try {
        // Any exception from ProcessException is swallowed: the thread must keep accepting.
        server_.ProcessException("accept", std::generic_category().message(err));
      } catch (...) {
      }
      // Out of descriptors or memory: give the running connections time to end.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      // From here on Deactivate's wait on active_ covers this connection, and connections_ lets a
      // late stop cut it.
      --idle_;
      ++active_;
      connections_.push_back(fd);
      // When the last idle thread takes a connection, another one is started, up to
      // max_connections. Example with a cap of 4: once all 4 are serving, no thread is added and
      // new connections wait in the listen queue.
      if (idle_ == 0 && !stopping_ && alive_ < limits_.max_connections) SpawnLocked();
    }
    try {
      Serve(fd, peer);
    } catch (...) {
      // Serve catches everything itself; nothing may end the process from here.
    }
    bool stop;
    {
      std::lock_guard lock(mutex_);
      std::erase(connections_, fd);  // before close: Stop never cuts a reused descriptor number
      --active_;
      ++idle_;
      stop = stopping_;
    }
    ::close(fd);
    // During a stop the thread wakes the waiters and leaves instead of accepting again.
    if (stop) {
      changed_.notify_all();
      WakeMainThread();
      break;
    }
  }
  {
    // Both exit paths reach here while the thread is counted idle (an accept failure, or after
    // ++idle_), so idle_ is the counter to lower.
    std::lock_guard lock(mutex_);
    --idle_;
    --alive_;
  }
  changed_.notify_all();
  WakeMainThread();
}

// Header and body go out in one WriteAll. For HEAD the body is left out while Content-Length still
// gives its size. A peer that left is not logged; other failures are reported and not retried.
void TRestListener::Send(TSocketStream& stream, const TRestResponse& response, bool head) {
  const std::string header = response.SerializeHeader();
  boost::system::error_code ec;
  stream.WriteAll(header, head ? std::string_view{} : std::string_view(response.Body()), ec);
  if (ec && !IsPeerGone(ec)) server_.ProcessException(ec.category().name(), ec.message());
}

// Half-closes with a FIN after the answer, then reads and discards up to 1 MiB with 200 ms
// time-outs, stopping at end of file, an error or a time-out. Unread incoming data at close could
// trigger a reset that destroys the answer in flight. WorkerLoop does the final close.
void TRestListener::LingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  SetSocketTimeouts(fd, 200);
  char sink[16 * 1024];
  std::size_t total = 0;
  while (total < 1024 * 1024) {
    const ssize_t r = ::recv(fd, sink, sizeof sink, 0);
    if (r <= 0) break;
    total += static_cast<std::size_t>(r);
  }
}

// Answers 400 with the invalid_fields envelope. With a request its arrival is logged under its
// event id; without one (the header could not be parsed) the id is kNoDateEventTimestamp and no
// arrival line is written.
void TRestListener::Refuse(TSocketStream& stream, int fd, TRestRequest* request) {
  TRestResponse response;
  response.ContentType = "application/json";
  std::int64_t id = kNoDateEventTimestamp;
  if (request) {
    id = TBaseRestServer::EventTimestamp(*request);
    server_.LogArrival(id, *request);
  }
  server_.BuildHttpResponse(id, &response, rc::invalid_fields, 400);
  Send(stream, response, false);
  LingeringClose(fd);
}

// Reads the header, checks the body size, reads the body, dispatches and writes the answer. No
// exception leaves this method: each catch reports through ProcessException and swallows any
// failure of that call.
void TRestListener::Serve(int fd, const sockaddr_in& peer) {
  TSocketStream stream(fd);
  try {
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);

    // One read buffer per connection thread, kept from one connection to the next.
    thread_local boost::beast::flat_buffer buffer;
    // The buffer is reused across connections on this thread; past 256 KiB it is shrunk, so one
    // large request does not pin that memory for the thread's life.
    buffer.clear();
    if (buffer.capacity() > 256 * 1024) buffer.shrink_to_fit();
    http::request_parser<http::string_body> parser;
    parser.header_limit(limits_.max_header_bytes);
    // The body limit stays off while the header is read; the declared length is checked before any
    // body byte is read.
    parser.body_limit(boost::none);  // checked by hand below, before the body is read
    boost::system::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (IsGracefulClose(ec)) return;
      server_.ProcessException(ec.category().name(), ec.message());
      // Parse errors from Beast's http category get a 400 refusal, except partial_message (the
      // peer stopped mid-header); socket errors such as time-outs just close.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::partial_message)
        Refuse(stream, fd, nullptr);
      return;
    }
    const auto length = parser.content_length();
    // A declared Content-Length above the limit is refused without reading the body.
    bool refuse = length && *length > limits_.max_body_bytes;
    // is_done is already true for a request without a body, which skips the body read.
    if (!refuse && !parser.is_done()) {
      // Limits bodies with no declared length, such as chunked ones, while they are read; going
      // over gives body_limit and a refusal.
      parser.body_limit(limits_.max_body_bytes);
      const auto& h = parser.get();
      const auto expect = h[http::field::expect];
      // 100 Continue is sent only to HTTP/1.1 or later and only after the length check, so an
      // oversized upload is refused before the client sends it.
      if (h.version() >= 11 && EqualsIgnoreCase({expect.data(), expect.size()}, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream.WriteAll(kContinue, {}, ec);
        if (ec) {
          if (!IsPeerGone(ec)) server_.ProcessException(ec.category().name(), ec.message());
          return;
        }
      }
      http::read(stream, buffer, parser, ec);
      if (ec == http::error::body_limit) {
        refuse = true;
      } else if (ec) {
        if (!IsGracefulClose(ec)) server_.ProcessException(ec.category().name(), ec.message());
        return;
      }
    }
    // has_body reflects bytes actually received. A refused body is cleared so the request does not
    // hold it.
    const bool has_body = !refuse && !parser.get().body().empty();
    if (refuse) parser.get().body().clear();
    TRestRequest request(parser.release(), ip, has_body);
    if (refuse) {
      Refuse(stream, fd, &request);
      return;
    }

    TRestResponse response;
    try {
      // HEAD, GET and POST all go through DoCommandGet; every other verb gets DoCommandOther's
      // 501.
      if (request.CommandType() == hcUnknown)
        server_.DoCommandOther(request, response);
      else
        server_.DoCommandGet(request, response);
    } catch (const std::exception& e) {
      server_.ProcessException(GetExceptionClassName(e), e.what());
      // The reset drops whatever the endpoint had half-filled before the 500
      // method_execution_exception envelope is built.
      response = TRestResponse{};
      response.ContentType = "application/json";
      server_.BuildHttpResponse(TBaseRestServer::EventTimestamp(request), &response,
                                rc::method_execution_exception, 500);
    }
    // For HEAD only the header is written.
    Send(stream, response, request.CommandType() == hcHEAD);
  } catch (const std::exception& e) {
    try {
      server_.ProcessException(GetExceptionClassName(e), e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      server_.ProcessException("unknown", "");
    } catch (...) {
    }
  }
}

// --- The server -----------------------------------------------------------------------------

TBaseRestServer::TBaseRestServer() {
  // InvokePublishedMethod walks the list backwards, so a later registration under the same name,
  // in any case, takes precedence over these.
  RegisterEndpoint("Ping", &TBaseRestServer::Ping);
  RegisterEndpoint("favicon_ico", &TBaseRestServer::favicon_ico);
}

TBaseRestServer::~TBaseRestServer() {
  Destroy();
}

void TBaseRestServer::Destroy() {
  // destroyed_ makes a second call, such as the destructor's after an explicit Destroy, do
  // nothing.
  if (destroyed_) return;
  destroyed_ = true;
  WriteLog("TBaseRestServer.Destroy", ltGeneral);
  Stop();
  FServer.reset();
}

bool TBaseRestServer::Start() {
  FStartTime = Now();
  // Each Start builds a new listener; replacing FServer destroys the previous one, whose
  // destructor deactivates it. If Activate throws, FStarted is not set.
  FServer = std::make_unique<TRestListener>(*this, FLimits);
  WriteLog("[TBaseRestServer.Start] FServer prepared", ltGeneral);
  FServer->Activate(FHTTPBindIP, FHTTPPort);
  FStarted = true;
  return true;
}

bool TBaseRestServer::Stop() {
  // Without a listener only FStarted is cleared. Deactivate blocks until every connection thread
  // has ended.
  if (FServer) FServer->Deactivate();
  FStarted = false;
  return true;
}

std::uint16_t TBaseRestServer::BoundPort() const {
  // 0 until Start has made a listener.
  return FServer ? FServer->Port() : 0;
}

// These bodies write nothing; every log line in this file passes through them.
void TBaseRestServer::WriteLog(const std::string&, TLogType) {}
void TBaseRestServer::WriteLog(const std::string&, std::initializer_list<TFormatArg>, TLogType) {}

std::string TBaseRestServer::GetResponseMessage(int, const std::string&) {
  // An empty message leaves the "message" key out of every envelope.
  return {};
}

void TBaseRestServer::onQuerySSLPort(std::uint16_t port, bool& use_ssl) {
  use_ssl = false;
  WriteLog("TBaseRestServer.onQuerySSLPort: APort = %d, VUseSSL = %s", {port, BoolToStr(use_ssl)},
           ltGeneral);
}

void TBaseRestServer::ProcessException(std::string_view class_name, std::string_view message) {
  WriteLog("HTTP Exception: [%s] %s", {class_name, message}, ltError);
}

void TBaseRestServer::RegisterEndpoint(std::string name, TEndpoint endpoint) {
  // Throws std::invalid_argument on an empty name or an empty endpoint. Duplicate names are
  // allowed; the latest registration wins.
  if (name.empty() || !endpoint) throw std::invalid_argument("endpoint needs a name and a body");
  endpoints_.push_back({std::move(name), std::move(endpoint)});
}

std::int64_t TBaseRestServer::EventTimestamp(const TRestRequest& request) {
  // The Date's distance from the Unix epoch on the TDateTime scale, as a non-negative value. A
  // request whose Date is zero gives kNoDateEventTimestamp itself, the same id Refuse uses.
  const std::int64_t d = request.Date().ms - kNoDateEventTimestamp;
  return d < 0 ? -d : d;
}

std::string TBaseRestServer::GetAuthorizationString(const TRestRequest& request) {
  try {
    const std::string_view v = request.Header("Authorization");
    // "Bearer abc" gives "abc", matched without regard to case over 7 characters; any other scheme
    // is returned whole, and an absent header gives "".
    if (StartsWithIgnoreCase(v, "bearer ")) return std::string(v.substr(7));
    return std::string(v);
  } catch (...) {
    return {};
  }
}

std::string TBaseRestServer::ReadRequestData(TRestRequest& request, TLogLine& line) {
  // Marks the data as read, so DoCommandGet does not read and log it a second time.
  request.SetDataMarker("1");
  std::string data;
  switch (request.CommandType()) {
    case hcGET:
      data = ParamsToJson(request.Params());
      break;
    case hcPOST:
      // Only a POST that kept its body yields it; a form POST, HEAD and unknown verbs fall back to
      // "{}".
      if (request.HasPostStream()) data = request.PostStream();
      break;
    default:
      break;
  }
  if (data.empty()) data = "{}";
  // The log line is built but not written: GetRequestData writes it alone, and DoCommandGet
  // batches it with the response lines.
  line.text = Format("[%d] RequestBody: [%s] %s", {EventTimestamp(request), request.DataMarker(),
                                                   "\r\n" + MaskSecretsInJson(data)});
  line.type = ltInfo;
  return data;
}

std::string TBaseRestServer::GetRequestData(TRestRequest& request) {
  TLogLine line;
  std::string data = ReadRequestData(request, line);
  WriteLog(line.text, line.type);
  // Only invalid JSON is rejected, so a scalar such as "5" passes. The thrown result error reaches
  // DoCommandGet's catch when an endpoint called this.
  if (ClassifyJson(data) == TJsonTop::invalid) throw CreateResultError(rc::invalid_fields);
  return data;
}

std::string TBaseRestServer::GetHTTPStatusText(int status) {
  // Statuses not listed give an empty text, which makes SerializeHeader and ResponseLines fall
  // back to StandardReason.
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return {};
  }
}

// Any result code not listed maps to 500.
int TBaseRestServer::StatusOfResultCode(int code) noexcept {
  switch (code) {
    case 2:
    case 11:
    case 15:
    case 17:
    case 61:
      return 400;
    case 3:
      return 404;
    case 5:
      return 403;
    case 71:
    case 72:
      return 401;
    default:
      return 500;
  }
}

// Trims slashes at both ends and turns inner '.' and '/' into '_': "/api/v1/Ping/" gives
// "api_v1_Ping" and "/favicon.ico" gives "favicon_ico". It is not percent-decoded.
std::string TBaseRestServer::MethodNameFromURI(std::string_view uri) {
  while (!uri.empty() && uri.front() == '/') uri.remove_prefix(1);
  while (!uri.empty() && uri.back() == '/') uri.remove_suffix(1);
  std::string name(uri);
  for (char& c : name)
    if (c == '.' || c == '/') c = '_';
  return name;
}

namespace {

// The code envelopes never change while there is no message: built once.
const std::string& CodeEnvelope(TResultCode code) {
  // Built on first use by a static initializer, which C++ runs once even when several threads call
  // at the same time. Codes from kResponseTextSize up to 255 get "unknown_error: N". The code is
  // used as the index directly.
  static const auto table = [] {
    std::array<std::string, 256> t;
    for (int c = 0; c < 256; ++c) {
      TJsonWriter w(true);
      w.BeginObject();
      w.Key("response_code");
      w.Int(c);
      w.Key("response_data");
      if (c < static_cast<int>(kResponseTextSize))
        w.String(ResponseText[static_cast<std::size_t>(c)]);
      else
        w.String(Format("unknown_error: %d", {c}));
      w.EndObject();
      t[static_cast<std::size_t>(c)] = w.Take();
    }
    return t;
  }();
  return table[code];
}

}  // namespace

// The result code is ok only for HTTP 200 and operation_failed otherwise. An object or array in
// response_data is embedded as it stands; any other text, scalar JSON included ("5"), goes in as a
// JSON string; empty data uses the code's text. The answer is logged before returning.
void TBaseRestServer::BuildHttpResponse(std::int64_t event_timestamp, TRestResponse* response,
                                        std::string_view response_data, int http_response_code) {
  if (!response) return;
  response->ResponseNo = http_response_code;
  response->ResponseText = GetHTTPStatusText(http_response_code);
  const int code = http_response_code == 200 ? rc::ok : rc::operation_failed;
  TJsonWriter w(true);
  w.BeginObject();
  w.Key("response_code");
  w.Int(code);
  w.Key("response_data");
  if (response_data.empty()) {
    w.String(ResponseText[static_cast<std::size_t>(code)]);
  } else {
    const TJsonTop top = ClassifyJson(response_data);
    if (top == TJsonTop::object || top == TJsonTop::array)
      w.RawJson(response_data);  // embedded with its number digits as they stand
    else
      w.String(response_data);
  }
  if (const std::string message = GetResponseMessage(code, response->ContentLanguage);
      !message.empty()) {
    w.Key("message");
    w.String(message);
  }
  w.EndObject();
  response->ContentText = w.Take();
  LogResponse(event_timestamp, *response);
}

void TBaseRestServer::BuildHttpResponse(std::int64_t event_timestamp, TRestResponse* response,
                                        TResultCode response_code, int http_response_code) {
  if (!response) return;
  response->ResponseNo = http_response_code;
  response->ResponseText = GetHTTPStatusText(http_response_code);
  TResultCode code = response_code;
  // An error status never carries ok: 404 with rc::ok becomes unknown_result.
  if (http_response_code != 200 && code == rc::ok) code = rc::unknown_result;
  const std::string message = GetResponseMessage(code, response->ContentLanguage);
  // Without a message the cached envelope is copied instead of writing JSON again.
  if (message.empty()) {
    response->ContentText = CodeEnvelope(code);
  } else {
    TJsonWriter w(true);
    w.BeginObject();
    w.Key("response_code");
    w.Int(code);
    w.Key("response_data");
    if (code < kResponseTextSize)
      w.String(ResponseText[code]);
    else
      w.String(Format("unknown_error: %d", {code}));
    w.Key("message");
    w.String(message);
    w.EndObject();
    response->ContentText = w.Take();
  }
  LogResponse(event_timestamp, *response);
}

void TBaseRestServer::LogArrival(std::int64_t id, const TRestRequest& request) {
  // Leading slashes are trimmed so the logged URL has exactly one '/' after the host; the scheme
  // is always shown as http.
  std::string_view target = request.URI();
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  WriteLog("[%d] [%s] %s://%s/%s, RemoteIP: %s, Headers:%s",
           {id, request.Command(), "http", request.Host(), target, request.RemoteIP(),
            "\r\n" + MaskSecretHeaders(request.RawHeaders())},
           ltInfo);
}

// Fills exactly two lines: the status with the custom headers, then the body. The reason falls
// back the way SerializeHeader's does. "application/save" logs ContentDisposition instead of the
// body; otherwise ContentText is logged masked, and a content stream is not logged.
void TBaseRestServer::ResponseLines(std::int64_t id, const TRestResponse& response,
                                    TLogLine* lines) {
  const std::string_view reason =
      response.ResponseText.empty() ? StandardReason(response.ResponseNo) : response.ResponseText;
  lines[0].text = Format(
      "[%d] ResponseHeaders [%d %s]: %s",
      {id, response.ResponseNo, reason, "\r\n" + MaskSecretHeaders(response.CustomHeaderLines())});
  lines[0].type = ltInfo;
  if (EqualsIgnoreCase(response.ContentType, "application/save"))
    lines[1].text = Format("[%d] ResponseBody: %s", {id, "\r\n" + response.ContentDisposition});
  else
    lines[1].text =
        Format("[%d] ResponseBody: %s", {id, "\r\n" + MaskSecretsInJson(response.ContentText)});
  lines[1].type = ltInfo;
}

void TBaseRestServer::LogResponse(std::int64_t id, const TRestResponse& response) {
  TLogLine lines[2];
  ResponseLines(id, response, lines);
  WriteLogLines(lines);
}

void TBaseRestServer::WriteLogLines(std::span<const TLogLine> lines) {
  for (const auto& line : lines) WriteLog(line.text, line.type);
}

void TBaseRestServer::InvokePublishedMethod(std::string_view name, TRestRequest& request,
                                            TRestResponse& response) {
  // Registered last means declared furthest down the class tree: walk backwards.
  for (auto it = endpoints_.rbegin(); it != endpoints_.rend(); ++it) {
    // Names match without regard to case, and the first match from the end wins.
    if (EqualsIgnoreCase(it->name, name)) {
      it->endpoint(request, response);
      return;
    }
  }
  // No endpoint matched: the result error reaches DoCommandGet's catch as a method_not_found
  // answer.
  throw CreateResultError(rc::method_not_found);
}

void TBaseRestServer::DoCommandGet(TRestRequest& request, TRestResponse& response) {
  const std::int64_t id = EventTimestamp(request);
  LogArrival(id, request);
  // Cleared so that an endpoint's call of GetRequestData is visible afterwards.
  request.SetDataMarker({});
  // Copied before the endpoint runs: GetResponseMessage reads it for the language of messages, and
  // it is sent back as Content-Language.
  response.ContentLanguage = std::string(request.Header("Accept-Language"));
  response.ContentType = "application/json";
  const std::string name = MethodNameFromURI(request.URI());
  auto fail = [&](int help_context, const std::string& class_name, const std::string& text) {
    WriteLog("[%d] Method execution exception (\"%s\"): [%d / %s] %s",
             {id, name, help_context, class_name, text}, ltInfo);
    // Whatever the endpoint had put in place, the answer is now the error envelope.
    response.ClearContentStream();
    response.ContentDisposition.clear();
    response.ContentType = "application/json";
    // A help context that is a result code picks both the code and its status; anything else
    // becomes method_execution_exception with 500.
    if (IsResultCode(help_context))
      BuildHttpResponse(id, &response, static_cast<TResultCode>(help_context),
                        StatusOfResultCode(help_context));
    else
      BuildHttpResponse(id, &response, rc::method_execution_exception, 500);
  };
  try {
    InvokePublishedMethod(name, request, response);
  } catch (const std::exception& e) {
    fail(GetHelpContext(e), GetExceptionClassName(e), GetExceptionText(e));
  } catch (...) {
    fail(0, "unknown", "");
  }
  // The closing lines follow each other with nothing between: one slot call for all of them.
  TLogLine lines[3];
  // lines[0] holds the request data only when the endpoint did not read it; otherwise writing
  // starts at lines[1]. Example: an endpoint that called GetRequestData leaves the marker "1", so
  // first is 1 and two lines are written.
  std::size_t first = 1;
  if (request.DataMarker().empty()) {
    // Nobody read the request data: read it once so that the body is logged. Whether it is
    // valid JSON is of no interest here.
    try {
      // A failure here only drops the request-data line; the answer is still logged.
      ReadRequestData(request, lines[0]);
      first = 0;
    } catch (...) {
    }
  }
  ResponseLines(id, response, lines + 1);
  WriteLogLines(std::span<const TLogLine>(lines + first, lines + 3));
}

void TBaseRestServer::DoCommandOther(TRestRequest& request, TRestResponse& response) {
  const std::int64_t id = EventTimestamp(request);
  LogArrival(id, request);
  response.ContentType = "application/json";
  // Unknown verbs never reach an endpoint: 501 with method_not_found.
  BuildHttpResponse(id, &response, rc::method_not_found, 501);
}

void TBaseRestServer::Ping(TRestRequest& request, TRestResponse& response) {
  // A 200 with the ok envelope and no response data.
  BuildHttpResponse(EventTimestamp(request), &response, rc::ok, 200);
}

void TBaseRestServer::favicon_ico(TRestRequest&, TRestResponse& response) {
  // Read from the working directory into memory; the bytes become the content stream, which is
  // sent in place of ContentText.
  std::ifstream file("favicon.ico", std::ios::binary);
  std::string bytes;
  if (file.is_open())
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  // A missing file or a failed read gives a plain-text 404.
  if (!file.is_open() || file.bad()) {
    response.ResponseNo = 404;
    response.ResponseText = GetHTTPStatusText(404);
    response.ContentType = "text/plain";
    response.ContentText = "File Not Found";
    return;
  }
  response.SetContentStream(std::move(bytes));
}

}  // namespace korvane
