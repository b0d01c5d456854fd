// Cash register management: version, printer and OFD lists, factory numbers, and adding,
// changing, listing and deleting registers with the operators' side of their bindings.
#include <algorithm>
#include <optional>
#include <vector>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "cashregister/engine/reg_info.h"
#include "cashregister/journal/journal.h"
#include "cashregister/journal/register_table.h"
#include "cashregister/journal/vendor_id.h"
#include "foundation/core/json_mapper.h"
#include "foundation/core/json_writer.h"
#include "foundation/core/utils.h"
#include "foundation/db/db_helpers.h"
#include "service/access/operators.h"
#include "service/access/register_visibility.h"
#include "service/core/korvane_main.h"
#include "service/endpoints/request_guard.h"
#include "service/logs/log_archive.h"
#include "service/models/json_keys.h"
#include "service/models/kkm_models.h"

namespace korvane {

void TKorvaneMain::GetVersionInfo(TRestRequest& request, TRestResponse& response) {
  TVersionRecordResponse answer;
  answer.current = {std::string(kVersionName), static_cast<std::int32_t>(kVersionCode)};
  answer.startTime = FStartTime;
  answer.currentTime = Now();
  BuildHttpResponse(EventTimestamp(request), &response, ToJson(answer), 200);
}

void TKorvaneMain::GetPrinterList(TRequestGuard& guard, TRestResponse& response) {
  BuildHttpResponse(guard.RequestID(), &response, "[]", 200);
}

void TKorvaneMain::GetOFDList(TRequestGuard& guard, TRestResponse& response) {
  const auto wanted = guard.ReadRequest<TSimpleOFDRecord>();
  std::vector<TSimpleOFDRecord> answer;
  for (const auto& entry : *ofdList.Snapshot())
    if (wanted.uid.empty() || EqualsIgnoreCase(wanted.uid, entry.uid))
      answer.push_back({entry.uid, entry.name});
  BuildHttpResponse(guard.RequestID(), &response, ToJson(answer), 200);
}

void TKorvaneMain::GetVendorId(TRequestGuard& guard, TRestResponse& response) {
  const std::string uid = RequestKeyText(guard.RequestData(), "ofd_uid").value_or("");
  const TOfdRecord entry = ofdList.GetOFDByUID(uid);
  TVendorIdResponse answer;
  answer.vendor_id = MakeVendorID(BuildVendorIDPrefix(entry.vendorIdPrefix));
  answer.manufacture_date = VendorIDToDate(answer.vendor_id);
  BuildHttpResponse(guard.RequestID(), &response, ToJson(answer), 200);
}

void TKorvaneMain::ForEachVisibleRegister(
    std::int64_t ofd_id, const TCashRegisterOperator& op, std::string_view caller,
    const std::function<void(std::int64_t, std::string_view)>& visit) {
  TDBResult rows;
  try {
    TDBConnectionPtr connection = NewFDConnection(kKorvaneDBConnection);
    rows = ReadEveryRegisterRow(*connection);
  } catch (const std::exception& e) {
    WriteLog("TKorvaneMain.%s exception: [%s] %s",
             {caller, GetExceptionClassName(e), GetExceptionText(e)}, ltError);
  }
  // Every row is read, but only the rows the caller may see are handed on.
  TRegisterVisibilityKeys keys;
  std::string copy;
  for (std::size_t i = 0; i < rows.RowCount(); ++i) {
    const TDBRow row = rows.Row(i);
    const std::int64_t id = row.AsInt64("ID");
    const std::string_view text = ObjectText(row, copy);
    if (!ReadRegisterVisibilityKeys(text, keys)) continue;
    if (ofd_id != 0 && keys.ofd_id != ofd_id) continue;
    if (!VisibleTo(id, keys, op)) continue;
    visit(id, text);
  }
}

void TKorvaneMain::GetKKMList(TRequestGuard& guard, TRestResponse& response) {
  const TCashRegisterOperator& op = guard.Operator();
  // A missing or unreadable "ofd_id" (or 0) lists every visible register; a number that cannot
  // be an OFD register number matches none.
  const std::int64_t filter =
      RequestKeyInteger(guard.RequestData(), "ofd_id").value_or(0);
  TJsonWriter w(false);
  w.BeginArray();
  // The busy list, read once and only when a row names an instance with a document in flight.
  std::optional<std::vector<TKKMBusyRecord>> busy;
  if (filter == 0 || IsValidOfdId(filter)) {
    ForEachVisibleRegister(filter, op, "GetKKMList", [&](std::int64_t id, std::string_view text) {
      TCashRegister reg;
      std::string in_flight_instance;
      try {
        boost::json::value stored = *TryParseJson(text);
        boost::json::object& object = stored.as_object();
        object["ID"] = id;
        if (const auto* named = object.if_contains(kInFlightInstanceKey);
            named && named->is_string())
          in_flight_instance = std::string(named->as_string());
        reg.FromJSON(stored);
      } catch (const std::exception& e) {
        WriteLog("TKorvaneMain.GetKKMList exception (ID: %d): [%s] %s",
                 {id, GetExceptionClassName(e), GetExceptionText(e)}, ltError);
        return;
      }
      // A row that names an instance was written offline only because a document of the online
      // register was at the OFD: while that instance still holds the register, the register is
      // online. An instance that died meanwhile holds nothing: offline, its document queued.
      if (reg.is_offline && !in_flight_instance.empty()) {
        if (!busy) busy = BusyListSnapshot();
        const bool sending = std::any_of(busy->begin(), busy->end(), [&](const TKKMBusyRecord& e) {
          return e.ofd_id == reg.ofd_id && EqualsIgnoreCase(e.handler_guid, in_flight_instance);
        });
        if (sending) {
          reg.is_offline = false;
          reg.offline_start_date = TDateTime{};
        }
      }
      w.RawJson(reg.AsJSON_Public());
    });
  }
  w.EndArray();
  BuildHttpResponse(guard.RequestID(), &response, w.Take(), 200);
}

void TKorvaneMain::SaveKKM(TRequestGuard& guard, TRestResponse& response) {
  const std::int64_t request_id = guard.RequestID();
  const TCashRegisterOperator& op = guard.Operator();
  auto rq = guard.ReadRequest<TCashRegisterRequest>();
  if (!IsValidOfdId(rq.ofd_id)) throw CreateResultError(rc::invalid_kkm_ofd_id);
  const auto ofd_id = static_cast<std::uint32_t>(rq.ofd_id);
  ofdList.GetOFDByUID(rq.ofd_uid);  // an unknown uid ends the request before anything is taken
  TBindingsHelper::Sort(rq.bindings, {}, {});

  // A register that is not stored yet stays taken from the lookup to its save, so that a second
  // save of the same new register waits and then finds it stored.
  TKKMHold held = GetKKM(request_id, ofd_id, TAbsentKKM::keep);
  TCashRegister& reg = held.Register();
  const bool is_new = !reg.IsAssigned();
  if (!is_new && reg.owner_id != 0 && reg.owner_id != op.id)
    throw CreateResultError(rc::kkm_access_denied);  // the holder releases without saving
  CheckBindableOperators(rq.bindings, is_new ? TBindings{} : reg.bindings, op.id);
  if (is_new) {
    // A number deleted and added again is a new register: its log must not hold the earlier
    // register's sales.
    bool moved_all = true;
    const std::string aside = SetAsideRegisterLog(FLogger, ofd_id, moved_all);
    if (!aside.empty())
      WriteLog("KKM %d: the log of an earlier register with this number is kept as %s%s",
               {ofd_id, aside, moved_all ? "" : " (some days could not be moved)"},
               moved_all ? ltGeneral : ltError);
    reg.SetNil();
    reg.AssignFrom(rq);
    reg.ofd_id = ofd_id;
    reg.ofd_token = rq.ofd_token;
    reg.ofd_uid = rq.ofd_uid;
    reg.SetLogger(FLogger);
    reg.SetDBConnectionName(kKorvaneDBConnection);
    WriteLog("New KKM added: %d", {ofd_id}, ltInfo);
  }
  reg.SetEventTimestamp(request_id);
  reg.SetCheckVendorIDProc(&CheckVendorID);
  reg.SetOFD(ofdList.GetOFDByUID(reg.ofd_uid));
  reg.SetOwnerID(op.id);
  if (rq.ofd_token != 0) reg.ofd_token = rq.ofd_token;
  reg.use_software_vpn = rq.use_software_vpn;

  RequestRegInfo(reg);  // its failure releases without saving: a new register is not stored

  reg.AssignFrom(rq);
  if (is_new) reg.auto_withdraw_money = true;

  if (is_new) {
    // Stored first, so that the operators receive the register's real row id.
    if (!SaveRegisterObject(reg)) throw CreateResultError(rc::kkm_save_error);
  }
  SyncOperatorBindings(reg);
  DoInit(reg, false);
  std::string answer;
  try {
    answer = reg.AsJSON_Public();
  } catch (const std::exception&) {
    held.Release(true);
    throw CreateResultError(rc::source_object_deserialization_error);
  }
  held.Release(true);
  BuildHttpResponse(request_id, &response, answer, 200);
}

void TKorvaneMain::CheckBindableOperators(const TBindings& wanted, const TBindings& listed,
                                          std::int64_t caller_id) {
  if (std::all_of(wanted.begin(), wanted.end(),
                  [&](std::int64_t id) { return id == caller_id || ContainsInt64(id, listed); }))
    return;
  TDBConnectionPtr connection = NewFDConnection(kKorvaneDBConnection);
  boost::json::array stored;
  if (!DBObjectListLoad(connection, CashRegisterOperatorTableName.Get(), stored, false))
    throw CreateResultError(rc::db_error);
  const auto operators = ReadStored<TCashRegisterOperator>(stored);
  for (const std::int64_t id : wanted) {
    if (id == caller_id || ContainsInt64(id, listed)) continue;
    const auto it = std::find_if(operators.begin(), operators.end(),
                                 [&](const TCashRegisterOperator& o) { return o.id == id; });
    if (it == operators.end() || it->owner_id != caller_id)
      throw CreateResultError(rc::invalid_operator_code);
  }
}

void TKorvaneMain::SyncOperatorBindings(const TCashRegister& reg) {
  TDBConnectionPtr connection = NewFDConnection(kKorvaneDBConnection);
  boost::json::array stored;
  if (!DBObjectListLoad(connection, CashRegisterOperatorTableName.Get(), stored, false)) return;
  for (auto& op : ReadStored<TCashRegisterOperator>(stored)) {
    const bool listed_by_register = ContainsInt64(op.id, reg.bindings);
    const bool lists_register = ContainsInt64(reg.ID, op.bindings);
    bool changed = false;
    if (!listed_by_register && lists_register)
      changed = TBindingsHelper::Sort(op.bindings, {}, {reg.ID});
    else if (listed_by_register && !lists_register)
      changed = TBindingsHelper::Sort(op.bindings, {reg.ID}, {});
    if (changed) korvane::Save(op, connection, false);  // a failed save is not reported
  }
}

void TKorvaneMain::DeleteKKM(TRequestGuard& guard, TRestResponse& response) {
  const std::int64_t request_id = guard.RequestID();
  const TCashRegisterOperator& op = guard.Operator();
  const std::int64_t wanted =
      RequestKeyInteger(guard.RequestData(), "ofd_id").value_or(0);
  if (!IsValidOfdId(wanted)) throw CreateResultError(rc::invalid_kkm_ofd_id);
  TKKMHold held = GetKKM(request_id, static_cast<std::uint32_t>(wanted));
  TCashRegister& reg = held.Register();
  if (reg.owner_id != 0 && reg.owner_id != op.id) throw CreateResultError(rc::kkm_access_denied);
  if (GetOfflineQueueStartDate(reg, "DeleteKKM").ms > 0)
    throw CreateResultError(rc::kkm_has_offline_queue);
  if (reg.shift_state == ssOpened) throw CreateResultError(rc::kkm_shift_is_not_closed);
  TDBConnectionPtr connection = NewFDConnection(kKorvaneDBConnection);
  if (!DeleteRegisterRow(connection, reg.ID)) throw CreateResultError(rc::kkm_delete_error);
  // No operator lists the register any more.
  reg.bindings.clear();
  SyncOperatorBindings(reg);
  held.Release(false);  // its row is gone
  BuildHttpResponse(request_id, &response, rc::ok, 200);
}

}  // namespace korvane
