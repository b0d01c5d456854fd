/*
 * Keeps cash register operators in one table, each row holding the operator's JSON without its id
 * next to an ID column. The file covers binding-list editing, the PIN syntax check and the lookup
 * of the calling operator by its access string. The lookup caches only lower-cased PIN → row ID
 * and re-reads that row on each call; a miss reloads the table and rebuilds the whole cache. Saves
 * that must keep PINs unique and an administrator present go through SaveOperatorUnique under one
 * process-wide mutex. CheckDefaultAdministrator runs at start and uses GetByField and
 * SaveOperatorUnique to create the first administrator.
 */
#include "service/access/operators.h"

#include <algorithm>
#include <climits>

#include <boost/json/value.hpp>

#include "cashregister/journal/cash_register.h"
#include "foundation/core/env_settings.h"
#include "foundation/core/json_mapper.h"
#include "foundation/core/json_writer.h"
#include "foundation/core/result_codes.h"
#include "foundation/core/utils.h"
#include "foundation/db/db_helpers.h"

namespace korvane {

// ---- binding lists ----

void TBindingsHelper::Add(TBindings& list, std::int64_t value) {
  // A linear scan, so the cost grows with the list.
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

void TBindingsHelper::Delete(TBindings& list, std::int64_t value) {
  // Walking from the back means the element moved into slot i was already checked. Order is not
  // kept: [5,7,5,9] without 5 gives [9,7].
  for (std::size_t i = list.size(); i-- > 0;) {
    if (list[i] != value) continue;
    list[i] = list.back();
    list.pop_back();
  }
}

bool TBindingsHelper::Sort(TBindings& list, const TBindings& add_list,
                           const TBindings& exclude_list) {
  // With both lists empty there is nothing to add and nothing to remove, whatever exclude_list
  // holds.
  if (list.empty() && add_list.empty()) return false;
  const std::size_t old_length = list.size();
  TBindings merged = add_list;
  merged.insert(merged.end(), list.begin(), list.end());
  list = std::move(merged);
  // A non-empty add_list always counts as a change, even when its values were present already.
  bool changed = list.size() != old_length;
  const auto contains = [](const TBindings& l, std::int64_t v, std::size_t from) {
    return std::find(l.begin() + static_cast<std::ptrdiff_t>(from), l.end(), v) != l.end();
  };
  for (std::size_t i = list.size(); i-- > 0;) {
    // An entry is dropped if it is excluded or appears again later. For example, list [3,1] with
    // add [1] merges to [1,3,1], drops the first 1, then sorts to [1,3].
    if (contains(exclude_list, list[i], 0) || contains(list, list[i], i + 1)) {
      changed = true;
      list[i] = list.back();
      list.pop_back();
    }
  }
  // An unchanged list is returned in its existing order, so it is not necessarily sorted.
  if (changed) std::sort(list.begin(), list.end());
  return changed;
}

// ---- storage ----

namespace {

// Holds the caller's connection by reference, so the pointer the caller owns is freed on every
// return path when enabled.
struct TCloseOnExit {
  TDBConnectionPtr& connection;
  bool enabled;
  ~TCloseOnExit() {
    if (enabled) SafeFreeConnection(connection);
  }
};

// The stored form: the operator's JSON without its id (the row's ID holds it).
boost::json::object StoredObject(const TCashRegisterOperator& op) {
  boost::json::value v = ToJsonValue(op);
  // The id lives in the row's ID column, so it is removed from the stored JSON.
  v.as_object().erase("id");
  return std::move(v.as_object());
}

// Renders scalars as text so that a number and a string compare alike. Null, arrays and objects
// give empty text.
std::string ValueText(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_:
      return FormatJsonDouble(v.get_double());
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    default:
      return {};
  }
}

// Keys match without regard to case. The first match in the object's order wins.
const boost::json::value* FindKey(const boost::json::object& o, std::string_view name) {
  for (const auto& kv : o)
    if (EqualsIgnoreCase(kv.key(), name)) return &kv.value();
  return nullptr;
}

bool IsAdministratorRow(const boost::json::object& o) {
  const boost::json::value* role = FindKey(o, "role");
  // A role stored as the number 1 or the string "1" both count.
  return role && ValueText(*role) == "1";
}

}  // namespace

Mutex& OperatorWriteMutex() {
  // A function-local static is created once, on first use, and its initialization is thread-safe.
  static Mutex m;
  return m;
}

bool IsLastAdministrator(const boost::json::array& stored, std::int64_t id) {
  const std::string id_text = std::to_string(id);
  bool is_one = false;
  for (const auto& item : stored) {
    if (!item.is_object() || !IsAdministratorRow(item.get_object())) continue;
    const boost::json::value* row_id = FindKey(item.get_object(), "ID");
    // The first administrator row with another ID, or with no ID, ends the search. Administrators
    // with IDs 4 and 9 make id 4 not the last.
    if (!row_id || ValueText(*row_id) != id_text) return false;  // another administrator
    is_one = true;
  }
  return is_one;
}

bool Save(TCashRegisterOperator& op, TDBConnectionPtr& connection, bool close_connection) {
  if (!connection) return false;
  // Update receives the close flag itself, so the guard below is only built for an insert and the
  // connection is not freed twice.
  if (op.id != 0) return Update(op, connection, close_connection);
  TCloseOnExit close{connection, close_connection};
  boost::json::object stored = StoredObject(op);
  if (!JSON_Object_Save(connection.get(), stored, CashRegisterOperatorTableName.Get()))
    return false;
  // Reads the ID that the save leaves in `stored`; `at` throws if it is absent.
  op.id = stored.at("ID").to_number<std::int64_t>();
  return true;
}

bool Update(TCashRegisterOperator& op, TDBConnectionPtr& connection, bool close_connection) {
  if (!connection) return false;
  // The guard is built before the id check, so a rejected id still frees the connection when
  // asked.
  TCloseOnExit close{connection, close_connection};
  if (op.id <= 0) return false;
  boost::json::object stored = StoredObject(op);
  stored["ID"] = op.id;
  return JSON_Object_Update(connection.get(), stored, CashRegisterOperatorTableName.Get());
}

bool Delete(TCashRegisterOperator& op, TDBConnectionPtr& connection, bool close_connection) {
  return DBObjectDelete(connection, op.id, CashRegisterOperatorTableName.Get(), close_connection);
}

bool GetByField(TCashRegisterOperator& op, TDBConnectionPtr& connection,
                std::string_view field_name, std::string_view field_value, bool close_connection,
                bool* read_failed) {
  op = {};
  // Failure is reported until the load succeeds, so every early return before it reads as a failed
  // read.
  if (read_failed) *read_failed = true;
  if (!connection) return false;
  boost::json::array list;
  if (!DBObjectListLoad(connection, CashRegisterOperatorTableName.Get(), list, close_connection))
    return false;
  if (read_failed) *read_failed = false;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    const boost::json::value* v = FindKey(item.get_object(), field_name);
    if (!v || !EqualsIgnoreCase(ValueText(*v), field_value)) continue;
    try {
      // A matching row that fails to parse ends the search with false and read_failed false; later
      // rows are not tried.
      FromJsonValue(item, op);
      return true;
    } catch (const std::exception&) {
      op = {};
      return false;
    }
  }
  return false;
}

TSaveOperatorResult SaveOperatorUnique(TCashRegisterOperator& op, TDBConnectionPtr& connection) {
  // The lock is held from the load through the final Save, and the load keeps the connection open
  // for that Save.
  MutexLock lock(OperatorWriteMutex());
  boost::json::array list;
  if (!DBObjectListLoad(connection, CashRegisterOperatorTableName.Get(), list, false))
    return TSaveOperatorResult::read_failed;
  // Nobody could manage the registers and operators any more, and a restart would not help:
  // the default administrator is made only while its PIN is free.
  if (op.id != 0 && op.role != lrAdministrator && IsLastAdministrator(list, op.id))
    return TSaveOperatorResult::last_administrator;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    const boost::json::value* pin = FindKey(item.get_object(), "access_pin");
    const boost::json::value* id = FindKey(item.get_object(), "ID");
    if (!pin || !id || !EqualsIgnoreCase(ValueText(*pin), op.access_pin)) continue;
    // A row holding the PIN under the operator's own ID is the operator itself. For id 0, any
    // other row with that PIN rejects the save.
    if (ValueText(*id) != std::to_string(op.id)) return TSaveOperatorResult::pin_taken;
  }
  return Save(op, connection, false) ? TSaveOperatorResult::saved
                                     : TSaveOperatorResult::write_failed;
}

// ---- PINs and roles ----

bool CheckPin(std::string_view value) {
  // The length counts the raw text, including leading blanks, a sign and a prefix.
  if (value.size() < 4 || value.size() > 8) return false;
  std::size_t i = 0;
  while (i < value.size() && value[i] == ' ') ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  int base = 10;
  if (i < value.size() && value[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < value.size() && value[i] == '0' &&
             (value[i + 1] == 'x' || value[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // A sign or prefix with no digits after it is rejected.
  if (i == value.size()) return false;
  std::int64_t magnitude = 0;
  for (; i < value.size(); ++i) {
    const char c = value[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    magnitude = magnitude * base + digit;
    if (magnitude > 0xFFFFFFFFLL) return false;
  }
  std::int64_t number = negative ? -magnitude : magnitude;
  if (base == 10 && (number > INT32_MAX || number < INT32_MIN)) return false;
  // A hexadecimal form covers the 32 bits, as the run time's conversion reads it.
  if (base == 16) number = static_cast<std::int32_t>(static_cast<std::uint32_t>(number));
  // For example, "  -1" passes the length check, reads as −1 and is rejected.
  return number != -1;
}

bool CheckOperators(const TCashRegisterOperator& tmp, const TCashRegisterOperator& new_op) {
  // Different PINs pass, and so does the same operator keeping its PIN.
  return !EqualsIgnoreCase(tmp.access_pin, new_op.access_pin) || tmp.id == new_op.id;
}

TCashRegisterOperatorRole ValidRole(TCashRegisterOperatorRole role) noexcept {
  // This depends on the roles from administrator to cashier being contiguous enumerator values.
  return role >= lrAdministrator && role <= lrCashier ? role : lrUnknown;
}

// ---- the caller's lookup ----

TDBQuery TOperatorLookup::RowQuery(std::int64_t id) {
  const std::string table = CashRegisterOperatorTableName.Get();
  // The table name is spliced into the SQL text, so it is checked first. The id is bound as the
  // parameter p0.
  if (!IsValidDBTableName(table)) throw EDBError("invalid operator table name");
  return {"SELECT `Object` FROM `" + table + "` WHERE `ID` = :p0;", {{"p0", id}}};
}

std::optional<TDBQuery> TOperatorLookup::RememberedRowQuery(std::string_view access_string) const {
  if (access_string.empty()) return std::nullopt;
  std::int64_t id = 0;
  {
    MutexLock lock(mutex_);
    // The key is lower-cased, as Find stores it. The lock covers only the map lookup.
    if (auto it = by_pin_.find(LowerCopy(access_string)); it != by_pin_.end()) id = it->second;
  }
  // An id of 0 means nothing is remembered for this string, so the caller must fall back to Find's
  // full read.
  if (id == 0) return std::nullopt;
  return RowQuery(id);
}

std::optional<TCashRegisterOperator> TOperatorLookup::FromRememberedRow(
    std::string_view access_string, const TDBQuery& query, const TDBResult& result) const {
  if (result.Empty()) return std::nullopt;
  auto parsed = TryParseJson(result.Row(0).AsString("Object"));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // The row's JSON has no id, so the ID bound into the query is put back before parsing. An
  // exception from FromJsonValue reaches the caller; within Find it becomes db_error.
  parsed->as_object()["ID"] = DBValueToInt64(query.params.Get("p0"));
  TCashRegisterOperator op;
  FromJsonValue(*parsed, op);
  // The row may have changed its PIN since it was remembered.
  if (!EqualsIgnoreCase(op.access_pin, access_string)) return std::nullopt;
  return op;
}

TCashRegisterOperator TOperatorLookup::Find(std::string_view access_string,
                                            std::string_view connection_def) {
  // An empty access string proves nothing, whatever PIN an operator was stored with.
  if (access_string.empty()) return {};
  const std::string key = LowerCopy(access_string);
  try {
    TDBConnectionPtr connection = NewFDConnection(connection_def);
    if (const auto query = RememberedRowQuery(access_string)) {
      const auto op = FromRememberedRow(access_string, *query,
                                        QueryOpenSQL(*connection, query->sql, query->params));
      if (op) return *op;
    }
    // A miss: read every operator once and remember where each PIN is (the first row wins).
    boost::json::array list =
        DBObjectListLoad(connection, CashRegisterOperatorTableName.Get(), true);
    std::unordered_map<std::string, std::int64_t> fresh;
    TCashRegisterOperator found;
    for (const auto& item : list) {
      if (!item.is_object()) continue;
      const boost::json::value* pin = FindKey(item.get_object(), "access_pin");
      if (!pin || !pin->is_string() || pin->get_string().empty()) continue;
      const std::string pin_key = LowerCopy(std::string_view(pin->get_string()));
      // A row without ID makes `at` throw, which becomes db_error.
      const auto row_id = item.get_object().at("ID").to_number<std::int64_t>();
      // For a PIN held by several rows only the first is remembered and can be found.
      if (!fresh.emplace(pin_key, row_id).second) continue;
      if (pin_key == key && found.id == 0) {
        try {
          FromJsonValue(item, found);
        } catch (const std::exception&) {
          // A row that fails to parse leaves the caller unknown rather than raising an error.
          found = {};
        }
      }
    }
    MutexLock lock(mutex_);
    // The map is replaced whole, so PINs deleted elsewhere are forgotten.
    by_pin_ = std::move(fresh);
    return found;
  } catch (const std::exception&) {
    // Not an unknown caller: a wrong-PIN answer would send the till's cashier away and count
    // against its address.
    throw CreateResultError(rc::db_error);
  }
}

void TOperatorLookup::Clear() {
  MutexLock lock(mutex_);
  // After this, the next Find for any PIN reads the whole table.
  by_pin_.clear();
}

std::size_t TOperatorLookup::Size() const {
  MutexLock lock(mutex_);
  return by_pin_.size();
}

// ---- the default administrator ----

namespace {

// The setting's own rule, stricter than CheckPin: a sign or a hexadecimal form is no PIN a till
// keypad types.
bool IsDecimalPin(std::string_view pin) {
  // For example, "0x12" passes CheckPin but fails here.
  return pin.size() >= 4 && pin.size() <= 8 &&
         std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string CheckDefaultAdministrator(TDBConnectionPtr& connection, const TOperatorLog& log) {
  TCashRegisterOperator existing;
  bool read_failed = true;
  // Role "1" is matched as text. The connection stays open for the save below.
  if (GetByField(existing, connection, "role", "1", false, &read_failed)) return {};
  if (read_failed) {
    // Without a read that succeeded nobody knows whether an administrator exists: making one
    // now could make a second.
    log("CheckDefaultAdministrator: the operators cannot be read; no administrator created", true);
    return {};
  }
  TCashRegisterOperator admin;
  admin.name = "Administrator";
  admin.access_pin = EnvSetting("KORVANE_ADMIN_PIN");
  admin.role = lrAdministrator;
  // A service nobody can administer would answer every call 5 or 71.
  std::string problem;
  if (!IsDecimalPin(admin.access_pin)) {
    problem =
        "KORVANE_ADMIN_PIN must be a PIN of 4 to 8 digits while no administrator is stored; the "
        "service does not start";
  } else {
    // admin.id is 0, so this inserts and the last-administrator check is skipped.
    switch (SaveOperatorUnique(admin, connection)) {
      case TSaveOperatorResult::saved:
        log("CheckDefaultAdministrator: default administrator created (id " +
                std::to_string(admin.id) + ")",
            false);
        return {};
      case TSaveOperatorResult::pin_taken:
        problem =
            "KORVANE_ADMIN_PIN is held by another operator while no administrator is stored; set "
            "a PIN nobody holds; the service does not start";
        break;
      // A failed read or write here is logged as an error, yet the empty return lets the service
      // start.
      default:
        log("CheckDefaultAdministrator: the default administrator cannot be stored", true);
        return {};
    }
  }
  // Only the fixed problem text is logged, never the PIN.
  log("CheckDefaultAdministrator: " + problem, true);
  return problem;
}

}  // namespace korvane
