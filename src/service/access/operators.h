// Operators: their storage in the operators table, the binding lists, the PIN rule, the lookup of
// the calling operator by its access string and the default administrator made at start.
//
// The lookup keeps no copy of an operator: it remembers only which row held a PIN and reads that
// row again at every use (checking it still holds that PIN), so a PIN, role or binding changed by
// another instance counts from the next request on. Only a miss reads the whole table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/array.hpp>

#include "cashregister/journal/cash_register_operator.h"
#include "foundation/core/thread_annotations.h"
#include "foundation/db/db.h"

namespace korvane {

// ---- binding lists ----

struct TBindingsHelper {
  static int Length(const TBindings& list) noexcept { return static_cast<int>(list.size()); }
  // Appends value unless it is present already.
  static void Add(TBindings& list, std::int64_t value);
  // Removes every occurrence; each removed entry's place is taken by the last one.
  static void Delete(TBindings& list, std::int64_t value);
  // add_list in front of the list, then repeats and excluded values removed and the list sorted.
  // False (list untouched) when nothing was added and nothing removed.
  static bool Sort(TBindings& list, const TBindings& add_list, const TBindings& exclude_list);
};

// ---- storage (each operation frees the connection when close_connection is set) ----

// Insert when id is 0 (setting id), else Update. False after three failed attempts.
bool Save(TCashRegisterOperator& op, TDBConnectionPtr& connection, bool close_connection);
bool Update(TCashRegisterOperator& op, TDBConnectionPtr& connection, bool close_connection);
bool Delete(TCashRegisterOperator& op, TDBConnectionPtr& connection, bool close_connection);
// Clears op, then loads the first stored operator whose key field_name (any letter case) has the
// value field_value, both compared as text without regard to ASCII case. False, op empty, when
// none matches or the table cannot be read; `read_failed` tells the two apart.
bool GetByField(TCashRegisterOperator& op, TDBConnectionPtr& connection,
                std::string_view field_name, std::string_view field_value, bool close_connection,
                bool* read_failed = nullptr);

// Saves op when no other operator holds its PIN (compared as the lookup compares, without regard
// to ASCII case) and the save leaves an administrator: the last one keeps its role. The checks
// and the write are one step for every save of this process (OperatorWriteMutex), so two saves
// cannot both pass them. Endpoints that store operators save through this.
enum class TSaveOperatorResult { saved, pin_taken, read_failed, write_failed, last_administrator };
TSaveOperatorResult SaveOperatorUnique(TCashRegisterOperator& op, TDBConnectionPtr& connection);
// Held by every save and by a deletion from its fresh read of the operators to its last write:
// what one judged on that read cannot be changed by another meanwhile.
Mutex& OperatorWriteMutex();
// The stored operator `id` (rows as DBObjectListLoad reads them) is an administrator and no
// other row is one.
bool IsLastAdministrator(const boost::json::array& stored, std::int64_t id);

// ---- PINs and roles ----

// 4 to 8 characters that read as a whole as a signed 32-bit integer other than -1 (leading
// blanks, a sign and the hexadecimal prefixes "$" and "0x" are accepted).
bool CheckPin(std::string_view value);
// False when the two are different operators (ids differ) with the same PIN; PINs are compared
// without regard to ASCII case, as the lookup compares them.
bool CheckOperators(const TCashRegisterOperator& tmp, const TCashRegisterOperator& new_op);
inline bool CheckOwner(std::int64_t owner_id, std::int64_t dest_id) noexcept {
  return owner_id == dest_id;
}
// The administrator the service made at start: the only operator no administrator owns. The
// service's own logs (every tenant's requests) are its alone.
inline bool IsDefaultAdministrator(const TCashRegisterOperator& op) noexcept {
  return op.role == lrAdministrator && op.owner_id == 0 && op.id != 0;
}
// A stored role outside 1..3 is no role at all.
TCashRegisterOperatorRole ValidRole(TCashRegisterOperatorRole role) noexcept;

// ---- the caller's lookup ----

// PIN (lower-cased) -> row ID, checked against the row at every use. One per service.
class TOperatorLookup {
 public:
  // The operator whose PIN equals access_string (ASCII case ignored); the empty record for an
  // empty access string or an unknown one. Raises 19 (db_error) when the table cannot be read.
  TCashRegisterOperator Find(std::string_view access_string, std::string_view connection_def);
  // The part of Find another read may share a round trip with: the query of the row remembered
  // for the access string (nullopt when none is), and the operator read from its result (nullopt
  // when the row no longer holds that PIN: then only Find can tell).
  std::optional<TDBQuery> RememberedRowQuery(std::string_view access_string) const;
  std::optional<TCashRegisterOperator> FromRememberedRow(std::string_view access_string,
                                                         const TDBQuery& query,
                                                         const TDBResult& result) const;
  void Clear();
  std::size_t Size() const;

 private:
  static TDBQuery RowQuery(std::int64_t id);
  mutable Mutex mutex_;
  std::unordered_map<std::string, std::int64_t> by_pin_ GUARDED_BY(mutex_);
};

// ---- the default administrator ----

// Makes sure an administrator exists: after a read of the operators table that succeeded and
// found no operator of role 1, stores "Administrator" with the PIN of the KORVANE_ADMIN_PIN
// setting. The PIN never reaches a log. `log` receives the lines (error lines flagged). Returns
// why the service must not start, empty when it may: no administrator is stored and none can be
// made, because the setting is not 4 to 8 decimal digits or another operator holds that PIN
// (nobody could administer the service).
using TOperatorLog = std::function<void(const std::string& line, bool error)>;
std::string CheckDefaultAdministrator(TDBConnectionPtr& connection, const TOperatorLog& log);

}  // namespace korvane
