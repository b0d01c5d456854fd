// The service's side of operators: the caller's access string, its operator and role, the clock
// check and the default administrator at start.
#include <boost/json/value.hpp>

#include "cashregister/cash_register.h"
#include "cashregister/journal.h"
#include "foundation/db_helpers.h"
#include "foundation/json_writer.h"
#include "foundation/result_codes.h"
#include "service/korvane_main.h"

namespace korvane {

std::string TKorvaneBase::AccessStringOf(std::string_view header_value,
                                         std::string_view request_data) {
  if (!header_value.empty()) return std::string(header_value);
  const auto parsed = TryParseJson(request_data);
  if (!parsed || !parsed->is_object()) return {};
  const auto* pin = parsed->as_object().if_contains("pin");
  if (!pin) return {};
  if (pin->is_string()) return std::string(pin->get_string());
  if (pin->is_int64()) return std::to_string(pin->get_int64());
  if (pin->is_uint64()) return std::to_string(pin->get_uint64());
  if (pin->is_double()) return FormatJsonDouble(pin->get_double());
  return {};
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
  return FOperatorLookup.Find(access_string, kKorvaneDBConnection);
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
      if (const auto row = FOperatorLookup.RememberedRowQuery(access_string)) {
        connection = NewFDConnection(kKorvaneDBConnection);
        const std::vector<TDBResult> results =
            QueryOpenSQLAll(*connection, {*row, JournalNewestDateQuery()});
        if (auto op = FOperatorLookup.FromRememberedRow(access_string, *row, results[0])) {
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

void TKorvaneMain::CheckDefaultAdministrator(TDBConnectionPtr& connection) {
  korvane::CheckDefaultAdministrator(connection, [this](const std::string& line, bool error) {
    if (error)
      WriteLog(line, ltError);
    else
      WriteLog(line, ltGeneral);
  });
}

}  // namespace korvane
