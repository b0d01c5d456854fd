/*
 * Shared helpers behind the service's database code: driver names and quoting, connection
 * definitions (with the SQLite file key derived from a salt), the error-log hook, retry timing,
 * schema changes that tolerate concurrent starts, and the object store. Object-store calls check
 * each table and column name, build back-quoted SQL, translate the quotes for the connection's
 * driver, then run it. Writes try kDBWriteAttempts times, pausing DBRetryDelay between tries and
 * logging each failure through DBLog. DBLog reads the hook set by SetDBLogProc under one mutex.
 * Functions taking a TDBConnectionPtr and free_conn free it on every exit through TFreeOnExit.
 */
#include "foundation/db/db_helpers.h"

#include <thread>

#include <boost/json/value.hpp>

#include "foundation/core/env_settings.h"
#include "foundation/core/json_writer.h"
#include "foundation/core/result_codes.h"
#include "foundation/core/thread_annotations.h"
#include "foundation/core/utils.h"

namespace korvane {

namespace {

// A function-local static is built on first call, so the mutex exists whenever the hook is first
// set or read.
Mutex& LogProcMutex() {
  static Mutex m;
  return m;
}
// The hook is held through a shared_ptr to const. DBLog copies the pointer under the lock and
// calls the hook after releasing it, so SetDBLogProc can replace the slot while another thread
// still runs the old hook.
std::shared_ptr<const TDBLogProc>& LogProcSlot() REQUIRES(LogProcMutex()) {
  static std::shared_ptr<const TDBLogProc> proc;
  return proc;
}

// Kept as an atomic count of milliseconds so SetDBRetryDelay and the retry loops on other threads
// need no lock; 100 ms by default.
std::atomic<std::int64_t> g_retry_delay_ms{100};

// The format's two "%s" receive the exception's class name and its text, in that order.
void LogException(const char* format, const std::exception& e) {
  DBLog(format, {GetExceptionClassName(e), GetExceptionText(e)});
}

// Sleeps only between attempts: after attempt 3 of 3 the loop ends at once, so a write that always
// fails costs two pauses, 200 ms at the default delay.
void PauseBeforeRetry(int attempt) {
  if (attempt < kDBWriteAttempts) std::this_thread::sleep_for(DBRetryDelay());
}

// The EDBError it throws is caught by the calling function, which logs it and reports failure.
void CheckTableName(std::string_view name) {
  if (!IsValidDBTableName(name)) throw EDBError("invalid table name \"" + std::string(name) + "\"");
}

// Wraps the name without escaping; callers pass only names that passed IsValidDBTableName, which
// admits no back-quote.
std::string Backquoted(std::string_view name) {
  std::string s = "`";
  s += name;
  s += '`';
  return s;
}

// The object's "ID" as a 64-bit number; 0 when it is no number.
std::int64_t ObjectID(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  // Unsigned values above INT64_MAX are clamped to INT64_MAX.
  if (v.is_uint64()) {
    const auto u = v.get_uint64();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (v.is_double()) {
    const double d = v.get_double();
    // Doubles inside ±9.2e18 are truncated toward zero (42.9 gives 42); larger magnitudes and NaN
    // fail both comparisons and give 0.
    if (d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
  }
  return 0;
}

// Holds a reference to the caller's pointer, so SafeFreeConnection empties the caller's own
// variable. The destructor runs on every exit path, returns and exceptions alike, but only when
// enabled.
struct TFreeOnExit {
  TDBConnectionPtr& connection;
  bool enabled;
  ~TFreeOnExit() {
    if (enabled) SafeFreeConnection(connection);
  }
};

}  // namespace

// ---- drivers and connections -----------------------------------------------------------------

TDBDriverID StrToDBDriverID(std::string_view text) {
  if (EqualsIgnoreCase(text, "SQLite")) return diSQLite;
  if (EqualsIgnoreCase(text, "PG")) return diPostgreSQL;
  if (EqualsIgnoreCase(text, "MySQL")) return diMySQL;
  throw CreateResultError(rc::db_error, "Unknown DBDriverID");
}

TDBDriverID GetDBDriverID(const TDBConnectionPtr& connection) {
  // A null connection is reported exactly like an unknown driver name.
  if (!connection) throw CreateResultError(rc::db_error, "Unknown DBDriverID");
  return StrToDBDriverID(connection->DriverName());
}

char DBQuoteChar(TDBDriverID driver) noexcept {
  return driver == diMySQL ? '`' : '"';
}

std::string TranslateQuotes(std::string_view sql, TDBDriverID driver) {
  std::string out(sql);
  const char quote = DBQuoteChar(driver);
  // For MySQL the back-quote already is the quote, so the text comes back unchanged. Otherwise
  // every back-quote is replaced wherever it stands: "SELECT `a` FROM `t`" becomes "SELECT \"a\"
  // FROM \"t\"" for PostgreSQL.
  if (quote != '`')
    for (char& c : out)
      if (c == '`') c = quote;
  return out;
}

std::string TranslateQuotes(std::string_view sql) {
  return TranslateQuotes(sql, DefaultDBDriver);
}

TDBConnectionPtr NewFDConnection(std::string_view def_name) {
  auto pool = FindConnectionDefPool(def_name);
  if (!pool)
    throw EDBError("connection definition \"" + std::string(def_name) + "\" is not registered");
  // The pool pointer is moved into the connection, which shares the pool with the definition
  // registry.
  return std::make_unique<TDBConnection>(std::move(pool));
}

void SafeFreeConnection(TDBConnectionPtr& connection) noexcept {
  try {
    if (connection) connection->Close();
  } catch (...) {
    // Errors from Close are only logged; reset below still runs, so the pointer is empty
    // afterwards in every case.
    DBLogCaught("SafeFreeConnection exception [%s]: %s");
  }
  connection.reset();
}

// Statements are translated for the connection's own driver: it is the one that runs them.
std::int64_t QueryExecSQL(TDBConnection& connection, std::string_view sql,
                          const TDBParams& params) {
  return connection.Exec(TranslateQuotes(sql, connection.DriverID()), params);
}

TDBResult QueryOpenSQL(TDBConnection& connection, std::string_view sql, const TDBParams& params) {
  return connection.Query(TranslateQuotes(sql, connection.DriverID()), params);
}

std::vector<TDBResult> QueryOpenSQLAll(TDBConnection& connection, std::vector<TDBQuery> queries) {
  // The queries are taken by value, so rewriting their SQL here leaves the caller's vector
  // untouched.
  for (TDBQuery& q : queries) q.sql = TranslateQuotes(q.sql, connection.DriverID());
  return connection.QueryAll(queries);
}

std::string DBSaltSetting() {
  return EnvSetting("KORVANE_DB_SALT");
}

std::string SQLitePassword(std::string_view db_file, std::string_view salt) {
  // Only the name after the last '/' counts, so the same file under another directory gets the
  // same key.
  if (auto slash = db_file.find_last_of('/'); slash != std::string_view::npos)
    db_file.remove_prefix(slash + 1);
  // Characters, not bytes: a UTF-8 sequence counts once.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < db_file.size(); ++i)
    if ((static_cast<unsigned char>(db_file[i]) & 0xC0) != 0x80) starts.push_back(i);
  std::string text(salt);
  // Example: "abcdefghij.db" has 13 characters; from = starts[5] (the 'f') and to = starts[10]
  // (the '.'), so "fghij" follows the salt. With 8 characters or fewer only the salt is hashed.
  if (starts.size() > 8) {
    const std::size_t from = starts[5], to = starts[starts.size() - 3];
    text.append(db_file.substr(from, to - from));
  }
  return MD5Hex(text);
}

void AddSQLiteConnectionDef(const std::string& db_file, const std::string& def_name,
                            const std::string& salt) {
  TDBConnectionDef def;
  def.Name = def_name;
  def.Driver = diSQLite;
  def.Database = db_file;
  def.Password = SQLitePassword(db_file, salt);
  def.BusyTimeoutMs = 5000;
  def.CacheSizePages = 20000;
  def.PoolMaximumItems = kSQLitePoolSize;
  def.IdleTimeout = std::chrono::seconds(0);
  // A definition already registered under this name is replaced, as the header states for every
  // Add function.
  RegisterConnectionDef(std::move(def));
}

namespace {
void AddServerDef(TDBDriverID driver, const std::string& database, const std::string& def_name,
                  const std::string& server, std::uint16_t port, const std::string& user_name,
                  const std::string& password) {
  TDBConnectionDef def;
  def.Name = def_name;
  def.Driver = driver;
  def.Database = database;
  def.Server = server;
  def.Port = port;
  def.UserName = user_name;
  def.Password = password;
  def.PoolMaximumItems = kServerPoolSize;
  RegisterConnectionDef(std::move(def));
}
}  // namespace

void AddPGConnectionDef(const std::string& database, const std::string& def_name,
                        const std::string& server, std::uint16_t port, const std::string& user_name,
                        const std::string& password) {
  AddServerDef(diPostgreSQL, database, def_name, server, port, user_name, password);
}

void AddMySQLConnectionDef(const std::string& database, const std::string& def_name,
                           const std::string& server, std::uint16_t port,
                           const std::string& user_name, const std::string& password) {
  AddServerDef(diMySQL, database, def_name, server, port, user_name, password);
}

// ---- logging and retries ---------------------------------------------------------------------

void SetDBLogProc(TDBLogProc proc) {
  // An empty function becomes nullptr, so DBLog's check skips it instead of calling an empty
  // std::function, which would throw bad_function_call.
  auto shared = proc ? std::make_shared<const TDBLogProc>(std::move(proc)) : nullptr;
  MutexLock lock(LogProcMutex());
  LogProcSlot() = std::move(shared);
}

TDBLogProc MakeDBLogProc(const TLogger& logger) {
  // The logger is captured by reference, so the hook must not be called after the logger is
  // destroyed.
  return [&logger](const std::string& data, std::span<const TFormatArg> params, TLogType type) {
    logger.WriteLog(FormatOrRaw(data, params), type);
  };
}

void DBLog(const std::string& format, std::initializer_list<TFormatArg> args) {
  std::shared_ptr<const TDBLogProc> proc;
  {
    MutexLock lock(LogProcMutex());
    proc = LogProcSlot();
  }
  // The hook runs without the lock held, so a slow hook does not block other threads' DBLog or
  // SetDBLogProc calls.
  if (proc) (*proc)(format, std::span<const TFormatArg>(args.begin(), args.size()), ltError);
}

void DBLogCaught(const char* format) noexcept {
  try {
    try {
      // Rethrows the exception currently being handled so it can be sorted by type. Called outside
      // a catch block there is none, and the rethrow ends the program.
      throw;
    } catch (const std::exception& e) {
      LogException(format, e);
    } catch (...) {
      DBLog(format, {"unknown", ""});
    }
  } catch (...) {
    // No memory even for the line: nothing more can be told.
  }
}

void SetDBRetryDelay(std::chrono::milliseconds delay) {
  g_retry_delay_ms = delay.count();
}
std::chrono::milliseconds DBRetryDelay() {
  return std::chrono::milliseconds(g_retry_delay_ms);
}

bool IsValidDBTableName(std::string_view name) noexcept {
  // Empty names and names longer than 64 characters are refused. Bytes outside ASCII fall outside
  // every range below and are refused as well.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// ---- schema ----------------------------------------------------------------------------------

namespace {

bool MySQLSchemaHas(TDBConnection& c, const char* view, const char* column,
                    const std::string& table, const std::string& name) {
  // view and column come from callers as fixed text, while table and name are bound as :p0 and
  // :p1. A COUNT above 0 means the object exists in the current database.
  const TDBResult r =
      c.Query(std::string("SELECT COUNT(*) AS n FROM information_schema.") + view +
                  " WHERE table_schema = DATABASE() AND table_name = :p0 AND " + column + " = :p1",
              {{"p0", table}, {"p1", name}});
  return !r.Empty() && r.Row(0).AsInt64("n") > 0;
}

// The library's SQLite (3.15) has no pragma functions to select from: the pragma's rows are read.
bool SQLiteHasColumn(TDBConnection& c, const std::string& table, const std::string& column) {
  // The table name sits inside double quotes; callers have already passed it through
  // CheckTableName.
  const TDBResult r = c.Query("PRAGMA table_info(\"" + table + "\")", {});
  for (std::size_t i = 0; i < r.RowCount(); ++i)
    if (EqualsIgnoreCase(r.Row(i).AsString("name"), column)) return true;
  return false;
}

}  // namespace

void AddColumnIfMissing(TDBConnection& c, const std::string& table, const std::string& column,
                        std::string_view type) {
  CheckTableName(table);
  CheckTableName(column);
  const std::string add = "ALTER TABLE `" + table + "` ADD COLUMN ";
  const std::string definition = "`" + column + "` " + std::string(type);
  // PostgreSQL accepts ADD COLUMN IF NOT EXISTS, so one statement does it and no lookup is needed.
  if (c.DriverID() == diPostgreSQL) {
    c.Exec(TranslateQuotes(add + "IF NOT EXISTS " + definition, c.DriverID()));
    return;
  }
  if (c.DriverID() != diSQLite && c.DriverID() != diMySQL) throw EDBError("Unknown DBDriverID");
  const auto has = [&] {
    return c.DriverID() == diSQLite ? SQLiteHasColumn(c, table, column)
                                    : MySQLSchemaHas(c, "columns", "column_name", table, column);
  };
  // Look, add, and on failure look again. If another process added the column between the first
  // lookup and the ALTER, its error is swallowed.
  if (has()) return;
  try {
    c.Exec(TranslateQuotes(add + definition, c.DriverID()));
  } catch (const EDBError&) {
    if (!has()) throw;  // not a concurrent start that added it meanwhile
  }
}

void CreateIndexIfMissing(TDBConnection& c, const std::string& table, const std::string& index,
                          std::string_view columns) {
  CheckTableName(table);
  CheckTableName(index);
  // Every driver but MySQL takes this path, relying on CREATE INDEX IF NOT EXISTS.
  if (c.DriverID() != diMySQL) {
    c.Exec(TranslateQuotes("CREATE INDEX IF NOT EXISTS `" + index + "` ON `" + table + "` (" +
                               std::string(columns) + ")",
                           c.DriverID()));
    return;
  }
  // MySQL has no IF NOT EXISTS for indexes: look first.
  if (MySQLSchemaHas(c, "statistics", "index_name", table, index)) return;
  try {
    // No TranslateQuotes is needed here: back-quotes are MySQL's own identifier quotes.
    c.Exec("CREATE INDEX `" + index + "` ON `" + table + "` (" + std::string(columns) + ")");
  } catch (const EDBError&) {
    if (!MySQLSchemaHas(c, "statistics", "index_name", table, index)) throw;
  }
}

void DropIndexIfExists(TDBConnection& c, const std::string& table, const std::string& index) {
  CheckTableName(table);
  CheckTableName(index);
  if (c.DriverID() != diMySQL) {
    // Outside MySQL the index is named alone, without its table; MySQL's form needs ON table.
    c.Exec(TranslateQuotes("DROP INDEX IF EXISTS `" + index + "`", c.DriverID()));
    return;
  }
  if (!MySQLSchemaHas(c, "statistics", "index_name", table, index)) return;
  try {
    c.Exec("DROP INDEX `" + index + "` ON `" + table + "`");
  } catch (const EDBError&) {
    // The reverse of CreateIndexIfMissing: the error is ignored only when the index is gone
    // afterwards.
    if (MySQLSchemaHas(c, "statistics", "index_name", table, index)) throw;
  }
}

// ---- object store ----------------------------------------------------------------------------

bool CreateTableForClass(TDBConnectionPtr& connection, std::string_view class_name,
                         bool free_conn) {
  // Declared before the try, so the connection is also freed after the catch below returns false.
  TFreeOnExit free_guard{connection, free_conn};
  try {
    if (!connection) throw EDBError("no connection");
    CheckTableName(class_name);
    const std::string name(class_name);
    std::string sql;
    // Each driver gets its own auto-increment type for "ID", with the object kept as TEXT in
    // SQLite and as JSON in the server databases.
    switch (connection->DriverID()) {
      case diSQLite:
        sql = "CREATE TABLE IF NOT EXISTS \"" + name +
              "\" (\"ID\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, \"Object\" TEXT)";
        break;
      case diPostgreSQL:
        sql = "CREATE TABLE IF NOT EXISTS \"" + name +
              "\" (\"ID\" BIGSERIAL PRIMARY KEY NOT NULL, \"Object\" JSON)";
        break;
      case diMySQL:
        sql = "CREATE TABLE IF NOT EXISTS `" + name +
              "` (`ID` INT NOT NULL AUTO_INCREMENT, `Object` JSON, PRIMARY KEY (`ID`))";
        break;
      default:
        // Thrown inside the try, so it is logged by the catch below and reported as false.
        throw CreateResultError(rc::db_error, "Unknown DBDriverID");
    }
    // Drivers report DDL row counts each in their own way; having run is what counts.
    connection->Exec(sql);
    return true;
  } catch (const std::exception& e) {
    LogException("CreateTableForClass exception [%s]: %s", e);
    return false;
  }
}

namespace {

// The columns as ", `name` = :cN" (an update's SET) or ", `name`" and ", :cN" (an insert's
// lists), their values added to params as cN.
struct TColumnSql {
  std::string set, names, values;
};

// Example: {("INN", v)} gives set ", `INN` = :c0", names ", `INN`", values ", :c0" and params c0 =
// v. An invalid column name throws before any SQL is run.
TColumnSql ColumnSql(const TDBColumnValues& columns, TDBParams& params) {
  TColumnSql out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    CheckTableName(columns[i].first);
    const std::string param = "c" + std::to_string(i);
    out.set += ", " + Backquoted(columns[i].first) + " = :" + param;
    out.names += ", " + Backquoted(columns[i].first);
    out.values += ", :" + param;
    params.Set(param, columns[i].second);
  }
  return out;
}

}  // namespace

bool JSON_Object_Update(TDBConnection* connection, boost::json::object& object,
                        std::string_view class_name, const TDBColumnValues& columns) {
  if (!connection) return false;
  const auto it = object.find("ID");
  // An object without "ID" is refused without logging anything.
  if (it == object.end()) return false;
  const std::int64_t id = ObjectID(it->value());
  std::string sql, text;
  TDBParams params;
  // The statement and the text are built once, outside the retry loop, so name or serialization
  // errors fail at once instead of being retried.
  try {
    CheckTableName(class_name);
    const TColumnSql extra = ColumnSql(columns, params);
    sql = TranslateQuotes("UPDATE " + Backquoted(class_name) + " SET `Object` = :p0" + extra.set +
                              " WHERE `ID` = :p1 ;",
                          connection->DriverID());
    // The stored text leaves "ID" out; the caller's object keeps it, so that saving it again
    // updates this row instead of inserting a copy.
    boost::json::value stored(object);
    stored.as_object().erase("ID");
    text = WriteJson(stored);
  } catch (const std::exception& e) {
    LogException("TFDConnectionHelper.JSON_Object_Update exception [%s]: %s", e);
    return false;
  }
  params.Set("p0", text).Set("p1", id);
  // True means Exec ran without an exception; the count it returns is not checked.
  for (int attempt = 1; attempt <= kDBWriteAttempts; ++attempt) {
    try {
      connection->Exec(sql, params);
      return true;
    } catch (const std::exception& e) {
      LogException("TFDConnectionHelper.JSON_Object_Update exception [%s]: %s", e);
      PauseBeforeRetry(attempt);
    }
  }
  return false;
}

bool JSON_Object_Save(TDBConnection* connection, boost::json::object& object,
                      std::string_view class_name, const TDBColumnValues& columns) {
  if (!connection) return false;
  if (auto it = object.find("ID"); it != object.end()) {
    // Only a positive ID selects an update. A zero, negative or non-numeric ID is erased, so
    // {"ID":-1,"a":1} is inserted as {"a":1} and gets a new ID.
    if (ObjectID(it->value()) > 0)
      return JSON_Object_Update(connection, object, class_name, columns);
    object.erase(it);
  }
  std::string sql, text;
  TDBParams params;
  try {
    CheckTableName(class_name);
    const TColumnSql extra = ColumnSql(columns, params);
    sql = TranslateQuotes("INSERT INTO " + Backquoted(class_name) + " (`Object`" + extra.names +
                              ") VALUES (:p0" + extra.values + ");",
                          connection->DriverID());
    text = WriteJson(boost::json::value(object));
  } catch (const std::exception& e) {
    LogException("TFDConnectionHelper.JSON_Object_Save exception [%s]: %s", e);
    return false;
  }
  params.Set("p0", text);
  for (int attempt = 1; attempt <= kDBWriteAttempts; ++attempt) {
    try {
      // The id comes with the insert itself: either one row is stored and its id known, or
      // nothing is stored and the next attempt cannot make a duplicate.
      const std::int64_t id = connection->Insert(sql, params, "ID");
      // Writing the new ID back makes the next save of this object an update of this row.
      object["ID"] = id;
      return true;
    } catch (const std::exception& e) {
      LogException("TFDConnectionHelper.JSON_Object_Save exception [%s]: %s", e);
      PauseBeforeRetry(attempt);
    }
  }
  return false;
}

bool DBObjectDelete(TDBConnectionPtr& connection, std::int64_t id, std::string_view class_name,
                    bool free_conn) {
  // These early refusals return before the guard exists, so the connection is not freed on them
  // even when free_conn is set.
  if (!connection || id == 0 || class_name.empty()) return false;
  TFreeOnExit free_guard{connection, free_conn};
  // An invalid name is logged, and the guard frees the connection if asked.
  if (!IsValidDBTableName(class_name)) {
    LogException("DBObjectDelete exception [%s]: %s",
                 EDBError("invalid table name \"" + std::string(class_name) + "\""));
    return false;
  }
  const std::string sql = TranslateQuotes(
      "DELETE FROM " + Backquoted(class_name) + " WHERE `ID` = :p0;", connection->DriverID());
  const TDBParams params{{"p0", id}};
  for (int attempt = 1; attempt <= kDBWriteAttempts; ++attempt) {
    try {
      connection->Exec(sql, params);
      return true;
    } catch (const std::exception& e) {
      LogException("DBObjectDelete exception [%s]: %s", e);
      PauseBeforeRetry(attempt);
    }
  }
  return false;
}

boost::json::array DBObjectListLoad(TDBConnectionPtr& connection, std::string_view class_name,
                                    bool free_conn) {
  TFreeOnExit free_guard{connection, free_conn};
  try {
    TDBResult rows;
    try {
      if (!connection) throw EDBError("no connection");
      CheckTableName(class_name);
      rows = QueryOpenSQL(*connection, "SELECT * FROM " + Backquoted(class_name) + ";");
    } catch (const std::exception& e) {
      LogException("DBObjectListLoad exception [%s]: %s", e);
      // Any failure to open the table, including a null connection or a bad name, is reported as
      // rc::db_error.
      throw CreateResultError(rc::db_error);
    }
    boost::json::array list;
    list.reserve(rows.RowCount());
    for (std::size_t i = 0; i < rows.RowCount(); ++i) {
      try {
        const TDBRow row = rows.Row(i);
        // The "Object" text must parse as a JSON object; any other value stops the whole load.
        auto parsed = TryParseJson(row.AsString("Object"));
        if (!parsed || !parsed->is_object()) throw EDBError("stored Object is not a JSON object");
        // The row's ID overrides any "ID" the stored text might hold.
        parsed->as_object()["ID"] = row.AsInt64("ID");
        list.push_back(std::move(*parsed));
      } catch (const std::exception& e) {
        LogException("DBObjectListLoad exception [%s]: %s", e);
        throw CreateResultError(rc::source_object_deserialization_error);
      }
    }
    return list;
  } catch (const std::exception& e) {
    // Errors thrown above also pass through here, so each failure is logged twice before it is
    // rethrown.
    LogException("DBObjectListLoad exception [%s]: %s", e);
    throw;
  }
}

bool DBObjectListLoad(TDBConnectionPtr& connection, std::string_view class_name,
                      boost::json::array& list, bool free_conn) {
  // Cleared first: on failure the list is left empty, since the loaded array is only moved in
  // after a complete load.
  list.clear();
  try {
    boost::json::array loaded = DBObjectListLoad(connection, class_name, free_conn);
    for (auto& v : loaded) list.push_back(std::move(v));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace korvane
