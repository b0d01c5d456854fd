// PostgreSQL sessions through libpq. Parameters travel separately from the SQL text
// (PQexecParams), which also keeps every call to a single statement.
#include <libpq-fe.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/core/logger.h"
#include "foundation/db/db.h"
#include "foundation/db/db_sql.h"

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

  // The queries go as one pipeline, one round trip: outside a transaction they run in one
  // implicit transaction up to the sync (read-only ones, so nothing to commit).
  std::vector<TDBResult> QueryAll(std::span<const TDBQuery> queries) override {
    if (queries.size() < 2 || !conn_ || PQstatus(conn_) != CONNECTION_OK ||
        PQenterPipelineMode(conn_) != 1)
      return IDBSession::QueryAll(queries);
    // A deque: a bound statement points into its own texts, so it never moves.
    std::deque<TBoundStatement> statements;
    std::vector<const TBoundStatement*> order;
    for (const TDBQuery& q : queries)
      order.push_back(&statements.emplace_back(db_sql::TrimStatement(q.sql), q.params));
    std::vector<TDBResult> results;
    results.reserve(queries.size());
    std::optional<EDBError> failure =
        RunPipeline(order, [&](std::size_t, PGresult* r) -> std::optional<EDBError> {
          results.push_back(ReadResult(r));
          return std::nullopt;
        });
    if (!failure && results.size() != queries.size())
      failure = EDBError("a pipelined query gave no result");
    if (failure) throw *failure;
    return results;
  }

  // Outside a transaction the statement commits with synchronous_commit off for that
  // transaction alone: the server writes its WAL in order, so the next ordinary commit makes it
  // durable along with its own. The four steps go as one pipeline, one round trip.
  std::int64_t ExecWithoutSync(std::string_view sql, const TDBParams& params) override {
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE ||
        PQenterPipelineMode(conn_) != 1)
      return Exec(sql, params);
    const TBoundStatement begin("BEGIN", {}), no_sync("SET LOCAL synchronous_commit TO OFF", {}),
        statement(db_sql::TrimStatement(sql), params), commit("COMMIT", {});
    const TBoundStatement* const order[] = {&begin, &no_sync, &statement, &commit};
    std::int64_t changed = 0;
    const std::optional<EDBError> failure =
        RunPipeline(order, [&](std::size_t step, PGresult* r) -> std::optional<EDBError> {
          if (step == 2) changed = AffectedRows(r);
          if (step == 3 && std::string_view(PQcmdStatus(r)) == "ROLLBACK")
            return EDBError("the transaction was rolled back by the server");
          return std::nullopt;
        });
    if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      try {
        Rollback();
      } catch (const EDBError&) {
        // The pipeline's own failure, thrown below, is the one the caller is told.
      }
    }
    if (failure) throw *failure;
    return changed;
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
  // A statement with its values in the form libpq sends them.
  class TBoundStatement {
   public:
    TBoundStatement(std::string_view sql, const TDBParams& params) {
      const db_sql::TRewrittenSql rewritten =
          db_sql::RewritePlaceholders(sql, db_sql::TPlaceholderStyle::Dollar);
      const std::vector<const TDBValue*> values = db_sql::BindOrder(rewritten, params);
      const std::size_t n = values.size();
      texts_.resize(n);
      ptrs_.assign(n, nullptr);
      lengths_.assign(n, 0);
      formats_.assign(n, 0);
      // Values go as text of unknown type, so the server reads each as whatever its place in
      // the statement needs (int4 or int8, json, timestamp ...); only binary data is typed.
      types_.assign(n, 0);
      for (std::size_t i = 0; i < n; ++i) {
        std::visit(
            [&](const auto& x) {
              using T = std::decay_t<decltype(x)>;
              if constexpr (std::is_same_v<T, std::monostate>) {
                ptrs_[i] = nullptr;
              } else if constexpr (std::is_same_v<T, std::int64_t>) {
                texts_[i] = std::to_string(x);
                ptrs_[i] = texts_[i].c_str();
              } else if constexpr (std::is_same_v<T, double>) {
                texts_[i] = db_sql::DoubleText(x);
                ptrs_[i] = texts_[i].c_str();
              } else if constexpr (std::is_same_v<T, std::string>) {
                ptrs_[i] = x.c_str();
              } else if constexpr (std::is_same_v<T, TDBBlob>) {
                types_[i] = kByteaOid;
                formats_[i] = 1;
                ptrs_[i] = x.bytes.data();
                lengths_[i] = static_cast<int>(x.bytes.size());
              } else {
                texts_[i] = db_sql::DateTimeText(x);
                ptrs_[i] = texts_[i].c_str();
              }
            },
            values[i]->Get());
      }
      sql_ = std::string(rewritten.sql);
    }

    PGresult* Exec(PGconn* conn) const {
      return PQexecParams(conn, sql_.c_str(), Count(), types_.data(), ptrs_.data(), lengths_.data(),
                          formats_.data(), 0);
    }
    bool Send(PGconn* conn) const {
      return PQsendQueryParams(conn, sql_.c_str(), Count(), types_.data(), ptrs_.data(),
                               lengths_.data(), formats_.data(), 0) == 1;
    }

   private:
    int Count() const { return static_cast<int>(ptrs_.size()); }
    std::string sql_;
    std::vector<std::string> texts_;
    std::vector<const char*> ptrs_;
    std::vector<int> lengths_, formats_;
    std::vector<Oid> types_;
  };

  // Sends the statements as one pipeline (pipeline mode entered by the caller) and leaves it;
  // on_result(step, result) sees each statement that succeeded until the first failure. After a
  // failure the server skips the rest up to the sync. Returns the first failure.
  template <class F>
  std::optional<EDBError> RunPipeline(std::span<const TBoundStatement* const> order,
                                      F&& on_result) {
    bool sent = true;
    for (const TBoundStatement* s : order) sent = sent && s->Send(conn_);
    sent = sent && PQpipelineSync(conn_) == 1;
    std::optional<EDBError> failure;
    if (!sent) failure = Failure(nullptr);
    std::size_t step = 0;
    while (sent) {
      TResultPtr r(PQgetResult(conn_));
      if (!r) {
        if (PQstatus(conn_) != CONNECTION_OK) break;
        continue;
      }
      const ExecStatusType status = PQresultStatus(r.get());
      if (status == PGRES_PIPELINE_SYNC) break;
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        if (!failure) failure = on_result(step, r.get());
      } else if (status != PGRES_PIPELINE_ABORTED && !failure) {
        failure = Failure(r.get());
      }
      ++step;
    }
    PQexitPipelineMode(conn_);
    if (!failure && PQstatus(conn_) != CONNECTION_OK) failure = Failure(nullptr);
    return failure;
  }

  TResultPtr Run(std::string_view sql, const TDBParams& params) {
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK)
      throw EDBError("the PostgreSQL connection is lost", "08006", true);
    TResultPtr r(TBoundStatement(sql, params).Exec(conn_));
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
    throw Failure(r.get());
  }

  // The error of a failed result (or of the connection when there is none).
  EDBError Failure(PGresult* r) const {
    std::string message = TrimMessage(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_));
    if (message.empty()) message = TrimMessage(PQerrorMessage(conn_));
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return EDBError(message, state ? state : "", PQstatus(conn_) != CONNECTION_OK);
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
