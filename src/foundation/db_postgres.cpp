// PostgreSQL sessions through libpq. Parameters travel separately from the SQL text
// (PQexecParams), which also keeps every call to a single statement.
#include <libpq-fe.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/db.h"
#include "foundation/db_sql.h"
#include "foundation/logger.h"

namespace korvane {

namespace {

// Type OIDs of the built-in types we bind or read.
constexpr Oid kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23,
              kOidOid = 26, kFloat4Oid = 700, kFloat8Oid = 701, kDateOid = 1082,
              kTimestampOid = 1114, kTimestampTzOid = 1184;

// libpq's texts run over several lines ("LINE 1: ...", a caret line, hints); they reach log
// lines, so they are made one line like every text from outside.
std::string TrimMessage(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return LogSafeText(s);
}

struct TResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using TResultPtr = std::unique_ptr<PGresult, TResultDeleter>;

class TPostgresSession final : public IDBSession {
 public:
  explicit TPostgresSession(const TDBConnectionDef& def) {
    const std::string port = def.Port != 0 ? std::to_string(def.Port) : std::string();
    std::vector<const char*> keys, values;
    auto add = [&](const char* key, const std::string& value) {
      if (value.empty()) return;
      keys.push_back(key);
      values.push_back(value.c_str());
    };
    // A host that begins with "/" is a socket directory; libpq reads it so by itself. Port 0
    // means the default port, so no port is passed at all.
    add("host", def.Server);
    add("port", port);
    add("dbname", def.Database);
    add("user", def.UserName);
    add("password", def.Password);
    const std::string encoding = "UTF8", timeout = "10", app = "korvane",
                      options = "-c DateStyle=ISO,YMD -c bytea_output=hex";
    add("client_encoding", encoding);
    add("connect_timeout", timeout);
    // Keepalive probes find a silent peer while a statement waits for its answer, and the user
    // timeout fails a send that the peer never acknowledges: together they bound a dead link to
    // LinkTimeout (idle time plus three probes).
    const long limit = std::max<long>(2, static_cast<long>(def.LinkTimeout.count()));
    const std::string keepalives = "1", idle = std::to_string(std::max<long>(1, limit * 2 / 5)),
                      interval = std::to_string(std::max<long>(1, limit / 5)), count = "3",
                      user_timeout = std::to_string(limit * 1000);
    add("keepalives", keepalives);
    add("keepalives_idle", idle);
    add("keepalives_interval", interval);
    add("keepalives_count", count);
    add("tcp_user_timeout", user_timeout);
    add("application_name", app);
    add("options", options);
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // expand_dbname = 0: the database name is a name, never a connection string of its own.
    conn_ = PQconnectdbParams(keys.data(), values.data(), 0);
    if (!conn_) throw EDBError("out of memory opening a PostgreSQL connection", {}, true);
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string message = TrimMessage(PQerrorMessage(conn_));
      PQfinish(conn_);
      conn_ = nullptr;
      throw EDBError("cannot connect to PostgreSQL: " + message, {}, true);
    }
    // Server notices ("relation already exists, skipping") are not errors and must not reach
    // stderr.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    if (std::string(pg_encoding_to_char(PQclientEncoding(conn_))) != "UTF8") {
      PQfinish(conn_);
      conn_ = nullptr;
      throw EDBError("PostgreSQL client encoding is not UTF8");
    }
  }

  ~TPostgresSession() override {
    if (conn_) PQfinish(conn_);
  }

  TDBDriverID Driver() const noexcept override { return diPostgreSQL; }
  // PQstatus only knows what libpq met last; a server that restarted or dropped the session
  // meanwhile shows as a readable socket.
  bool Broken() const noexcept override {
    return !conn_ || PQstatus(conn_) != CONNECTION_OK || db_sql::IdleSocketGone(PQsocket(conn_));
  }

  std::int64_t Exec(std::string_view sql, const TDBParams& params) override {
    TResultPtr r = Run(db_sql::TrimStatement(sql), params);
    return AffectedRows(r.get());
  }

  TDBResult Query(std::string_view sql, const TDBParams& params) override {
    return ReadResult(Run(db_sql::TrimStatement(sql), params).get());
  }

  std::int64_t Insert(std::string_view sql, const TDBParams& params,
                      std::string_view id_column) override {
    std::string text(db_sql::TrimStatement(sql));
    text += " RETURNING \"";
    text += id_column;
    text += '"';
    TResultPtr r = Run(text, params);
    if (PQntuples(r.get()) < 1 || PQgetisnull(r.get(), 0, 0))
      throw EDBError("the insert stored no row");
    return DBValueToInt64(TDBValue(std::string(PQgetvalue(r.get(), 0, 0))));
  }

  void Begin() override { Run("BEGIN", {}); }
  void Commit() override {
    TResultPtr r = Run("COMMIT", {});
    // COMMIT of a transaction that failed earlier "succeeds" with the tag ROLLBACK.
    if (std::string_view(PQcmdStatus(r.get())) == "ROLLBACK")
      throw EDBError("the transaction was rolled back by the server");
  }
  void Rollback() override { Run("ROLLBACK", {}); }

 private:
  TResultPtr Run(std::string_view sql, const TDBParams& params) {
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK)
      throw EDBError("the PostgreSQL connection is lost", "08006", true);
    const db_sql::TRewrittenSql rewritten =
        db_sql::RewritePlaceholders(sql, db_sql::TPlaceholderStyle::Dollar);
    const std::vector<const TDBValue*> values = db_sql::BindOrder(rewritten, params);
    const std::size_t n = values.size();
    std::vector<std::string> texts(n);
    std::vector<const char*> ptrs(n, nullptr);
    std::vector<int> lengths(n, 0), formats(n, 0);
    // Values go as text of unknown type, so the server reads each as whatever its place in the
    // statement needs (int4 or int8, json, timestamp ...); only binary data is typed.
    std::vector<Oid> types(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              ptrs[i] = nullptr;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              texts[i] = std::to_string(x);
              ptrs[i] = texts[i].c_str();
            } else if constexpr (std::is_same_v<T, double>) {
              texts[i] = db_sql::DoubleText(x);
              ptrs[i] = texts[i].c_str();
            } else if constexpr (std::is_same_v<T, std::string>) {
              ptrs[i] = x.c_str();
            } else if constexpr (std::is_same_v<T, TDBBlob>) {
              types[i] = kByteaOid;
              formats[i] = 1;
              ptrs[i] = x.bytes.data();
              lengths[i] = static_cast<int>(x.bytes.size());
            } else {
              texts[i] = db_sql::DateTimeText(x);
              ptrs[i] = texts[i].c_str();
            }
          },
          values[i]->Get());
    }
    const std::string text(rewritten.sql);
    TResultPtr r(PQexecParams(conn_, text.c_str(), static_cast<int>(n), types.data(), ptrs.data(),
                              lengths.data(), formats.data(), 0));
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
    std::string message = TrimMessage(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_));
    if (message.empty()) message = TrimMessage(PQerrorMessage(conn_));
    const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    throw EDBError(message, state ? state : "", PQstatus(conn_) != CONNECTION_OK);
  }

  static std::int64_t AffectedRows(PGresult* r) {
    const char* n = PQcmdTuples(r);
    return n && *n ? DBValueToInt64(TDBValue(std::string(n))) : 0;
  }

  static TDBResult ReadResult(PGresult* r) {
    TDBResult result;
    const int columns = PQnfields(r), rows = PQntuples(r);
    result.Columns.reserve(static_cast<std::size_t>(columns));
    std::vector<Oid> types(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      result.Columns.emplace_back(PQfname(r, c));
      types[static_cast<std::size_t>(c)] = PQftype(r, c);
    }
    result.Rows.reserve(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      std::vector<TDBValue> row;
      row.reserve(static_cast<std::size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(r, i, c)) {
          row.emplace_back();
          continue;
        }
        const std::string_view text(PQgetvalue(r, i, c),
                                    static_cast<std::size_t>(PQgetlength(r, i, c)));
        row.push_back(Convert(types[static_cast<std::size_t>(c)], text));
      }
      result.Rows.push_back(std::move(row));
    }
    return result;
  }

  static TDBValue Convert(Oid type, std::string_view text) {
    switch (type) {
      case kInt2Oid:
      case kInt4Oid:
      case kInt8Oid:
      case kOidOid:
        return TDBValue(DBValueToInt64(TDBValue(text)));
      case kFloat4Oid:
      case kFloat8Oid:
        return TDBValue(DBValueToDouble(TDBValue(text)));
      case kBoolOid:
        return TDBValue(static_cast<std::int64_t>(text == "t" ? 1 : 0));
      case kByteaOid: {
        std::string bytes;
        if (text.size() < 2 || text.substr(0, 2) != "\\x" ||
            !db_sql::DecodeHex(text.substr(2), bytes))
          throw EDBError("unreadable bytea value");
        return TDBValue(TDBBlob{std::move(bytes)});
      }
      case kDateOid:
      case kTimestampOid:
      case kTimestampTzOid:
        if (auto dt = ParseDBDateTime(text)) return TDBValue(*dt);
        return TDBValue(text);  // "infinity" and the like stay text
      default:
        return TDBValue(text);
    }
  }

  PGconn* conn_ = nullptr;
};

}  // namespace

std::unique_ptr<IDBSession> OpenPostgresSession(const TDBConnectionDef& def) {
  return std::make_unique<TPostgresSession>(def);
}

}  // namespace korvane
