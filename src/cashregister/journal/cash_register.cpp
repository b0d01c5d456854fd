/*
 * Keeps a register's JSON forms, its lifecycle from load to Destroy, its per-request context and
 * its log channel. WriteRegister walks the public members through boost.describe, and both the
 * full and the public forms come from it, the public one without the private keys. Destroy first
 * retries a pending journal write, then stores the state only when its text differs from the last
 * committed text, then releases the connection and resets every field. SetDBConnectionName opens
 * the connection and then checks the last successful connect and the kept lifetime totals.
 */
#include "cashregister/journal/cash_register.h"

#include "cashregister/journal/journal.h"
#include "cashregister/journal/lifetime_totals.h"
#include "cashregister/journal/register_table.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/mp11.hpp>
#include <iterator>
#include <span>

#include "cashregister/journal/vendor_id.h"
#include "cashregister/proto/proto_json.h"
#include "cashregister/proto/service.pb.h"
#include "foundation/core/json_writer.h"
#include "foundation/core/main_thread.h"
#include "foundation/db/db_helpers.h"

namespace korvane {

TTableNameVar CashRegisterTableName{"cr_objects"};
TTableNameVar CashRegisterOperatorTableName{"cr_operators"};
TTableNameVar CashRegisterOperationsTableName{"cr_operations"};

// ---- embedded records ----

void TRegInfoRecord::Assign(const proto::service::TRegInfo& source) {
  TRegInfoRecord read;
  // Converted through JSON on the main thread into a local, so *this is replaced only after the
  // conversion has finished.
  SyncInMainThread([&] { read = FromJson<TRegInfoRecord>(ProtoToJson(source)); });
  *this = std::move(read);
}

std::string_view CommandTypeName(int command) {
  static constexpr std::string_view kNames[] = {
      "COMMAND_SYSTEM",          "COMMAND_TICKET",        "COMMAND_CLOSE_SHIFT",
      "COMMAND_REPORT",          "COMMAND_NOMENCLATURE",  "COMMAND_INFO",
      "COMMAND_MONEY_PLACEMENT", "COMMAND_CANCEL_TICKET", "COMMAND_AUTH"};
  // Command values 0..8 index the table, e.g. 3 gives COMMAND_REPORT; 127 and any other value are
  // named apart.
  if (command >= 0 && command < static_cast<int>(std::size(kNames))) return kNames[command];
  if (command == 127) return "COMMAND_RESERVED";
  return "UNKNOWN_COMMAND_TYPE";
}

// ---- JSON forms ----

namespace {

bool IsPrivateKey(std::string_view key) {
  // These keys are dropped from the public form; the full form keeps them.
  return key == "ofd_token" || key == "req_num" || key == "lifetime_totals";
}

std::string WriteRegister(const TCashRegister& r, bool indent, bool public_form) {
  TJsonWriter w(indent);
  w.BeginObject();
  using Members = boost::describe::describe_members<TCashRegister, boost::describe::mod_public>;
  // Keys follow the order in which the public members are described, each written under the
  // member's own name.
  boost::mp11::mp_for_each<Members>([&](auto D) {
    if (public_form && IsPrivateKey(D.name)) return;
    w.Key(D.name);
    WriteJsonValue(w, r.*D.pointer);
  });
  w.EndObject();
  return w.Take();
}

}  // namespace

void TCashRegister::SetNil() {
  // The connection is released before every field returns to its default.
  SafeFreeConnection(FDConnection);
  *this = TCashRegister();
}

void TCashRegister::FromJSON(const boost::json::value& value) {
  // Reset first, so a read that throws leaves a blank register rather than a half-read one.
  SetNil();
  TCashRegister read;
  FromJsonValue(value, read);
  *this = std::move(read);
}

void TCashRegister::FromJSON(std::string_view text) {
  SetNil();
  *this = FromJson<TCashRegister>(text);
}

std::string TCashRegister::AsJSON(bool indent) const {
  return WriteRegister(*this, indent, false);
}

// Parsed so that every amount keeps its digits on the way to the store.
boost::json::object TCashRegister::AsJSONObject() const {
  auto parsed = TryParseJson(AsJSON());
  if (!parsed || !parsed->is_object()) throw TJsonMapError("register JSON is not an object");
  return std::move(parsed->as_object());
}

std::string TCashRegister::AsJSON_Public(bool indent) const {
  return WriteRegister(*this, indent, true);
}

boost::json::object TCashRegister::AsJSONObject_Public() const {
  return boost::json::parse(AsJSON_Public()).as_object();
}

std::string TCashRegister::StoredRowText() const {
  boost::json::object stored = AsJSONObject();
  // The ID is kept out of the stored text; the in-flight instance is added only when set, so the
  // comparison in Destroy sees it.
  stored.erase("ID");
  if (!in_flight_instance_.empty()) stored[kInFlightInstanceKey] = in_flight_instance_;
  return WriteJson(boost::json::value(std::move(stored)));
}

void TCashRegister::Destroy() {
  if (FDConnection) {
    // A pending journal row is retried before the state is saved; if the retry fails, the state is
    // still saved without it.
    if (HasPendingWrite() && !RetryPendingWrite())
      WriteLog("TCashRegister.Destroy: the pending journal row is lost; the state is saved alone",
               ltError);
    try {
      // After a document the row holds this state already: a second write of the same text
      // would cost one more commit per request and change nothing.
      // A failed save keeps the stored row as it was; the caller is not told, the log is.
      if ((ID <= 0 || committed_row_text_.empty() || StoredRowText() != committed_row_text_) &&
          !SaveRegisterObject(*this))
        WriteLog("TCashRegister.Destroy: the state of ofd_id %d is not saved", {ofd_id}, ltError);
    } catch (const std::exception& e) {
      WriteLog("TCashRegister.Destroy exception (ofd_id: %d): [%s] %s",
               {ofd_id, GetExceptionClassName(e), GetExceptionText(e)}, ltError);
    } catch (...) {
      // Thrown on, it would keep the register busy: the hold is given back after Destroy.
      WriteLog("TCashRegister.Destroy exception (ofd_id: %d): [unknown]", {ofd_id}, ltError);
    }
    SafeFreeConnection(FDConnection);
  }
  // SetNil runs whether or not there was a connection.
  SetNil();
}

// ---- request context ----

void TCashRegister::SetDBConnectionName(std::string_view name) {
  // An empty name drops the connection and skips both checks.
  if (name.empty()) {
    SafeFreeConnection(FDConnection);
    return;
  }
  // An open connection is reused; the checks below still run again on every call with a name.
  if (!FDConnection) FDConnection = NewFDConnection(name);
  if (!FDConnection) return;
  // The last-connect check runs before the kept lifetime totals are checked.
  CheckLastSuccessConnect();
  CheckLifetimeTotalsOnLoad(*this);
}

void TCashRegister::CheckLastSuccessConnect() {
  korvane::CheckLastSuccessConnect(*this);
}

void TCashRegister::SetOFD(const TOfdRecord& value) {
  // ofd_uid follows the uid of the record just set.
  FOFD = value;
  ofd_uid = value.uid;
}

bool TCashRegister::SetOperator(const TCashRegisterOperator& value) {
  // Allowed when the register has no owner, the operator is its owner, or either side's bindings
  // list the other; a refused operator leaves FOperator as it was.
  const auto has = [](const TBindings& list, std::int64_t id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  const bool allowed =
      owner_id == 0 || owner_id == value.id || has(bindings, value.id) || has(value.bindings, ID);
  if (allowed) FOperator = value;
  return allowed;
}

TDateTime TCashRegister::GetManufactureDate() const {
  return VendorIDToDate(vendor_id);
}

// ---- log channel ----

void TCashRegister::WriteLog(const std::string& data, std::initializer_list<TFormatArg> params,
                             TLogType type) const {
  // Without parameters the text is written as it is; with them, formatting is skipped for a type
  // the logger does not admit.
  if (params.size() == 0) return WriteLog(data, type);
  if (!FLogger.Admits(type)) return;
  WriteLog(FormatOrRaw(data, params), type);
}

void TCashRegister::WriteLog(const std::string& data, TLogType type) const {
  if (!FLogger.Admits(type)) return;
  // A copy of the logger takes the kkm_<ofd_id> prefix, so the shared logger keeps its own.
  TLogger log = FLogger;
  log.LogPrefix = "kkm_" + std::to_string(ofd_id);
  // The prefix is put in front of the finished text, so a "%" in the text is never a format.
  std::string line;
  line.reserve(data.size() + 24);
  line.append("[").append(std::to_string(FEventTimestamp)).append("] ").append(data);
  // Secrets are masked in the finished line, timestamp included.
  log.WriteLog(MaskSecretsInJson(line), type);
}

}  // namespace korvane
