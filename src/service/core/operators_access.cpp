// The service's side of operators: the caller's access string, its operator and role, the clock
// check and the default administrator at start.
#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <optional>

#include "cashregister/journal/cash_register.h"
#include "cashregister/journal/journal.h"
#include "foundation/core/json_depth.h"
#include "foundation/core/json_sax.h"
#include "foundation/core/json_writer.h"
#include "foundation/core/result_codes.h"
#include "foundation/db/db_helpers.h"
#include "service/core/korvane_main.h"

namespace korvane {

namespace {

// The request data's top-level "pin", read as a stream: of a body without one nothing is kept,
// where a tree of a 16 MB array would take many times its size. As in a tree, the last of a
// repeated key counts and a body that is not JSON gives none.
struct TPinLook : TJsonSaxIgnore {
  int depth = 0;
  bool pin_next = false;  // the value that comes next is the top-level "pin"'s
  bool in_pin_string = false;
  std::string key;
  std::string pin;
  bool on_object_begin(ec_t&) { return Begin(); }
  bool on_array_begin(ec_t&) { return Begin(); }
  bool on_object_end(std::size_t, ec_t&) { return --depth, true; }
  bool on_array_end(std::size_t, ec_t&) { return --depth, true; }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    if (depth == 1 && key.size() <= 3) key.append(s.data(), std::min<std::size_t>(s.size(), 4));
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t& ec) {
    on_key_part(s, 0, ec);
    pin_next = depth == 1 && key == "pin";
    key.clear();
    return true;
  }
  bool on_string_part(sv s, std::size_t, ec_t&) {
    if (pin_next && !in_pin_string) {
      pin.clear();
      in_pin_string = true;
    }
    if (in_pin_string) pin.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t n, ec_t& ec) {
    on_string_part(s, n, ec);
    in_pin_string = false;
    return Scalar(std::nullopt);
  }
  bool on_int64(std::int64_t i, sv, ec_t&) { return Scalar(std::to_string(i)); }
  bool on_uint64(std::uint64_t u, sv, ec_t&) { return Scalar(std::to_string(u)); }
  bool on_double(double d, sv, ec_t&) { return Scalar(FormatJsonDouble(d)); }
  bool on_bool(bool, ec_t&) { return Scalar(std::string()); }
  bool on_null(ec_t&) { return Scalar(std::string()); }

 private:
  bool Begin() {
    if (pin_next) pin.clear();  // an object or array gives no PIN
    pin_next = false;
    ++depth;
    return true;
  }
  // A value ended; `text` is the PIN it gives when it was the "pin"'s (nullopt: already kept).
  bool Scalar(std::optional<std::string> text) {
    if (pin_next && text) pin = std::move(*text);
    pin_next = false;
    return true;
  }
};

}  // namespace

std::string TKorvaneBase::AccessStringOf(std::string_view header_value,
                                         std::string_view request_data) {
  if (!header_value.empty()) return std::string(header_value);
  // As deep as a request may nest: a PIN in a body the request's reader takes is found.
  boost::json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  boost::json::basic_parser<TPinLook> p{options};
  boost::system::error_code ec;
  const std::size_t used = p.write_some(false, request_data.data(), request_data.size(), ec);
  if (ec || used != request_data.size() || !p.done()) return {};
  return std::move(p.handler().pin);
}

std::string TKorvaneBase::GetAuthorizationString(TRestRequest& request) {
  const std::string header = TBaseRestServer::GetAuthorizationString(request);
  if (!header.empty()) return header;
  try {
    return AccessStringOf({}, GetRequestData(request));
  } catch (const std::exception&) {
    return {};
  }
}

TCashRegisterOperator TKorvaneBase::OperatorByAccessString(std::string_view access_string) {
  return operator_lookup.Find(access_string, kKorvaneDBConnection);
}

TCashRegisterOperatorRole TKorvaneBase::GetOperatorRole(std::string_view access_string) {
  return OperatorByAccessString(access_string).role;
}

namespace {

// No journalled request is dated after now. The clock is read once the journal has answered:
// every row the query saw was stamped before it ran, so a request held up between the two (a
// busy machine) does not take the rows of others for a clock set back. Half a second more for
// the clocks of the other instances on the same journal.
bool ClockNotBehind(const std::optional<TDateTime>& newest) {
  constexpr std::int64_t kClockGraceMs = 500;
  return !newest || newest->ms <= Now().ms + kClockGraceMs;
}

}  // namespace

bool TKorvaneBase::IsCorrectInternalDateTime() {
  TDBConnectionPtr connection;
  bool correct = false;
  try {
    connection = NewFDConnection(kKorvaneDBConnection);
    correct = ClockNotBehind(ReadJournalNewestDate(*connection));
  } catch (const std::exception& e) {
    WriteLog("IsCorrectInternalDateTime Exception: [%s] %s",
             {GetExceptionClassName(e), GetExceptionText(e)}, ltInfo);
    correct = false;
  }
  SafeFreeConnection(connection);
  return correct;
}

TKorvaneBase::TCallerReads TKorvaneBase::ReadCaller(std::string_view access_string,
                                                    bool check_clock) {
  TCallerReads reads;
  if (check_clock && !access_string.empty()) {
    // One round trip instead of two on every guarded request; any trouble, and each is asked
    // on its own as before.
    TDBConnectionPtr connection;
    try {
      if (const auto row = operator_lookup.RememberedRowQuery(access_string)) {
        connection = NewFDConnection(kKorvaneDBConnection);
        const std::vector<TDBResult> results =
            QueryOpenSQLAll(*connection, {*row, JournalNewestDateQuery()});
        if (auto op = operator_lookup.FromRememberedRow(access_string, *row, results[0])) {
          reads.op = std::move(*op);
          reads.clock_correct = ClockNotBehind(JournalNewestDate(results[1]));
        }
      }
    } catch (const std::exception&) {
      reads = {};
    }
    SafeFreeConnection(connection);
    if (reads.clock_correct) return reads;
  }
  reads.op = OperatorByAccessString(access_string);
  return reads;
}

std::string TKorvaneMain::CheckDefaultAdministrator(TDBConnectionPtr& connection) {
  return korvane::CheckDefaultAdministrator(connection, [this](const std::string& line, bool error) {
    if (error)
      WriteLog(line, ltError);
    else
      WriteLog(line, ltGeneral);
  });
}

}  // namespace korvane
