/*
 * Stores each register as a row of JSON text in the Object column, beside four key columns (OFD
 * id, offline flag, invalid-token flag, last contact in ms) copied from the object so that lookups
 * and counts can select rows by them. TRegisterRowKeys derives the keys from a register or from
 * its text, and KeyParams and KeyList turn them into the parameters k0..k3 and the matching SQL
 * fragments, both in kKeyColumns order. CreateRegisterTable adds any missing key columns and
 * indexes to an existing table, then KeyUnkeyedRegisterRows fills the keys of rows that have none.
 * Every statement takes the table name checked by Table and has its quotes translated for the
 * connection's driver.
 */
#include "cashregister/journal/register_table.h"

#include <exception>

namespace korvane {

namespace {

// The key columns, in the order TRegisterRowKeys::Columns gives their values.
struct TKeyColumn {
  const char* name;
  const char* type;
};
// This order fixes which key column each of k0..k3 names in every statement and the order of
// values in Columns; the static_assert there checks only that the two counts agree.
constexpr TKeyColumn kKeyColumns[] = {{"kkm_ofd_id", "BIGINT"},
                                      {"kkm_is_offline", "INTEGER"},
                                      {"kkm_is_invalid_token", "INTEGER"},
                                      {"kkm_last_contact", "BIGINT"}};

// All the keys, in the order above: a lookup by ofd_id and the upload cycle's counts, both from
// this index alone; the offline registers.
constexpr const char* kKeysIndexSuffix = "_kkm_keys";
constexpr const char* kOfflineIndexSuffix = "_kkm_offline";
constexpr const char* kOfflineIndexColumns = "`kkm_is_offline`, `kkm_ofd_id`";

// Throws EDBError before any statement is built when the configured name fails the check; every
// statement below gets its name here.
std::string Table() {
  std::string table = CashRegisterTableName.Get();
  if (!IsValidDBTableName(table)) throw EDBError("invalid register table name");
  return table;
}

// Statements are written with backquotes and rewritten into the quoting of the connection's
// driver.
std::string Sql(TDBConnection& c, const std::string& sql) {
  return TranslateQuotes(sql, c.DriverID());
}

// The keys' values as the parameters k0... of the statements below, beside the given ones.
TDBParams KeyParams(const TRegisterRowKeys& keys, TDBParams params) {
  // Parameters are named by position, so with the four columns above kkm_ofd_id is k0 and
  // kkm_last_contact is k3.
  const TDBColumnValues columns = keys.Columns();
  for (std::size_t i = 0; i < columns.size(); ++i)
    params.Set("k" + std::to_string(i), columns[i].second);
  return params;
}

// The key columns as an update's SET ("`kkm_ofd_id` = :k0, ..."), an insert's names
// ("`kkm_ofd_id`, ...") or its values (":k0, ...").
enum class TKeyList { kSet, kNames, kValues };
std::string KeyList(TKeyList what) {
  std::string out;
  for (std::size_t i = 0; i < std::size(kKeyColumns); ++i) {
    if (i > 0) out += ", ";
    const std::string name = std::string("`") + kKeyColumns[i].name + "`";
    const std::string param = ":k" + std::to_string(i);
    out += what == TKeyList::kSet ? name + " = " + param : what == TKeyList::kNames ? name : param;
  }
  return out;
}

// Reads the ID and Object columns by name, so every statement passed here must select both.
std::vector<TRegisterRow> Rows(const TDBResult& r) {
  std::vector<TRegisterRow> rows;
  rows.reserve(r.RowCount());
  for (std::size_t i = 0; i < r.RowCount(); ++i) {
    const TDBRow row = r.Row(i);
    rows.push_back({row.AsInt64("ID"), row.AsString("Object")});
  }
  return rows;
}

}  // namespace

// The last contact is stored as its millisecond value, the unit CountRegisters compares it in.
TRegisterRowKeys TRegisterRowKeys::Of(const TCashRegister& reg) {
  return {reg.ofd_id, reg.is_offline, reg.is_invalid_token, reg.last_success_connect.ms};
}

TRegisterRowKeys TRegisterRowKeys::OfText(std::string_view text) {
  TCashRegister reg;
  try {
    reg.FromJSON(text);
  } catch (const std::exception&) {
    // An unparsable text still gets a non-NULL ofd_id (kUnreadable), so its row counts as keyed
    // and KeyUnkeyedRegisterRows does not read it again.
    TRegisterRowKeys keys;
    keys.ofd_id = kUnreadable;
    return keys;
  }
  return Of(reg);
}

TDBColumnValues TRegisterRowKeys::Columns() const {
  // The flags are stored as 1 or 0 in INTEGER columns, and CountRegisters tests them with <> 0.
  const TDBValue values[] = {ofd_id, is_offline ? 1 : 0, is_invalid_token ? 1 : 0,
                             last_success_connect_ms};
  static_assert(std::size(values) == std::size(kKeyColumns));
  TDBColumnValues columns;
  for (std::size_t i = 0; i < std::size(values); ++i)
    columns.emplace_back(kKeyColumns[i].name, values[i]);
  return columns;
}

bool CreateRegisterTable(TDBConnectionPtr& connection) {
  try {
    const std::string table = Table();
    if (!connection || !CreateTableForClass(connection, table, false)) return false;
    TDBConnection& c = *connection;
    // Columns and indexes are added only where missing, and the keying that follows touches only
    // unkeyed rows, so this can run on every start.
    for (const TKeyColumn& column : kKeyColumns)
      AddColumnIfMissing(c, table, column.name, column.type);
    CreateIndexIfMissing(c, table, table + kKeysIndexSuffix, KeyList(TKeyList::kNames));
    CreateIndexIfMissing(c, table, table + kOfflineIndexSuffix, kOfflineIndexColumns);
    KeyUnkeyedRegisterRows(c);
    return true;
  } catch (const std::exception& e) {
    DBLog("CreateRegisterTable exception [%s]: %s",
          {GetExceptionClassName(e), GetExceptionText(e)});
    return false;
  }
}

std::size_t KeyUnkeyedRegisterRows(TDBConnection& c) {
  const std::string table = Table();
  const std::string read = Sql(c, "SELECT `ID`, `Object` FROM `" + table +
                                      "` WHERE `kkm_ofd_id` IS NULL AND `ID` > :p0 ORDER BY `ID` "
                                      "LIMIT " +
                                      std::to_string(kRegisterKeyingPage));
  // Only a row still unkeyed: a writer that stored a new text meanwhile wrote its keys with it.
  const std::string write = Sql(c, "UPDATE `" + table + "` SET " + KeyList(TKeyList::kSet) +
                                       " WHERE `ID` = :p0 AND `kkm_ofd_id` IS NULL");
  std::size_t keyed = 0;
  // Pages by ID rather than by offset: each read starts after the last ID seen, and every row read
  // moves that point on, even one whose update changed nothing. A page shorter than
  // kRegisterKeyingPage ends the loop; a full last page costs one more, empty, read. The count
  // includes rows a concurrent writer keyed first.
  for (std::int64_t after = 0;;) {
    const std::vector<TRegisterRow> page = Rows(c.Query(read, {{"p0", after}}));
    for (const TRegisterRow& row : page) {
      after = row.id;
      c.Exec(write, KeyParams(TRegisterRowKeys::OfText(row.text), {{"p0", row.id}}));
      ++keyed;
    }
    if (page.size() < kRegisterKeyingPage) return keyed;
  }
}

// nullopt when no row has that ID.
std::optional<std::string> ReadRegisterText(TDBConnection& c, std::int64_t id) {
  const TDBResult r =
      c.Query(Sql(c, "SELECT `Object` FROM `" + Table() + "` WHERE `ID` = :p0"), {{"p0", id}});
  if (r.Empty()) return std::nullopt;
  return r.Row(0).AsString("Object");
}

std::int64_t InsertRegisterRow(TDBConnection& c, const std::string& text,
                               const TRegisterRowKeys& keys) {
  return c.Insert(Sql(c, "INSERT INTO `" + Table() + "` (`Object`, " + KeyList(TKeyList::kNames) +
                             ") VALUES (:p0, " + KeyList(TKeyList::kValues) + ")"),
                  KeyParams(keys, {{"p0", text}}), "ID");
}

std::int64_t UpdateRegisterRow(TDBConnection& c, std::int64_t id, const std::string& text,
                               const TRegisterRowKeys& keys) {
  return c.Exec(Sql(c, "UPDATE `" + Table() + "` SET `Object` = :p0, " + KeyList(TKeyList::kSet) +
                           " WHERE `ID` = :p1"),
                KeyParams(keys, {{"p0", text}, {"p1", id}}));
}

// Changes only the text: the key columns keep the values they had.
std::int64_t UpdateRegisterText(TDBConnection& c, std::int64_t id, const std::string& text) {
  return c.Exec(Sql(c, "UPDATE `" + Table() + "` SET `Object` = :p0 WHERE `ID` = :p1"),
                {{"p0", text}, {"p1", id}});
}

// The row's kkm_ofd_id stays NULL, so the next KeyUnkeyedRegisterRows keys it, and until then
// ReadRegisterRowsByOfdId returns it for any ofd_id.
std::int64_t InsertUnkeyedRegisterRow(TDBConnection& c, const std::string& text) {
  return c.Insert(Sql(c, "INSERT INTO `" + Table() + "` (`Object`) VALUES (:p0)"), {{"p0", text}},
                  "ID");
}

bool SaveRegisterObject(TCashRegister& reg) {
  boost::json::object stored = reg.AsJSONObject();
  // The key column values are derived from the register's fields at the moment of the save.
  const bool saved = JSON_Object_Save(reg.GetFDConnection(), stored, CashRegisterTableName.Get(),
                                      TRegisterRowKeys::Of(reg).Columns());
  // An insert gives the object its new row's ID.
  if (saved && reg.ID <= 0) reg.ID = stored.at("ID").as_int64();
  return saved;
}

bool DeleteRegisterRow(TDBConnectionPtr& connection, std::int64_t id) {
  return DBObjectDelete(connection, id, CashRegisterTableName.Get(), true);
}

bool ReadEveryRegisterObject(TDBConnectionPtr& connection, boost::json::array& list) {
  return DBObjectListLoad(connection, CashRegisterTableName.Get(), list, false);
}

TDBResult ReadEveryRegisterRow(TDBConnection& c) {
  return c.Query(Sql(c, "SELECT `ID`, `Object` FROM `" + Table() + "`"), {});
}

// Returns the rows with that ofd_id and also every unreadable or unkeyed row, whose OFD id is not
// known, so the caller must still check each text. The ofd_id is widened to match the BIGINT
// column.
std::vector<TRegisterRow> ReadRegisterRowsByOfdId(TDBConnection& c, std::uint32_t ofd_id) {
  return Rows(
      c.Query(Sql(c, "SELECT `ID`, `Object` FROM `" + Table() +
                         "` WHERE `kkm_ofd_id` IN (:p0, :p1) OR `kkm_ofd_id` IS NULL "
                         "ORDER BY `ID`"),
              {{"p0", static_cast<std::int64_t>(ofd_id)}, {"p1", TRegisterRowKeys::kUnreadable}}));
}

TRegisterCounts CountRegisters(TDBConnection& c, TDateTime now, std::int64_t limit_seconds) {
  // Out of contact: more than limit_seconds whole seconds between now and the last contact,
  // either way (as the register's own check measures it).
  const std::int64_t span = (limit_seconds + 1) * 1000;
  const TDBResult r =
      c.Query(Sql(c,
                  "SELECT COUNT(CASE WHEN `kkm_is_offline` <> 0 THEN 1 END) AS offline, "
                  "COUNT(CASE WHEN `kkm_is_invalid_token` <> 0 THEN 1 END) AS invalid_token, "
                  "COUNT(CASE WHEN `kkm_last_contact` > 0 AND (`kkm_last_contact` <= :p0 OR "
                  "`kkm_last_contact` >= :p1) THEN 1 END) AS long_disconnected FROM `" +
                      Table() + "` WHERE `kkm_ofd_id` > 0"),
              {{"p0", now.ms - span}, {"p1", now.ms + span}});
  // An aggregate without GROUP BY gives one row; with no row, a default TRegisterCounts is
  // returned.
  if (r.Empty()) return {};
  const TDBRow row = r.Row(0);
  return {row.AsInt64("offline"), row.AsInt64("invalid_token"), row.AsInt64("long_disconnected")};
}

// Returns every row that shares an ofd_id with an offline register, whether or not that row is
// offline itself, ordered by ID.
std::vector<TRegisterRow> ReadOfflineRegisterRows(TDBConnection& c) {
  const std::string table = Table();
  return Rows(c.Query(Sql(c, "SELECT `ID`, `Object` FROM `" + table +
                                 "` WHERE `kkm_ofd_id` IN (SELECT `kkm_ofd_id` FROM `" + table +
                                 "` WHERE `kkm_is_offline` = 1 AND `kkm_ofd_id` > 0) "
                                 "ORDER BY `ID`")));
}

}  // namespace korvane
