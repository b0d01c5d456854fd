// Operators: saving one (with the registers' side of its bindings), deleting one, listing the
// operators a caller is responsible for.
#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "cashregister/journal/register_table.h"
#include "foundation/core/json_mapper.h"
#include "foundation/core/json_writer.h"
#include "foundation/core/utils.h"
#include "foundation/db/db_helpers.h"
#include "service/access/operators.h"
#include "service/core/korvane_main.h"
#include "service/endpoints/request_guard.h"
#include "service/models/json_keys.h"

namespace korvane {

namespace {

// The body of SaveOperator: an operator whose role is read as a plain number, so that a role
// outside the known ones is told apart from a body that does not fit.
struct TOperatorRequest {
  std::int64_t id = 0;
  std::string name;
  std::string access_pin;
  std::int64_t role = 0;
  std::string email;
  std::int64_t owner_id = 0;
  TBindings bindings;
  boost::json::value custom_data;
};
BOOST_DESCRIBE_STRUCT(TOperatorRequest, (),
                      (id, name, access_pin, role, email, owner_id, bindings, custom_data))

// A stored register as the bindings steps see it.
struct TBoundRegister {
  std::int64_t ID = 0;
  std::uint32_t ofd_id = 0;
  std::int64_t owner_id = 0;
  TBindings bindings;
};

std::vector<TBoundRegister> BoundRegisters(const boost::json::array& stored) {
  std::vector<TBoundRegister> out;
  out.reserve(stored.size());
  for (const auto& value : stored) {
    if (!value.is_object()) continue;
    const auto& object = value.get_object();
    TBoundRegister r;
    r.ID = ObjectInt(object, "ID");
    r.ofd_id = static_cast<std::uint32_t>(ObjectInt(object, "ofd_id"));
    r.owner_id = ObjectInt(object, "owner_id");
    if (const auto* b = json_detail::FindKeyIgnoreCase(object, "bindings")) {
      try {
        FromJsonValue(*b, r.bindings);
      } catch (const std::exception&) {
        r.bindings.clear();
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Takes the registers in ofd_id order, so that two requests taking some of the same ones never
// wait on each other; the first that cannot be taken (17, 19, 69) ends the request, and the holds
// already made go back unsaved: nothing has been written yet.
std::vector<TKKMHold> TakeRegisters(TKorvaneMain& service, std::int64_t request_id,
                                    std::vector<std::uint32_t> ofd_ids) {
  std::sort(ofd_ids.begin(), ofd_ids.end());
  ofd_ids.erase(std::unique(ofd_ids.begin(), ofd_ids.end()), ofd_ids.end());
  std::vector<TKKMHold> holds;
  holds.reserve(ofd_ids.size());
  for (const std::uint32_t ofd_id : ofd_ids) holds.push_back(service.GetKKM(request_id, ofd_id));
  return holds;
}

std::string IdList(const std::vector<std::int64_t>& ids) {
  std::string out;
  for (const std::int64_t id : ids) out += (out.empty() ? "" : ", ") + std::to_string(id);
  return "[" + out + "]";
}

}  // namespace

void TKorvaneMain::SaveOperator(TRequestGuard& guard, TRestResponse& response) {
  const std::int64_t request_id = guard.RequestID();
  const TCashRegisterOperator& caller = guard.Operator();
  const auto rq = guard.ReadRequest<TOperatorRequest>();
  if (rq.role < lrAdministrator || rq.role > lrCashier) throw CreateResultError(rc::invalid_fields);
  TCashRegisterOperator op;
  op.id = rq.id;
  op.name = rq.name;
  op.access_pin = rq.access_pin;
  op.role = static_cast<TCashRegisterOperatorRole>(rq.role);
  op.email = rq.email;
  op.owner_id = caller.id;  // a new operator is the caller's
  op.bindings = rq.bindings;
  op.custom_data = rq.custom_data;
  if (!CheckPin(op.access_pin)) throw CreateResultError(rc::access_code_incorrect);

  TDBConnectionPtr connection = NewFDConnection(kKorvaneDBConnection);
  boost::json::array operators;
  if (!DBObjectListLoad(connection, CashRegisterOperatorTableName.Get(), operators, false))
    throw CreateResultError(rc::db_error);
  TBindingsHelper::Sort(op.bindings, {}, {});

  // An existing operator is changed only by its owner or by itself, and keeps its owner: an
  // operator that saves itself must not slip out of its administrator's hands. An id nobody has
  // is refused rather than reported as saved.
  bool sets_pin = op.id == 0;
  if (op.id != 0) {
    bool found = false;
    for (const auto& stored : ReadStored<TCashRegisterOperator>(operators)) {
      if (stored.id != op.id) continue;
      if (stored.owner_id != caller.id && stored.id != caller.id)
        throw CreateResultError(rc::invalid_operator_code);
      op.owner_id = stored.owner_id;
      sets_pin = !EqualsIgnoreCase(stored.access_pin, op.access_pin);
      found = true;
    }
    if (!found) throw CreateResultError(rc::invalid_operator_code);
  }

  // An operator is bound only to registers of the caller (or of nobody), or to those whose owner
  // bound it already. Checked before anything is written.
  boost::json::array stored_registers;
  const bool registers_read = ReadEveryRegisterObject(connection, stored_registers);
  if (!registers_read && !op.bindings.empty()) throw CreateResultError(rc::db_error);
  const std::vector<TBoundRegister> registers = BoundRegisters(stored_registers);
  for (const std::int64_t id : op.bindings) {
    const auto it = std::find_if(registers.begin(), registers.end(),
                                 [&](const TBoundRegister& r) { return r.ID == id; });
    if (it == registers.end() || (it->owner_id != 0 && it->owner_id != caller.id &&
                                  (op.id == 0 || !ContainsInt64(op.id, it->bindings))))
      throw CreateResultError(rc::kkm_access_denied);
  }

  // The registers whose side changes are taken before the first write, so that a register that
  // stays taken (69) leaves everything as it was. The PIN's uniqueness (12) is judged last, after
  // every other refusal: it would otherwise tell a caller which PINs are in use.
  std::vector<std::uint32_t> to_take;
  for (const auto& r : registers)
    if (ContainsInt64(r.ID, op.bindings) != (op.id != 0 && ContainsInt64(op.id, r.bindings)))
      to_take.push_back(r.ofd_id);

  // Whether it is saved (200) or refused as in use (12), a PIN set here tells whether somebody
  // holds it: it is a PIN check of the caller's address and of the caller, slowed and counted as
  // a wrong login PIN is, whatever it answers. Its wait comes before any register is taken and
  // holds no database connection.
  if (sets_pin) {
    SafeFreeConnection(connection);
    const std::string keys[] = {guard.Request().RemoteIP(), OperatorPenaltyKey(caller.id)};
    TPinPenalty::TTicket ticket = pin_penalty.Enter(keys);
    if (!ticket.Admitted()) throw EResultError::SlowedDown(ticket.Refusal());
    pin_penalty.Counted(keys);
    ticket.Leave();
    connection = NewFDConnection(kKorvaneDBConnection);
  }
  std::vector<TKKMHold> holds = TakeRegisters(*this, request_id, to_take);
  StoreOperator(op, connection);  // a new operator gets its id here
  for (auto& held : holds) {
    TCashRegister& reg = held.Register();
    const bool changed = ContainsInt64(reg.ID, op.bindings)
                             ? TBindingsHelper::Sort(reg.bindings, {op.id}, {})
                             : TBindingsHelper::Sort(reg.bindings, {}, {op.id});
    held.Release(changed);
  }
  BuildHttpResponse(request_id, &response, ToJson(op), 200);
}

void TKorvaneMain::StoreOperator(TCashRegisterOperator& op, TDBConnectionPtr& connection) {
  switch (SaveOperatorUnique(op, connection)) {
    case TSaveOperatorResult::saved:
      return;
    case TSaveOperatorResult::pin_taken:
      throw CreateResultError(rc::access_code_already_used);
    case TSaveOperatorResult::last_administrator:
      throw CreateResultError(rc::invalid_operator_code);
    case TSaveOperatorResult::read_failed:
      throw CreateResultError(rc::db_error);
    case TSaveOperatorResult::write_failed:
      break;
  }
  throw CreateResultError(rc::operator_save_error);
}

void TKorvaneMain::DeleteOperator(TRequestGuard& guard, TRestResponse& response) {
  const std::int64_t request_id = guard.RequestID();
  const TCashRegisterOperator& caller = guard.Operator();
  const std::int64_t id = RequestKeyInteger(guard.RequestData(), "id").value_or(0);
  if (id == 0) throw CreateResultError(rc::invalid_operator_code);
  TDBConnectionPtr connection = NewFDConnection(kKorvaneDBConnection);
  if (id == caller.id) {
    // Nobody deletes itself; the last administrator is answered as its demotion would be.
    boost::json::array stored;
    if (!DBObjectListLoad(connection, CashRegisterOperatorTableName.Get(), stored, false))
      throw CreateResultError(rc::db_error);
    throw CreateResultError(IsLastAdministrator(stored, id) ? rc::invalid_operator_code
                                                            : rc::operator_delete_error);
  }
  TCashRegisterOperator target;
  bool read_failed = false;
  if (!GetByField(target, connection, "ID", std::to_string(id), false, &read_failed))
    throw CreateResultError(read_failed ? rc::db_error : rc::invalid_operator_code);
  if (!CheckOwner(target.owner_id, caller.id)) throw CreateResultError(rc::invalid_operator_code);
  // What the operator owned passes to the caller (its owner), so that nothing is left that nobody
  // may manage; the registers that list it are unbound. All of them are read and taken first: a
  // failure there leaves the operator and every register as they were.
  boost::json::array stored_operators, stored_registers;
  if (!ReadEveryRegisterObject(connection, stored_registers)) throw CreateResultError(rc::db_error);
  std::vector<std::uint32_t> to_take;
  for (const auto& r : BoundRegisters(stored_registers))
    if (r.owner_id == id || ContainsInt64(id, r.bindings)) to_take.push_back(r.ofd_id);
  std::vector<TKKMHold> holds = TakeRegisters(*this, request_id, to_take);

  std::vector<std::int64_t> passed_operators, passed_registers;
  {
    // The operators are read again under the saves' lock: a demotion running meanwhile cannot
    // leave the service without an administrator together with this deletion.
    MutexLock lock(OperatorWriteMutex());
    if (!DBObjectListLoad(connection, CashRegisterOperatorTableName.Get(), stored_operators, false))
      throw CreateResultError(rc::db_error);
    if (IsLastAdministrator(stored_operators, id))
      throw CreateResultError(rc::invalid_operator_code);
    for (auto& owned : ReadStored<TCashRegisterOperator>(stored_operators)) {
      if (owned.owner_id != id || owned.id == id) continue;
      owned.owner_id = caller.id;
      if (!korvane::Update(owned, connection, false))
        throw CreateResultError(rc::operator_update_error);
      passed_operators.push_back(owned.id);
    }
    if (!korvane::Delete(target, connection, false))
      throw CreateResultError(rc::operator_delete_error);
  }
  for (auto& held : holds) {
    TCashRegister& reg = held.Register();
    bool changed = TBindingsHelper::Sort(reg.bindings, {}, {id});
    if (reg.owner_id == id) {
      reg.SetOwnerID(caller.id);
      passed_registers.push_back(reg.ofd_id);
      changed = true;
    }
    held.Release(changed);
  }
  if (!passed_operators.empty() || !passed_registers.empty())
    WriteLog(
        "[%d] DeleteOperator: operator %d deleted; its registers %s and operators %s now "
        "belong to operator %d",
        {request_id, id, IdList(passed_registers), IdList(passed_operators), caller.id}, ltGeneral);
  BuildHttpResponse(request_id, &response, rc::ok, 200);
}

void TKorvaneMain::GetOperatorList(TRequestGuard& guard, TRestResponse& response) {
  const TCashRegisterOperator& caller = guard.Operator();
  TDBConnectionPtr connection = NewFDConnection(kKorvaneDBConnection);
  boost::json::array stored;
  boost::json::array answer;
  if (DBObjectListLoad(connection, CashRegisterOperatorTableName.Get(), stored, true)) {
    for (auto& value : stored) {
      if (!value.is_object()) continue;
      const auto& object = value.get_object();
      if (ObjectInt(object, "owner_id") == caller.id || ObjectInt(object, "ID") == caller.id)
        answer.push_back(std::move(value));
    }
  }
  BuildHttpResponse(guard.RequestID(), &response, ToJson(boost::json::value(answer)), 200);
}

}  // namespace korvane
