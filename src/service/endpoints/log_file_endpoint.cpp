// GetLogFile: one day's log of the service, of its database or of a register, as a ZIP archive
// outside the JSON envelope. The archive goes through a temporary file of the work directory and
// is sent from the disk; the file is gone once the answer is.
#include <filesystem>
#include <memory>

#include <boost/json.hpp>

#include "foundation/core/json_writer.h"
#include "foundation/core/utils.h"
#include "service/access/operators.h"
#include "service/core/korvane_main.h"
#include "service/endpoints/request_guard.h"
#include "service/logs/log_archive.h"

namespace korvane {

namespace {

// The string value of the last key among `names` present (letter case ignored), in the order the
// names are given: a later name wins over an earlier one.
std::string LastStringOf(const boost::json::value& data,
                         std::initializer_list<std::string_view> names) {
  std::string found;
  if (!data.is_object()) return found;
  for (std::string_view name : names) {
    for (const auto& [key, value] : data.as_object()) {
      if (EqualsIgnoreCase(std::string_view(key.data(), key.size()), name) && value.is_string())
        found = std::string(value.get_string());
    }
  }
  return found;
}

// The OFD number of a register's log name ("kkm_1234"), or 0 for any other name.
std::int64_t RegisterOfLogName(std::string_view name) {
  if (name.size() <= 4 || !StartsWithIgnoreCase(name, "kkm_")) return 0;
  std::int64_t ofd_id = 0;
  for (const char c : name.substr(4)) {
    if (c < '0' || c > '9' || ofd_id > 1'000'000'000) return 0;
    ofd_id = ofd_id * 10 + (c - '0');
  }
  return ofd_id;
}

}  // namespace

void TKorvaneMain::GetLogFile(TRequestGuard& guard, TRestResponse& response) {
  const auto data = TryParseJson(guard.RequestData());
  const boost::json::value keys = data ? *data : boost::json::value();
  const std::string name = LogNameAlias(LastStringOf(keys, {"p", "prefix"}));
  const std::string day = LogDayOrToday(LastStringOf(keys, {"d", "date"}), Now());
  // A register's log holds its sales: only for those who may see the register. Every other log
  // (the service's own, the database's, an earlier register's set aside) holds every tenant's
  // requests: the service's administrator only.
  const TCashRegisterOperator& op = guard.Operator();
  bool allowed = false;
  if (const std::int64_t ofd_id = RegisterOfLogName(name); ofd_id != 0)
    ForEachVisibleRegister(ofd_id, op, "GetLogFile",
                           [&](std::int64_t, std::string_view) { allowed = true; });
  else
    allowed = IsDefaultAdministrator(op);
  if (!allowed) throw CreateResultError(rc::kkm_access_denied);
  try {
    // A name or day that would reach outside the log directory is answered as a missing file.
    const auto file = ResolveLogFile(FLogger, name, day);
    if (!file) throw std::runtime_error("no such log file");
    const std::string entry = std::filesystem::path(*file).filename().string();
    auto archive = WriteLogArchive(*file, entry, GetWorkDirectory());
    response.SetContentFile(std::make_shared<TContentFile>(archive.Path()));
    response.ResponseNo = 200;
    response.ContentType = "application/save";
    response.ContentDisposition = LogArchiveDisposition(entry);
  } catch (const std::exception& e) {
    response.SetContentFile(nullptr);
    response.ResponseNo = 404;
    response.ReasonPhrase.clear();
    response.ContentType = "text/plain";
    response.ContentDisposition.clear();
    response.SetContentStream(
        Format("GetLogFile exception: [%s] %s",
               {GetExceptionClassName(e), WithoutDirectories(GetExceptionText(e))}));
  }
}

}  // namespace korvane
