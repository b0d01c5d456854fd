// The database interface: connection definitions with a bounded pool each, connections lent
// from the pool to one thread at a time, statements with named parameters (":p0", ":name")
// that are always bound and never spliced into the SQL text, typed row access, inserts that
// return the new row's id from the same statement, and transactions.
//
// Three drivers stand behind it: SQLCipher (encrypted SQLite), libpq and MariaDB Connector/C.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/core/datetime.h"
#include "foundation/core/thread_annotations.h"

namespace korvane {

enum TDBDriverID : std::uint8_t { diSQLite = 0, diPostgreSQL = 1, diMySQL = 2, diUnknown = 3 };

// Display names, indexed by TDBDriverID.
inline constexpr std::array<std::string_view, 4> TDBDriverName = {"SQLite", "PostgreSQL", "MySQL",
                                                                  "unknown"};

// A failure reported by a driver (or by the pool). The message is the driver's own text and
// never holds a password or key.
class EDBError : public std::runtime_error {
 public:
  explicit EDBError(const std::string& message, std::string sql_state = {},
                    bool connection_lost = false)
      : std::runtime_error(message),
        sql_state_(std::move(sql_state)),
        connection_lost_(connection_lost) {}
  // SQLSTATE where the driver gives one (PostgreSQL, MySQL), else empty.
  const std::string& SqlState() const noexcept { return sql_state_; }
  // The session can no longer be used; the pool drops it and the next use opens a new one.
  bool ConnectionLost() const noexcept { return connection_lost_; }

 private:
  std::string sql_state_;
  bool connection_lost_;
};

// Binary data (protocol messages): bound and read as BLOB / BYTEA, never as text.
struct TDBBlob {
  std::string bytes;
  friend bool operator==(const TDBBlob&, const TDBBlob&) = default;
};

// One parameter or column value.
class TDBValue {
 public:
  using Variant =
      std::variant<std::monostate, std::int64_t, double, std::string, TDBBlob, TDateTime>;

  TDBValue() = default;
  TDBValue(std::nullptr_t) {}
  template <class T>
  requires std::is_integral_v<T> TDBValue(T v) : v_(static_cast<std::int64_t>(v)) {}
  template <class T>
  requires std::is_enum_v<T> TDBValue(T v) : v_(static_cast<std::int64_t>(v)) {}
  TDBValue(double v) : v_(v) {}
  TDBValue(std::string v) : v_(std::move(v)) {}
  TDBValue(std::string_view v) : v_(std::string(v)) {}
  TDBValue(const char* v) : v_(std::string(v ? v : "")) {}
  TDBValue(TDBBlob v) : v_(std::move(v)) {}
  TDBValue(TDateTime v) : v_(v) {}

  bool IsNull() const noexcept { return std::holds_alternative<std::monostate>(v_); }
  const Variant& Get() const noexcept { return v_; }
  friend bool operator==(const TDBValue&, const TDBValue&) = default;

 private:
  Variant v_;
};

// Named parameters of one statement. Names are given without the colon and match the SQL's
// ":name" without regard to ASCII case. A name used in the SQL but not given here fails.
class TDBParams {
 public:
  TDBParams() = default;
  TDBParams(std::initializer_list<std::pair<std::string_view, TDBValue>> items);
  TDBParams& Set(std::string_view name, TDBValue value);
  const TDBValue* Find(std::string_view name) const noexcept;
  const TDBValue& Get(std::string_view name) const;  // EDBError when absent
  bool empty() const noexcept { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, TDBValue>> items_;
};

class TDBResult;

// One row of a result, with typed access by column name (ASCII case ignored) or index.
// Conversions: NULL reads as 0, "" or the zero date-time; a text holding a number reads as that
// number; a date-time stored as text ("YYYY-MM-DD hh:nn:ss[.fff]") reads as that date-time. A
// value that cannot be converted, or an unknown column, raises EDBError.
class TDBRow {
 public:
  TDBRow(const TDBResult& result, std::size_t row) : result_(&result), row_(row) {}
  // A row of a result that has no other owner keeps it alive.
  TDBRow(std::shared_ptr<const TDBResult> owned, std::size_t row)
      : owned_(std::move(owned)), result_(owned_.get()), row_(row) {}

  const TDBValue& Value(std::string_view column) const;
  const TDBValue& Value(std::size_t column) const;
  bool IsNull(std::string_view column) const { return Value(column).IsNull(); }
  std::int64_t AsInt64(std::string_view column) const;
  double AsDouble(std::string_view column) const;
  std::string AsString(std::string_view column) const;
  std::string AsBlob(std::string_view column) const;  // the bytes
  TDateTime AsDateTime(std::string_view column) const;

 private:
  std::shared_ptr<const TDBResult> owned_;
  const TDBResult* result_;
  std::size_t row_;
};

// A whole result set, read into memory.
class TDBResult {
 public:
  std::vector<std::string> Columns;
  std::vector<std::vector<TDBValue>> Rows;

  std::size_t RowCount() const noexcept { return Rows.size(); }
  bool Empty() const noexcept { return Rows.empty(); }
  TDBRow Row(std::size_t i) const& { return TDBRow(*this, i); }
  // Row of a temporary result (`conn.Query(...).Row(0)`): the row takes the result with it.
  TDBRow Row(std::size_t i) && {
    return TDBRow(std::make_shared<const TDBResult>(std::move(*this)), i);
  }
  // -1 when the result has no such column.
  int ColumnIndex(std::string_view name) const noexcept;
};

// Typed reads of a single value, shared by TDBRow and the drivers' tests.
std::int64_t DBValueToInt64(const TDBValue& v);
double DBValueToDouble(const TDBValue& v);
std::string DBValueToString(const TDBValue& v);
TDateTime DBValueToDateTime(const TDBValue& v);
// "YYYY-MM-DD hh:nn:ss[.fraction]", also with "T" between date and time; a trailing time-zone
// offset is ignored. nullopt when the text is no such date-time.
std::optional<TDateTime> ParseDBDateTime(std::string_view text);

// Everything needed to open sessions of one definition. The password never reaches a log.
struct TDBConnectionDef {
  std::string Name;
  TDBDriverID Driver = diUnknown;
  std::string Database;    // SQLite: file path; servers: database name
  std::string Server;      // PostgreSQL: host or socket directory; MySQL: host or socket path
  std::uint16_t Port = 0;  // 0: the driver's default port
  std::string UserName;
  std::string Password;  // SQLite: the encryption key (empty: a plain, unencrypted file)
  int BusyTimeoutMs = 5000;
  int CacheSizePages = 20000;
  std::size_t PoolMaximumItems = 64;
  // How long a thread waits for a connection when all of the pool's are lent out.
  std::chrono::milliseconds PoolWaitTimeout{30000};
  // Server sessions idle longer than this are closed instead of lent (servers drop idle
  // connections on their own); 0 keeps them forever.
  std::chrono::seconds IdleTimeout{600};
  // A PostgreSQL link that stops answering (a half-open connection, a server gone without a
  // word) fails a statement within about this long instead of holding its caller for minutes.
  // MySQL has its own read and write limits of 60 seconds.
  std::chrono::seconds LinkTimeout{25};
};

// One statement of a batch (QueryAll).
struct TDBQuery {
  std::string sql;
  TDBParams params;
};

// One open driver session. Used by one thread at a time (the pool sees to that).
class IDBSession {
 public:
  virtual ~IDBSession() = default;
  virtual TDBDriverID Driver() const noexcept = 0;
  // Runs one statement; returns the number of rows it changed.
  virtual std::int64_t Exec(std::string_view sql, const TDBParams& params) = 0;
  virtual TDBResult Query(std::string_view sql, const TDBParams& params) = 0;
  // Runs the queries in order and returns their results in order; the first failure raises.
  // Drivers that can send them all at once and read the answers together (one round trip).
  virtual std::vector<TDBResult> QueryAll(std::span<const TDBQuery> queries) {
    std::vector<TDBResult> results;
    results.reserve(queries.size());
    for (const TDBQuery& q : queries) results.push_back(Query(q.sql, q.params));
    return results;
  }
  // Runs one INSERT of one row and returns the id the database gave it, read from the same
  // statement (RETURNING) or from the client library for this session; no second query.
  // Fails when the statement stored no row.
  virtual std::int64_t Insert(std::string_view sql, const TDBParams& params,
                              std::string_view id_column) = 0;
  // One statement outside a transaction whose commit need not reach the disk before it returns
  // (still atomic, and made durable by the next commit that does). Drivers without such a mode
  // run it as Exec.
  virtual std::int64_t ExecWithoutSync(std::string_view sql, const TDBParams& params) {
    return Exec(sql, params);
  }
  virtual void Begin() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  // True once the session's link is gone; the pool then drops it.
  virtual bool Broken() const noexcept = 0;
};

using TDBSessionFactory = std::function<std::unique_ptr<IDBSession>(const TDBConnectionDef&)>;

// Opens a session of the definition's driver. Raises EDBError.
std::unique_ptr<IDBSession> OpenDBSession(const TDBConnectionDef& def);
std::unique_ptr<IDBSession> OpenSQLiteSession(const TDBConnectionDef& def);
std::unique_ptr<IDBSession> OpenPostgresSession(const TDBConnectionDef& def);
std::unique_ptr<IDBSession> OpenMySQLSession(const TDBConnectionDef& def);
// How many times a key text was stretched into a page key, by the library or by us: once per
// file and key for a file that exists (its other sessions open with the page key derived
// then), twice for a file made anew.
std::size_t SQLiteKeyDerivations() noexcept;
// How many statements the SQLite driver has prepared: those kept for a session's next use and
// those of its settings, run once.
std::size_t SQLiteStatementsPrepared() noexcept;
// Forgets the derived page keys: the next session of every file derives again.
void ForgetSQLiteKeys();

class TDBConnection;

// A session lent to the connections of one thread: the first takes it from the pool, the others
// made on that thread meanwhile share it, the last one gives it back. Its users all run on
// `thread`, so the fields below other than `users` are read and written there.
struct TDBLentSession {
  std::unique_ptr<IDBSession> session;
  std::atomic<std::thread::id> thread;
  std::size_t users = 0;  // under the pool's mutex
  // Unfit to be lent again (a rollback that failed): each user goes on with a session of its own.
  std::atomic<bool> reusable{true};
  // The connection whose transaction is open on it; the others take a session of their own
  // rather than join that transaction.
  std::atomic<const TDBConnection*> transaction{nullptr};
};

// A bounded pool of sessions of one definition. Sessions are opened on demand up to
// PoolMaximumItems and kept open when given back; a thread that finds every session lent out
// waits up to PoolWaitTimeout for one, behind the threads marked with TDBWritePriority.
class TDBPool {
 public:
  explicit TDBPool(TDBConnectionDef def, TDBSessionFactory factory = OpenDBSession);
  ~TDBPool();
  TDBPool(const TDBPool&) = delete;
  TDBPool& operator=(const TDBPool&) = delete;

  const TDBConnectionDef& Def() const noexcept { return def_; }
  std::unique_ptr<IDBSession> Acquire();
  // Takes a session back; a broken one, or one the caller found unfit for reuse, is closed and
  // only frees its slot.
  void Release(std::unique_ptr<IDBSession> session, bool reusable = true);
  // Sessions open now (lent out plus idle) and idle ones.
  std::size_t OpenCount() const;
  std::size_t IdleCount() const;
  // Closes the idle sessions (lent ones are closed when they come back after this).
  void CloseIdle();
  // Prioritised threads (TDBWritePriority) waiting for a session now (tests).
  std::size_t WaitingPrioritised() const;

  // What connections take: the session another connection of the calling thread holds now,
  // outside a transaction, or else one of the thread's own from Acquire. A thread that holds a
  // session never waits for a second one, however its calls nest: callers that each held one and
  // waited for another could lend out the whole pool and wait on each other until the deadline.
  std::shared_ptr<TDBLentSession> Lend();
  // A user's share given back; the last one gives the session back (Release).
  void GiveBack(std::shared_ptr<TDBLentSession> lent, bool reusable = true);
  // The share goes with its connection to the calling thread; false while connections of the
  // thread it was lent to share it (the caller then takes a session of its own).
  bool MoveToThisThread(const std::shared_ptr<TDBLentSession>& lent);

  // The clock the idle timeout is measured with (tests move it by hand).
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  void SetClock(TClock clock);

 private:
  struct TIdle {
    std::unique_ptr<IDBSession> session;
    std::chrono::steady_clock::time_point since;
  };
  TDBConnectionDef def_;
  TDBSessionFactory factory_;
  TClock clock_ GUARDED_BY(mutex_);
  mutable Mutex mutex_;
  std::condition_variable available_;
  std::deque<TIdle> idle_ GUARDED_BY(mutex_);
  std::size_t open_ GUARDED_BY(mutex_) = 0;  // lent + idle + being opened
  // Prioritised threads in Acquire; others wait behind them.
  std::size_t priority_waiting_ GUARDED_BY(mutex_) = 0;
  // The session each thread's connections share now.
  std::unordered_map<std::thread::id, std::weak_ptr<TDBLentSession>> by_thread_ GUARDED_BY(mutex_);
  void NotifyAvailable() REQUIRES(mutex_);
};

// What callers hold: a connection bound to a definition's pool. It takes a session from the pool
// on first use, keeps it until Close() (or destruction) and then gives it back. One thread at a
// time; a transaction left open is rolled back when the session goes back. Connections of one
// thread share its session (TDBPool::Lend) except while one of them has a transaction open.
class TDBConnection {
 public:
  explicit TDBConnection(std::shared_ptr<TDBPool> pool);
  ~TDBConnection();
  TDBConnection(const TDBConnection&) = delete;
  TDBConnection& operator=(const TDBConnection&) = delete;

  const std::string& DefName() const noexcept { return pool_->Def().Name; }
  TDBDriverID DriverID() const noexcept { return pool_->Def().Driver; }
  // The definition's driver name as the settings and the journal know it: "SQLITE", "PG" or
  // "MySQL".
  std::string_view DriverName() const noexcept;

  bool Connected() const noexcept { return lent_ != nullptr; }
  void Open();   // takes a session now
  void Close();  // gives the session back (rolling back an open transaction)

  std::int64_t Exec(std::string_view sql, const TDBParams& params = {});
  // See IDBSession::ExecWithoutSync; inside a transaction it is Exec.
  std::int64_t ExecWithoutSync(std::string_view sql, const TDBParams& params = {});
  TDBResult Query(std::string_view sql, const TDBParams& params = {});
  // Queries that only read, as one batch (see IDBSession::QueryAll).
  std::vector<TDBResult> QueryAll(std::span<const TDBQuery> queries);
  std::int64_t Insert(std::string_view sql, const TDBParams& params = {},
                      std::string_view id_column = "ID");

  void StartTransaction();
  void Commit();  // a failed commit rolls back and raises
  void Rollback();
  bool InTransaction() const noexcept { return in_transaction_; }

 private:
  IDBSession& Session();
  template <class F>
  auto Run(F&& f);
  std::shared_ptr<TDBPool> pool_;
  std::shared_ptr<TDBLentSession> lent_;
  bool in_transaction_ = false;
};

using TDBConnectionPtr = std::unique_ptr<TDBConnection>;

// Rolls back unless committed.
class TDBTransaction {
 public:
  explicit TDBTransaction(TDBConnection& connection) : connection_(connection) {
    connection_.StartTransaction();
  }
  ~TDBTransaction();
  TDBTransaction(const TDBTransaction&) = delete;
  TDBTransaction& operator=(const TDBTransaction&) = delete;
  void Commit();

 private:
  TDBConnection& connection_;
  bool done_ = false;
};

// The registry of named definitions (names compared without regard to ASCII case). Registering
// a name again replaces its definition; connections already made keep the old pool until freed.
void RegisterConnectionDef(TDBConnectionDef def, TDBSessionFactory factory = OpenDBSession);
std::shared_ptr<TDBPool> FindConnectionDefPool(std::string_view name);
void RemoveConnectionDef(std::string_view name);
void RemoveAllConnectionDefs();

}  // namespace korvane
