// Operators: saving one (with the registers' side of its bindings), deleting one, listing the
// operators a caller is responsible for.
#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "foundation/db_helpers.h"
#include "foundation/json_mapper.h"
#include "foundation/json_writer.h"
#include "foundation/utils.h"
#include "service/json_keys.h"
#include "service/korvane_main.h"
#include "service/operators.h"
#include "service/request_guard.h"

namespace korvane {

namespace {

// The body of SaveOperator: an operator whose role is read as a plain number, so that a role
// outside the known ones is told apart from a body that does not fit.
struct TOperatorRequest {
  // Zero means a new operator; SaveOperator then stores it once before the registers are touched,
  // so that they can record its real id.
  std::int64_t id = 0;
  std::string name;
  std::string access_pin;
  // Read as a plain number and range-checked in SaveOperator before the cast to
  // TCashRegisterOperatorRole, so an unknown role is refused with invalid_fields.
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
  // Ids of the operators bound to this register, the register's side of the link that SaveOperator
  // and DeleteOperator keep in step.
  TBindings bindings;
};

// Entries that are not objects are skipped. A register whose bindings cannot be read gets empty
// bindings instead of failing the request, so it counts as binding nobody.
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

}  // namespace

void TKorvaneMain::SaveOperator(TRestRequest& request, TRestResponse& response) {
  TRequestGuard guard(*this, request, "SaveOperator");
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
  // The owner is always the caller, whatever owner_id the body carries.
  op.owner_id = caller.id;
  op.bindings = rq.bindings;
  op.custom_data = rq.custom_data;
  if (!CheckPin(op.access_pin)) throw CreateResultError(11);  // access_code_incorrect

  TDBConnectionPtr connection = NewFDConnection(kKorvaneDBConnection);
  boost::json::array operators;
  if (!DBObjectListLoad(connection, CashRegisterOperatorTableName.Get(), operators, false))
    throw CreateResultError(rc::db_error);
  TBindingsHelper::Sort(op.bindings, {}, {});

  // An existing operator is changed only by its owner or by itself; an id nobody has is refused
  // rather than reported as saved.
  bool found = op.id == 0;
  for (const auto& stored : ReadStored<TCashRegisterOperator>(operators)) {
    // Every stored operator is checked against the new one, its own stored row included.
    if (!CheckOperators(stored, op)) throw CreateResultError(12);  // access_code_already_used
    if (op.id != 0 && stored.id == op.id) {
      if (stored.owner_id != caller.id && stored.id != caller.id)
        throw CreateResultError(15);  // invalid_operator_code
      found = true;
    }
  }
  if (!found) throw CreateResultError(15);

  // An operator is bound only to registers of the caller (or of nobody), or to those whose owner
  // bound it already. Checked before anything is written.
  boost::json::array stored_registers;
  // A failed read stops the save only when the operator binds registers. Otherwise it goes on with
  // no registers and skips the register-side update.
  const bool registers_read =
      DBObjectListLoad(connection, CashRegisterTableName.Get(), stored_registers, false);
  if (!registers_read && !op.bindings.empty()) throw CreateResultError(rc::db_error);
  const std::vector<TBoundRegister> registers = BoundRegisters(stored_registers);
  for (const std::int64_t id : op.bindings) {
    const auto it = std::find_if(registers.begin(), registers.end(),
                                 [&](const TBoundRegister& r) { return r.ID == id; });
    // Example: the caller is 3, and register 5 is owned by operator 7. Binding to it is allowed
    // only if the operator already exists and register 5's bindings already list it.
    if (it == registers.end() || (it->owner_id != 0 && it->owner_id != caller.id &&
                                  (op.id == 0 || !ContainsInt64(op.id, it->bindings))))
      throw CreateResultError(71);  // kkm_access_denied
  }

  if (op.id == 0) StoreOperator(op, connection);  // the registers need its real id
  if (registers_read) {
    for (const auto& r : registers) {
      const bool wanted = ContainsInt64(r.ID, op.bindings);
      // Registers whose side already matches are skipped. If the operator now binds register 5 but
      // 5 lacks its id, the id is added. If 5 lists it but the operator no longer binds 5, it is
      // removed.
      if (wanted == ContainsInt64(op.id, r.bindings)) continue;
      TKKMHold held = GetKKM(request_id, r.ofd_id);
      TCashRegister& reg = held.Register();
      const bool changed = wanted ? TBindingsHelper::Sort(reg.bindings, {op.id}, {})
                                  : TBindingsHelper::Sort(reg.bindings, {}, {op.id});
      // Release is told whether Sort reported a change.
      held.Release(changed);
    }
  }
  // For a new operator this is its second write, after the registers already name its id.
  StoreOperator(op, connection);
  BuildHttpResponse(request_id, &response, ToJson(op), 200);
}

void TKorvaneMain::StoreOperator(TCashRegisterOperator& op, TDBConnectionPtr& connection) {
  switch (SaveOperatorUnique(op, connection)) {
    case TSaveOperatorResult::saved:
      return;
    case TSaveOperatorResult::pin_taken:
      throw CreateResultError(12);  // access_code_already_used
    case TSaveOperatorResult::read_failed:
      throw CreateResultError(rc::db_error);
    case TSaveOperatorResult::write_failed:
      break;
  }
  // write_failed leaves the switch and ends here, as does any result the cases do not name.
  throw CreateResultError(13);  // operator_save_error
}

void TKorvaneMain::DeleteOperator(TRestRequest& request, TRestResponse& response) {
  TRequestGuard guard(*this, request, "DeleteOperator");
  const std::int64_t request_id = guard.RequestID();
  const TCashRegisterOperator& caller = guard.Operator();
  // A missing or unreadable id becomes 0 and is refused with 15.
  const std::int64_t id = KeyInteger(ParseRequestData(guard.RequestData()), "id").value_or(0);
  if (id == 0) throw CreateResultError(15);          // invalid_operator_code
  if (id == caller.id) throw CreateResultError(16);  // operator_delete_error: nobody deletes itself
  TDBConnectionPtr connection = NewFDConnection(kKorvaneDBConnection);
  TCashRegisterOperator target;
  // A target that does not exist and one the caller may not own both give the same error 15.
  if (!GetByField(target, connection, "ID", std::to_string(id), false) ||
      !CheckOwner(target.owner_id, caller.id))
    throw CreateResultError(15);
  boost::json::array stored;
  // The operator is removed from every register before its own row is deleted. If the registers
  // cannot be read, that step is skipped and the delete still goes ahead.
  if (DBObjectListLoad(connection, CashRegisterTableName.Get(), stored, false)) {
    for (const auto& r : BoundRegisters(stored)) {
      if (!ContainsInt64(id, r.bindings)) continue;
      TKKMHold held = GetKKM(request_id, r.ofd_id);
      const bool changed = TBindingsHelper::Sort(held.Register().bindings, {}, {id});
      held.Release(changed);
    }
  }
  if (!korvane::Delete(target, connection, false)) throw CreateResultError(16);
  BuildHttpResponse(request_id, &response, rc::ok, 200);
}

void TKorvaneMain::GetOperatorList(TRestRequest& request, TRestResponse& response) {
  TRequestGuard guard(*this, request, "GetOperatorList");
  const TCashRegisterOperator& caller = guard.Operator();
  TDBConnectionPtr connection = NewFDConnection(kKorvaneDBConnection);
  boost::json::array stored;
  boost::json::array answer;
  // Both the operators the caller owns and the caller's own row are listed. A failed read answers
  // with an empty list and status 200.
  if (DBObjectListLoad(connection, CashRegisterOperatorTableName.Get(), stored, true)) {
    for (auto& value : stored) {
      if (!value.is_object()) continue;
      const auto& object = value.get_object();
      if (ObjectInt(object, "owner_id") == caller.id || ObjectInt(object, "ID") == caller.id)
        answer.push_back(std::move(value));
    }
  }
  // The response is identified by EventTimestamp(request), not by a guard request id.
  BuildHttpResponse(EventTimestamp(request), &response, ToJson(boost::json::value(answer)), 200);
}

}  // namespace korvane
