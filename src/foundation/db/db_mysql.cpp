// MySQL and MariaDB sessions through MariaDB Connector/C. Every statement is a server-side
// prepared statement: values are bound in the binary protocol, never put into the SQL text.
#include <errmsg.h>
#include <mysql.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/db/db.h"
#include "foundation/db/db_sql.h"

namespace korvane {

namespace {

// Compared with MYSQL_FIELD::charsetnr in ReadRows to tell byte columns from text columns.
constexpr unsigned kBinaryCharset = 63;

// A true result marks the session broken and flags the EDBError as a lost link. That lets the
// caller open a new session instead of reusing this one.
bool IsLinkError(unsigned code) noexcept {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONNECTION_ERROR ||
         code == CR_CONN_HOST_ERROR || code == CR_SERVER_LOST_EXTENDED ||
         code == 1927 /* ER_CONNECTION_KILLED */ || code == 4031 /* idle disconnect */;
}

// The memset clears the fields left unset, such as the sign flag. Milliseconds become
// microseconds: 250 ms gives second_part 250000.
MYSQL_TIME ToMySQLTime(TDateTime dt) {
  const TDateTimeParts p = DecodeDateTime(dt);
  MYSQL_TIME t;
  std::memset(&t, 0, sizeof t);
  t.year = static_cast<unsigned>(p.year);
  t.month = static_cast<unsigned>(p.month);
  t.day = static_cast<unsigned>(p.day);
  t.hour = static_cast<unsigned>(p.hour);
  t.minute = static_cast<unsigned>(p.minute);
  t.second = static_cast<unsigned>(p.second);
  t.second_part = static_cast<unsigned long>(p.millisecond) * 1000;
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
  return t;
}

// Microseconds are truncated to milliseconds: 123456 µs reads as 123 ms.
TDateTime FromMySQLTime(const MYSQL_TIME& t) {
  TDateTimeParts p;
  p.year = static_cast<int>(t.year);
  p.month = static_cast<int>(t.month);
  p.day = static_cast<int>(t.day);
  p.hour = static_cast<int>(t.hour);
  p.minute = static_cast<int>(t.minute);
  p.second = static_cast<int>(t.second);
  p.millisecond = static_cast<int>(t.second_part / 1000);
  // MySQL's zero date (0000-00-00) has no place on our calendar: it reads as our zero.
  return TryEncodeDateTime(p).value_or(TDateTime{});
}

// Owns one MYSQL handle. Each call runs through a TStatement built for it, and link errors met by
// Check or Fail set broken_, which Broken reports from then on.
class TMySQLSession final : public IDBSession {
 public:
  // mysql_library_init runs once per process before any mysql_init, even when threads open
  // sessions at the same time. Connects wait up to 10 s and reads and writes up to 60 s.
  explicit TMySQLSession(const TDBConnectionDef& def) {
    static std::once_flag library_once;
    std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
    mysql_ = mysql_init(nullptr);
    if (!mysql_) throw EDBError("out of memory opening a MySQL connection", {}, true);
    const unsigned connect_timeout = 10, io_timeout = 60;
    const my_bool off = 0;
    const unsigned no_local_infile = 0;
    mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_options(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    mysql_options(mysql_, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
    mysql_options(mysql_, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
    // A silent reconnect would lose the session's transaction; the pool reopens instead.
    mysql_options(mysql_, MYSQL_OPT_RECONNECT, &off);
    // The server must never be able to ask for a local file.
    mysql_options(mysql_, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);

    // A host that begins with "/" is the server's socket path.
    const bool socket = !def.Server.empty() && def.Server.front() == '/';
    // With "localhost" as host, Connector/C uses the socket path passed as the unix_socket
    // argument. An empty Server also means localhost, and Port 0 means the default port.
    const char* host = socket || def.Server.empty() ? "localhost" : def.Server.c_str();
    // CLIENT_FOUND_ROWS: an UPDATE reports the rows it matched, as the other drivers do, not
    // only those whose values changed.
    if (!mysql_real_connect(mysql_, host, def.UserName.c_str(), def.Password.c_str(),
                            def.Database.c_str(), def.Port, socket ? def.Server.c_str() : nullptr,
                            CLIENT_FOUND_ROWS)) {
      // The error text lives in the handle, so it is copied before mysql_close. Clearing mysql_
      // keeps the destructor from closing the handle again.
      std::string message = mysql_error(mysql_);
      mysql_close(mysql_);
      mysql_ = nullptr;
      throw EDBError("cannot connect to MySQL: " + message, {}, true);
    }
    // Checks the character set actually in force after connecting, and refuses the session if it
    // is not utf8mb4.
    if (std::string_view(mysql_character_set_name(mysql_)) != "utf8mb4") {
      mysql_close(mysql_);
      mysql_ = nullptr;
      throw EDBError("MySQL connection character set is not utf8mb4");
    }
  }

  ~TMySQLSession() override {
    if (mysql_) mysql_close(mysql_);
  }

  TDBDriverID Driver() const noexcept override { return diMySQL; }
  // The flag records failures met; a server that restarted or dropped the session meanwhile
  // shows as a readable socket.
  bool Broken() const noexcept override {
    // Any one of the three conditions is enough to report the session broken.
    return broken_ || !mysql_ || db_sql::IdleSocketGone(static_cast<int>(mysql_get_socket(mysql_)));
  }

  // A statement that returns rows has them read and reports 0; otherwise the matched row count is
  // returned.
  std::int64_t Exec(std::string_view sql, const TDBParams& params) override {
    TStatement st(*this, sql, params);
    st.Execute();
    if (st.HasResult()) {
      st.ReadRows();
      return 0;
    }
    return st.AffectedRows();
  }

  // A statement without a result set yields an empty TDBResult.
  TDBResult Query(std::string_view sql, const TDBParams& params) override {
    TStatement st(*this, sql, params);
    st.Execute();
    return st.HasResult() ? st.ReadRows() : TDBResult{};
  }

  // The third argument is not used. An insert that reports no affected row is an error, not an id
  // of 0.
  std::int64_t Insert(std::string_view sql, const TDBParams& params, std::string_view) override {
    TStatement st(*this, sql, params);
    st.Execute();
    if (st.AffectedRows() < 1) throw EDBError("the insert stored no row");
    // The id this statement generated on this session.
    return static_cast<std::int64_t>(mysql_stmt_insert_id(st.get()));
  }

  // All three go through Check, so a link error here also marks the session broken.
  void Begin() override { Check(mysql_query(mysql_, "START TRANSACTION") == 0); }
  void Commit() override { Check(mysql_commit(mysql_) == 0); }
  void Rollback() override { Check(mysql_rollback(mysql_) == 0); }

 private:
  // Takes the error number, text and SQLSTATE from the connection handle rather than from a
  // statement.
  void Check(bool ok) {
    if (ok) return;
    const unsigned code = mysql_errno(mysql_);
    if (IsLinkError(code)) broken_ = true;
    throw EDBError(mysql_error(mysql_), mysql_sqlstate(mysql_), IsLinkError(code));
  }

  class TStatement {
   public:
    // A broken session is refused with SQLSTATE 08S01 and the link flag before any round trip.
    // Named placeholders are rewritten to "?" and BindOrder lists one value per placeholder in
    // order.
    TStatement(TMySQLSession& s, std::string_view sql, const TDBParams& params) : s_(s) {
      if (s_.Broken()) throw EDBError("the MySQL connection is lost", "08S01", true);
      rewritten_ = db_sql::RewritePlaceholders(db_sql::TrimStatement(sql),
                                               db_sql::TPlaceholderStyle::Question);
      values_ = db_sql::BindOrder(rewritten_, params);
      st_.reset(mysql_stmt_init(s_.mysql_));
      // When no statement handle is returned, Check(false) raises the connection's own error.
      if (!st_) s_.Check(false);
      if (mysql_stmt_prepare(get(), rewritten_.sql.data(), rewritten_.sql.size()) != 0) Fail();
      // This mismatch is thrown without the link flag, so the session stays usable.
      if (mysql_stmt_param_count(get()) != values_.size())
        throw EDBError("parameter count does not match the statement");
    }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;

    MYSQL_STMT* get() const noexcept { return st_.get(); }

    // The ints, doubles and times vectors are sized once and never grow, so the buffer pointers
    // into them stay valid through mysql_stmt_execute. Strings and blobs point straight into the
    // caller's parameter values.
    void Execute() {
      const std::size_t n = values_.size();
      std::vector<MYSQL_BIND> binds(n);  // value-initialised: all zero
      std::vector<long long> ints(n);
      std::vector<double> doubles(n);
      std::vector<MYSQL_TIME> times(n);
      for (std::size_t i = 0; i < n; ++i) {
        MYSQL_BIND& b = binds[i];
        std::visit(
            [&](const auto& x) {
              using T = std::decay_t<decltype(x)>;
              // std::monostate binds as SQL NULL.
              if constexpr (std::is_same_v<T, std::monostate>) {
                b.buffer_type = MYSQL_TYPE_NULL;
              } else if constexpr (std::is_same_v<T, std::int64_t>) {
                ints[i] = x;
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &ints[i];
              } else if constexpr (std::is_same_v<T, double>) {
                doubles[i] = x;
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &doubles[i];
              } else if constexpr (std::is_same_v<T, std::string>) {
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = const_cast<char*>(x.data());
                b.buffer_length = x.size();
              } else if constexpr (std::is_same_v<T, TDBBlob>) {
                b.buffer_type = MYSQL_TYPE_BLOB;
                b.buffer = const_cast<char*>(x.bytes.data());
                b.buffer_length = x.bytes.size();
              } else {
                // The one alternative left is TDateTime.
                times[i] = ToMySQLTime(x);
                b.buffer_type = MYSQL_TYPE_DATETIME;
                b.buffer = &times[i];
              }
            },
            values_[i]->Get());
      }
      // Binding is skipped for a statement without placeholders.
      if (n > 0 && mysql_stmt_bind_param(get(), binds.data()) != 0) Fail();
      if (mysql_stmt_execute(get()) != 0) Fail();
    }

    bool HasResult() const { return mysql_stmt_field_count(get()) > 0; }

    // Connector/C returns (my_ulonglong)-1 when no count applies, and that is reported as 0.
    std::int64_t AffectedRows() const {
      const my_ulonglong n = mysql_stmt_affected_rows(get());
      return n == static_cast<my_ulonglong>(-1) ? 0 : static_cast<std::int64_t>(n);
    }

    // Each column is bound to a buffer for its kind, and the whole result is stored on the client
    // before fetching. Text and byte values longer than the 256-byte row buffer are read again at
    // full size.
    TDBResult ReadRows() {
      MYSQL_RES* meta = mysql_stmt_result_metadata(get());
      if (!meta) Fail();
      // Frees the metadata on every way out, including when Fail throws.
      struct TMetaGuard {
        MYSQL_RES* m;
        ~TMetaGuard() { mysql_free_result(m); }
      } guard{meta};
      const unsigned columns = mysql_num_fields(meta);
      const MYSQL_FIELD* fields = mysql_fetch_fields(meta);

      enum class Kind { Int, Double, Time, Text, Blob };
      struct TColumn {
        Kind kind = Kind::Text;
        long long i = 0;
        double d = 0;
        MYSQL_TIME t{};
        char small[256];
        unsigned long length = 0;
        my_bool is_null = 0, error = 0;
      };
      std::vector<TColumn> cols(columns);
      std::vector<MYSQL_BIND> binds(columns);
      TDBResult result;
      for (unsigned c = 0; c < columns; ++c) {
        const MYSQL_FIELD& f = fields[c];
        result.Columns.emplace_back(f.name ? f.name : "");
        TColumn& col = cols[c];
        MYSQL_BIND& b = binds[c];
        switch (f.type) {
          case MYSQL_TYPE_TINY:
          case MYSQL_TYPE_SHORT:
          case MYSQL_TYPE_INT24:
          case MYSQL_TYPE_LONG:
          case MYSQL_TYPE_LONGLONG:
          case MYSQL_TYPE_YEAR:
            // Every integer type is read as a 64-bit value, with the unsigned flag copied from the
            // field.
            col.kind = Kind::Int;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &col.i;
            b.is_unsigned = (f.flags & UNSIGNED_FLAG) ? 1 : 0;
            break;
          case MYSQL_TYPE_FLOAT:
          case MYSQL_TYPE_DOUBLE:
            col.kind = Kind::Double;
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &col.d;
            break;
          case MYSQL_TYPE_DATE:
          case MYSQL_TYPE_DATETIME:
          case MYSQL_TYPE_TIMESTAMP:
            col.kind = Kind::Time;
            b.buffer_type = MYSQL_TYPE_DATETIME;
            b.buffer = &col.t;
            break;
          // Everything else, DECIMAL included, is read as text. Only string and blob types with
          // charset 63 count as bytes: VARBINARY gives a blob, and JSON stays text.
          default: {
            // MySQL 8 reports JSON columns with the binary character set; they are text.
            const bool binary =
                f.charsetnr == kBinaryCharset && f.type != MYSQL_TYPE_JSON &&
                (f.type == MYSQL_TYPE_TINY_BLOB || f.type == MYSQL_TYPE_MEDIUM_BLOB ||
                 f.type == MYSQL_TYPE_LONG_BLOB || f.type == MYSQL_TYPE_BLOB ||
                 f.type == MYSQL_TYPE_STRING || f.type == MYSQL_TYPE_VAR_STRING);
            col.kind = binary ? Kind::Blob : Kind::Text;
            b.buffer_type = binary ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
            b.buffer = col.small;
            b.buffer_length = sizeof col.small;
            break;
          }
        }
        b.length = &col.length;
        b.is_null = &col.is_null;
        b.error = &col.error;
      }
      // Result binding is skipped for a result set with no columns.
      if (columns > 0 && mysql_stmt_bind_result(get(), binds.data()) != 0) Fail();
      if (mysql_stmt_store_result(get()) != 0) Fail();
      for (;;) {
        const int rc = mysql_stmt_fetch(get());
        if (rc == MYSQL_NO_DATA) break;
        // MYSQL_DATA_TRUNCATED is accepted because col.length still holds the full length, and
        // overlong values are fetched again below.
        if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) Fail();
        std::vector<TDBValue> row;
        row.reserve(columns);
        for (unsigned c = 0; c < columns; ++c) {
          TColumn& col = cols[c];
          if (col.is_null) {
            row.emplace_back();
            continue;
          }
          switch (col.kind) {
            case Kind::Int:
              row.emplace_back(static_cast<std::int64_t>(col.i));
              break;
            case Kind::Double:
              row.emplace_back(col.d);
              break;
            case Kind::Time:
              row.emplace_back(FromMySQLTime(col.t));
              break;
            default: {
              std::string bytes;
              // Worked example: a 300-byte value reports length 300, more than 256, so bytes grows
              // to 300 and the column is fetched again from offset 0.
              if (col.length <= sizeof col.small) {
                bytes.assign(col.small, col.length);
              } else {
                // Longer than the row buffer: fetch this column again into room of its size.
                bytes.resize(col.length);
                MYSQL_BIND big;
                std::memset(&big, 0, sizeof big);
                unsigned long got = 0;
                // Keeps the row binding's buffer type, so text and bytes are read the same way on
                // both fetches.
                big.buffer_type = binds[c].buffer_type;
                big.buffer = bytes.data();
                big.buffer_length = col.length;
                big.length = &got;
                if (mysql_stmt_fetch_column(get(), &big, c, 0) != 0) Fail();
              }
              if (col.kind == Kind::Blob)
                row.emplace_back(TDBBlob{std::move(bytes)});
              else
                row.emplace_back(std::move(bytes));
              break;
            }
          }
        }
        result.Rows.push_back(std::move(row));
      }
      return result;
    }

   private:
    // Prefers the statement's own error, falling back to the connection's when there is no
    // statement handle. Link errors mark the session broken before the throw.
    [[noreturn]] void Fail() {
      MYSQL_STMT* st = get();
      const unsigned code = st ? mysql_stmt_errno(st) : mysql_errno(s_.mysql_);
      const std::string message = st ? mysql_stmt_error(st) : mysql_error(s_.mysql_);
      const std::string state = st ? mysql_stmt_sqlstate(st) : mysql_sqlstate(s_.mysql_);
      if (IsLinkError(code)) s_.broken_ = true;
      throw EDBError(message, state, IsLinkError(code));
    }

    TMySQLSession& s_;
    db_sql::TRewrittenSql rewritten_;
    std::vector<const TDBValue*> values_;
    struct TCloser {
      void operator()(MYSQL_STMT* st) const noexcept { mysql_stmt_close(st); }
    };
    // Closes the statement when the TStatement goes out of scope, including when its constructor
    // or Execute throws.
    std::unique_ptr<MYSQL_STMT, TCloser> st_;
  };

  MYSQL* mysql_ = nullptr;
  bool broken_ = false;
};

}  // namespace

// The constructor throws when the connect fails, so a returned session is connected and using
// utf8mb4.
std::unique_ptr<IDBSession> OpenMySQLSession(const TDBConnectionDef& def) {
  return std::make_unique<TMySQLSession>(def);
}

}  // namespace korvane
