// The register table (CashRegisterTableName): one row per register with its stored text in
// "Object" and, beside it, the keys registers are found by: the register's ofd_id, whether it is
// offline, whether the OFD refused its token, and its last successful contact. The keys are
// written by the same statement as the text, so a take that misses the cache, a new register's
// save and the upload cycle read a few index entries instead of every register's text.
//
// A row whose keys are NULL (written by an earlier version, or by hand) is keyed from its text by
// KeyUnkeyedRegisterRows; until then every lookup reads it as a possible match, so a row is never
// missed for want of its keys. The text decides: a lookup checks each row it reads against it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cashregister/journal/cash_register.h"
#include "foundation/core/datetime.h"
#include "foundation/db/db.h"
#include "foundation/db/db_helpers.h"

namespace korvane {

// Rows keyed at once by KeyUnkeyedRegisterRows.
inline constexpr std::size_t kRegisterKeyingPage = 100;

struct TRegisterRowKeys {
  // 0: the text holds no register; kUnreadable: TCashRegister cannot read it, so a lookup of any
  // register reads the row too, as a read of the whole table would.
  static constexpr std::int64_t kUnreadable = -1;
  std::int64_t ofd_id = 0;
  bool is_offline = false;
  bool is_invalid_token = false;
  std::int64_t last_success_connect_ms = 0;  // TDateTime.ms; 0 while never in contact

  static TRegisterRowKeys Of(const TCashRegister& reg);
  // The keys of a stored text as TCashRegister reads it; a text it cannot read keys as none.
  static TRegisterRowKeys OfText(std::string_view text);
  // The key columns and their values, for a write of the row.
  TDBColumnValues Columns() const;
};

// The table with its key columns and their indexes; an existing table gains what it lacks and
// its unkeyed rows are keyed. False on any failure, with the error logged.
bool CreateRegisterTable(TDBConnectionPtr& connection);

// Keys every row without keys from its text, a page at a time; the number of rows keyed.
std::size_t KeyUnkeyedRegisterRows(TDBConnection& connection);

// The text of row `id`; nullopt when there is no such row.
std::optional<std::string> ReadRegisterText(TDBConnection& connection, std::int64_t id);
// A new row with the text and its keys; its ID.
std::int64_t InsertRegisterRow(TDBConnection& connection, const std::string& text,
                               const TRegisterRowKeys& keys);
// Rewrites row `id` with the text and its keys; the row count the driver reports.
std::int64_t UpdateRegisterRow(TDBConnection& connection, std::int64_t id, const std::string& text,
                               const TRegisterRowKeys& keys);
// Rewrites only the text of row `id` (a change of none of the keys); the row count reported.
std::int64_t UpdateRegisterText(TDBConnection& connection, std::int64_t id,
                                const std::string& text);
// A new row with the text alone, as rows were stored before the keys were kept; its ID.
std::int64_t InsertUnkeyedRegisterRow(TDBConnection& connection, const std::string& text);

// The statements below run as the object store runs them (foundation/db/db_helpers.h): a write
// is tried a few times, each failure logged, and what came of it is told as true or false.

// The register's stored form and its keys saved on its own connection: its row rewritten when
// it has one (ID above 0), a new row otherwise, whose ID the register then holds. False when
// nothing was stored.
bool SaveRegisterObject(TCashRegister& reg);
// Deletes row `id`; the connection is given back afterwards in every case.
bool DeleteRegisterRow(TDBConnectionPtr& connection, std::int64_t id);
// Every row's text as a JSON object with the row's "ID" put back, in table order; false (the
// list empty) when the table cannot be read or a row holds no object.
bool ReadEveryRegisterObject(TDBConnectionPtr& connection, boost::json::array& list);

struct TRegisterRow {
  std::int64_t id = 0;
  std::string text;
};

// Every row, its "ID" and "Object" columns, in table order.
TDBResult ReadEveryRegisterRow(TDBConnection& connection);

// The rows that may hold register ofd_id, by ID: those keyed with it, the unreadable ones and
// those not keyed yet.
std::vector<TRegisterRow> ReadRegisterRowsByOfdId(TDBConnection& connection, std::uint32_t ofd_id);

// What the upload cycle counts over every register with an ofd_id.
struct TRegisterCounts {
  std::int64_t offline = 0;
  std::int64_t invalid_token = 0;
  std::int64_t long_disconnected = 0;  // last contact set and more than limit_seconds away
};
TRegisterCounts CountRegisters(TDBConnection& connection, TDateTime now,
                               std::int64_t limit_seconds);

// By ID, every row whose ofd_id is that of an offline register (the offline rows themselves and
// any other row of the same ofd_id): the rows that can make or repeat an upload candidate.
std::vector<TRegisterRow> ReadOfflineRegisterRows(TDBConnection& connection);

}  // namespace korvane
