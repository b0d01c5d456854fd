// What all database code of the service shares: the driver names, the one connection
// definition every thread takes its connections from, back-quoted SQL adapted to the driver,
// the log hook for database errors, and the object store (a table per class of object with an
// integer "ID" and the object's JSON text).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "foundation/core/format.h"
#include "foundation/core/logger.h"
#include "foundation/db/db.h"

namespace korvane {

inline constexpr std::string_view kKorvaneDBConnection = "KorvaneDBConnection";

// The driver of the service's database; set once at start from the settings, before any SQL
// runs. It decides the quote character of TranslateQuotes.
inline std::atomic<TDBDriverID> DefaultDBDriver{diMySQL};

// "SQLite", "PG" and "MySQL" in any ASCII case; anything else raises "Unknown DBDriverID"
// with code 19.
TDBDriverID StrToDBDriverID(std::string_view text);
// The driver of a connection's definition.
TDBDriverID GetDBDriverID(const TDBConnectionPtr& connection);

// The identifier quote of a driver: a double quote for SQLite and PostgreSQL, a back-quote for
// MySQL.
char DBQuoteChar(TDBDriverID driver) noexcept;
// Every back-quote replaced by DefaultDBDriver's quote character (or by the given driver's).
std::string TranslateQuotes(std::string_view sql);
std::string TranslateQuotes(std::string_view sql, TDBDriverID driver);

// A new connection bound to the named definition; it takes a pooled session on first use.
// Raises EDBError when no such definition is registered.
TDBConnectionPtr NewFDConnection(std::string_view def_name);
// Gives the connection's session back to its pool and empties the pointer; never raises.
void SafeFreeConnection(TDBConnectionPtr& connection) noexcept;

// The statement in its TranslateQuotes form for the connection's driver, run without / with a
// result set.
std::int64_t QueryExecSQL(TDBConnection& connection, std::string_view sql,
                          const TDBParams& params = {});
TDBResult QueryOpenSQL(TDBConnection& connection, std::string_view sql,
                       const TDBParams& params = {});
// The queries in their TranslateQuotes form, as one batch (TDBConnection::QueryAll).
std::vector<TDBResult> QueryOpenSQLAll(TDBConnection& connection, std::vector<TDBQuery> queries);

// The salt of the SQLite password: the KORVANE_DB_SALT setting (kept outside Korvane.conf).
// Never logged.
std::string DBSaltSetting();
// The SQLite password: MD5Hex of Salt followed by the file name (without directory) less its
// first five and last three characters (nothing remains of a name shorter than eight).
std::string SQLitePassword(std::string_view db_file, std::string_view salt);

// Pool sizes. Servers allow some 100-150 connections in all, so a pool stays well below that.
inline constexpr std::size_t kSQLitePoolSize = 32;
inline constexpr std::size_t kServerPoolSize = 64;

// Register (or replace) a definition. AddSQLiteConnectionDef derives the file's key from Salt;
// neither is stored or logged anywhere else.
void AddSQLiteConnectionDef(const std::string& db_file, const std::string& def_name,
                            const std::string& salt);
void AddPGConnectionDef(const std::string& database, const std::string& def_name,
                        const std::string& server, std::uint16_t port, const std::string& user_name,
                        const std::string& password);
void AddMySQLConnectionDef(const std::string& database, const std::string& def_name,
                           const std::string& server, std::uint16_t port,
                           const std::string& user_name, const std::string& password);

// The log hook: the service's formatted WriteLog. DBLog hands it the text, its arguments and
// ltError; without a hook nothing is written.
using TDBLogProc =
    std::function<void(const std::string& data, std::span<const TFormatArg> params, TLogType type)>;
void SetDBLogProc(TDBLogProc proc);
// A hook that writes through a logger (which must outlive the hook's use).
TDBLogProc MakeDBLogProc(const TLogger& logger);
void DBLog(const std::string& format, std::initializer_list<TFormatArg> args);
// Inside a catch block: DBLog of the exception in flight, its class and text for the format's
// two "%s". Never throws, for destructors and the other places that may not.
void DBLogCaught(const char* format) noexcept;

// Write operations try this many times, this far apart. Tests shorten the pause.
inline constexpr int kDBWriteAttempts = 3;
void SetDBRetryDelay(std::chrono::milliseconds delay);
std::chrono::milliseconds DBRetryDelay();

// Table names are identifiers of our own; anything but letters, digits and "_" (at most 64) is
// refused so that no text can change a statement.
bool IsValidDBTableName(std::string_view name) noexcept;

// ---- schema ----

// Adds the column (type as the driver writes it) to an existing table that lacks it, and creates
// the index on the columns (back-quoted list) unless an index of that name exists. A concurrent
// start that did the same in between is fine. Raise EDBError otherwise.
void AddColumnIfMissing(TDBConnection& connection, const std::string& table,
                        const std::string& column, std::string_view type);
void CreateIndexIfMissing(TDBConnection& connection, const std::string& table,
                          const std::string& index, std::string_view columns);
// Drops the index when it exists.
void DropIndexIfExists(TDBConnection& connection, const std::string& table,
                       const std::string& index);

// ---- object store ----

// Creates the class's table if it does not exist; true when the statement ran. When free_conn,
// the connection is freed afterwards in every case.
bool CreateTableForClass(TDBConnectionPtr& connection, std::string_view class_name, bool free_conn);
// Further columns a class's table keeps beside the object's text (keys it is looked up by),
// written by the same statement as the text: name (an identifier as for tables) and value.
using TDBColumnValues = std::vector<std::pair<std::string, TDBValue>>;

// Inserts the object, or updates its row when it has a positive "ID". After an insert the new
// row's "ID" is in the object. A save stores one row and returns true, or stores nothing.
bool JSON_Object_Save(TDBConnection* connection, boost::json::object& object,
                      std::string_view class_name, const TDBColumnValues& columns = {});
// Rewrites the row of the object's "ID". The stored text leaves "ID" out; the object keeps it.
bool JSON_Object_Update(TDBConnection* connection, boost::json::object& object,
                        std::string_view class_name, const TDBColumnValues& columns = {});
// Deletes the row with that ID; false without touching the database for ID 0 or no class.
bool DBObjectDelete(TDBConnectionPtr& connection, std::int64_t id, std::string_view class_name,
                    bool free_conn);
// Every stored object of the class with its row's "ID" put back. Raises 19 when the table cannot
// be read, 73 when a stored object is not a JSON object.
boost::json::array DBObjectListLoad(TDBConnectionPtr& connection, std::string_view class_name,
                                    bool free_conn);
// Empties the list and fills it as above; false (no exception) on any failure.
bool DBObjectListLoad(TDBConnectionPtr& connection, std::string_view class_name,
                      boost::json::array& list, bool free_conn);

}  // namespace korvane
