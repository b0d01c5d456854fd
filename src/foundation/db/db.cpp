/*
 * Database layer above the driver sessions: value conversion, rewriting of named parameters into
 * each driver's placeholder style, a session pool per definition, connections that share one
 * pooled session per thread, and a registry of pools by name. A TDBConnection asks its pool to
 * Lend a shared TDBLentSession. Lend reuses the calling thread's current share unless it is in a
 * transaction or unfit; otherwise Acquire takes an idle session or opens one through the factory,
 * waiting up to PoolWaitTimeout. GiveBack drops one user and, once the last user leaves or the
 * session turns unfit, Release either parks it as idle or closes it. The pool's counts, idle list
 * and thread map change only under mutex_, and sessions are opened and closed with that mutex
 * released.
 */
#include "foundation/db/db.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include <poll.h>

#include "foundation/core/utils.h"
#include "foundation/db/db_helpers.h"
#include "foundation/db/db_sql.h"
#include "foundation/db/db_write_gate.h"

namespace korvane {

namespace {

bool IsSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view s) noexcept {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

template <class T>
bool ParseNumber(std::string_view text, T& out) {
  text = Trim(text);
  // from_chars rejects a leading '+', so it is stripped here; the whole trimmed text must be
  // consumed, so "12ab" fails while " +12 " gives 12.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Reads exactly count decimal digits with no sign; running past the end or meeting a non-digit
// fails without touching out.
bool ParseDigits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

[[noreturn]] void ConversionError(const char* what) {
  throw EDBError(std::string("value cannot be read as ") + what);
}

}  // namespace

// ---- parameters ------------------------------------------------------------------------------

TDBParams::TDBParams(std::initializer_list<std::pair<std::string_view, TDBValue>> items) {
  // Goes through Set, so a name given twice in the list keeps its last value.
  for (const auto& [name, value] : items) Set(name, value);
}

TDBParams& TDBParams::Set(std::string_view name, TDBValue value) {
  // ":id" and "id" name the same parameter, and names compare without regard to ASCII case, so
  // setting one again replaces its value.
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  for (auto& item : items_) {
    if (EqualsIgnoreCase(item.first, name)) {
      item.second = std::move(value);
      return *this;
    }
  }
  items_.emplace_back(std::string(name), std::move(value));
  return *this;
}

const TDBValue* TDBParams::Find(std::string_view name) const noexcept {
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  for (const auto& item : items_)
    if (EqualsIgnoreCase(item.first, name)) return &item.second;
  return nullptr;
}

const TDBValue& TDBParams::Get(std::string_view name) const {
  if (const TDBValue* v = Find(name)) return *v;
  // A missing parameter is an error, not a null; Find is the form that tolerates absence.
  throw EDBError("parameter :" + std::string(name) + " has no value");
}

// ---- values and rows -------------------------------------------------------------------------

std::optional<TDateTime> ParseDBDateTime(std::string_view text) {
  text = Trim(text);
  TDateTimeParts p;
  // The date part must be exactly YYYY-MM-DD at the start; a time, when present, follows a space
  // or 'T'.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (!ParseDigits(text, 0, 4, p.year) || !ParseDigits(text, 5, 2, p.month) ||
      !ParseDigits(text, 8, 2, p.day))
    return std::nullopt;
  std::size_t pos = 10;
  if (pos < text.size() && (text[pos] == ' ' || text[pos] == 'T')) {
    ++pos;
    // Hours and minutes must both be present once a time starts: "2024-05-01 10" fails.
    if (!ParseDigits(text, pos, 2, p.hour) || pos + 2 >= text.size() || text[pos + 2] != ':' ||
        !ParseDigits(text, pos + 3, 2, p.minute))
      return std::nullopt;
    pos += 5;
    if (pos < text.size() && text[pos] == ':') {
      if (!ParseDigits(text, pos + 1, 2, p.second)) return std::nullopt;
      pos += 3;
      if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        int ms = 0, digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          // Fractions are scaled to milliseconds: ".5" gives 5, then *10 twice gives 500; digits
          // past the third are read but dropped, so ".123456" gives 123.
          if (digits < 3) ms = ms * 10 + (text[pos] - '0');
          ++digits;
          ++pos;
        }
        if (digits == 0) return std::nullopt;
        for (int d = digits; d < 3; ++d) ms *= 10;
        p.millisecond = ms;
      }
    }
  }
  // What may follow is a time-zone mark (PostgreSQL's timestamptz output), which is ignored:
  // date-times are local wall-clock values here.
  if (pos < text.size()) {
    const char c = text[pos];
    if (c != 'Z' && c != '+' && c != '-') return std::nullopt;
  }
  // TryEncodeDateTime refuses impossible values such as 29 February in a non-leap year or hour 24.
  return TryEncodeDateTime(p);
}

std::int64_t DBValueToInt64(const TDBValue& v) {
  return std::visit(
      [](const auto& x) -> std::int64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return 0;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return x;
        } else if constexpr (std::is_same_v<T, double>) {
          // The bound keeps the cast inside the int64 range; NaN and infinities are refused as
          // well.
          if (!std::isfinite(x) || std::fabs(x) >= 9.2e18) ConversionError("an integer");
          return static_cast<std::int64_t>(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          std::int64_t n = 0;
          // An integer text is tried first; "3.0" or "1e3" then pass as whole doubles (3, 1000),
          // while "3.5" is an error.
          if (ParseNumber(x, n)) return n;
          double d = 0;
          if (ParseNumber(x, d) && std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18)
            return static_cast<std::int64_t>(d);
          ConversionError("an integer");
        } else {
          // A blob or date-time never converts to an integer.
          ConversionError("an integer");
        }
      },
      v.Get());
}

double DBValueToDouble(const TDBValue& v) {
  return std::visit(
      [](const auto& x) -> double {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return 0;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return static_cast<double>(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return x;
        } else if constexpr (std::is_same_v<T, std::string>) {
          double d = 0;
          // Text that is not wholly a number is an error; an int64 may lose precision when widened
          // to double.
          if (ParseNumber(x, d)) return d;
          ConversionError("a number");
        } else {
          ConversionError("a number");
        }
      },
      v.Get());
}

std::string DBValueToString(const TDBValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return db_sql::DoubleText(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, TDBBlob>) {
          // Blob bytes come back unchanged, including any zero bytes.
          return x.bytes;
        } else {
          return db_sql::DateTimeText(x);
        }
      },
      v.Get());
}

TDateTime DBValueToDateTime(const TDBValue& v) {
  // Null gives the zero TDateTime rather than an error; only a date-time value or text that
  // ParseDBDateTime accepts converts.
  if (v.IsNull()) return TDateTime{};
  if (auto* dt = std::get_if<TDateTime>(&v.Get())) return *dt;
  if (auto* s = std::get_if<std::string>(&v.Get()))
    if (auto dt = ParseDBDateTime(*s)) return *dt;
  ConversionError("a date-time");
}

int TDBResult::ColumnIndex(std::string_view name) const noexcept {
  // The first column matching without regard to case wins.
  for (std::size_t i = 0; i < Columns.size(); ++i)
    if (EqualsIgnoreCase(Columns[i], name)) return static_cast<int>(i);
  return -1;
}

const TDBValue& TDBRow::Value(std::size_t column) const {
  // A bad row index throws from at() (std::out_of_range), not EDBError.
  const auto& row = result_->Rows.at(row_);
  if (column >= row.size()) throw EDBError("column index out of range");
  return row[column];
}

const TDBValue& TDBRow::Value(std::string_view column) const {
  const int i = result_->ColumnIndex(column);
  if (i < 0) throw EDBError("result has no column " + std::string(column));
  return Value(static_cast<std::size_t>(i));
}

std::int64_t TDBRow::AsInt64(std::string_view column) const {
  return DBValueToInt64(Value(column));
}
double TDBRow::AsDouble(std::string_view column) const {
  return DBValueToDouble(Value(column));
}
std::string TDBRow::AsString(std::string_view column) const {
  return DBValueToString(Value(column));
}
std::string TDBRow::AsBlob(std::string_view column) const {
  const TDBValue& v = Value(column);
  // Null and text pass through as bytes, null as an empty string; numbers and date-times are
  // refused.
  if (std::holds_alternative<std::int64_t>(v.Get()) || std::holds_alternative<double>(v.Get()) ||
      std::holds_alternative<TDateTime>(v.Get()))
    ConversionError("binary data");
  return DBValueToString(v);
}
TDateTime TDBRow::AsDateTime(std::string_view column) const {
  return DBValueToDateTime(Value(column));
}

// ---- SQL text --------------------------------------------------------------------------------

namespace db_sql {

// Trailing semicolons and whitespace go, leading whitespace too: "  SELECT 1 ;\n" becomes "SELECT
// 1".
std::string_view TrimStatement(std::string_view sql) noexcept {
  while (!sql.empty() && (IsSpace(sql.back()) || sql.back() == ';')) sql.remove_suffix(1);
  while (!sql.empty() && IsSpace(sql.front())) sql.remove_prefix(1);
  return sql;
}

namespace {
bool IsIdentStart(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsIdentChar(char c) noexcept {
  return IsIdentStart(c) || (c >= '0' && c <= '9');
}
}  // namespace

// Copies SQL while turning each :name outside quotes, comments and dollar quotes into a
// placeholder. For PostgreSQL, names number by first use, case-insensitively: "a=:x and b=:y or
// c=:X" becomes "a=$1 and b=$2 or c=$1" with names [x, y]. For MySQL, every use is its own "?": "?
// ? ?" with names [x, y, X]. BindOrder relies on names matching this order.
TRewrittenSql RewritePlaceholders(std::string_view sql, TPlaceholderStyle style) {
  TRewrittenSql out;
  out.sql.reserve(sql.size() + 8);
  const bool mysql = style == TPlaceholderStyle::Question;
  std::size_t i = 0;
  const std::size_t n = sql.size();
  auto copy_quoted = [&](char quote, bool backslash) {
    // Copies the opening quote, then everything up to the matching close; an unclosed quote runs
    // to the end of the text.
    out.sql += sql[i++];
    while (i < n) {
      const char c = sql[i];
      out.sql += c;
      ++i;
      if (backslash && c == '\\' && i < n) {
        out.sql += sql[i++];
      } else if (c == quote) {
        if (i < n && sql[i] == quote) {  // doubled quote stands for itself
          out.sql += sql[i++];
        } else {
          return;
        }
      }
    }
  };
  while (i < n) {
    const char c = sql[i];
    if (c == '\'') {
      // PostgreSQL honours backslashes only in E'...' strings.
      const bool escape = mysql || (i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                                    (i < 2 || !IsIdentChar(sql[i - 2])));
      // The character before E must not continue an identifier, so "nameE'...'" is not an escape
      // string while " E'...'" is.
      copy_quoted('\'', escape);
    } else if (c == '"') {
      copy_quoted('"', mysql);
    } else if (c == '`') {
      copy_quoted('`', false);
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') out.sql += sql[i++];
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const std::size_t end = sql.find("*/", i + 2);
      // An unclosed comment takes the rest of the text, so nothing after it is rewritten.
      const std::size_t stop = end == std::string_view::npos ? n : end + 2;
      out.sql.append(sql.substr(i, stop - i));
      i = stop;
    } else if (!mysql && c == '$' && (i == 0 || !IsIdentChar(sql[i - 1]))) {
      // PostgreSQL dollar quoting: $tag$ ... $tag$
      std::size_t j = i + 1;
      while (j < n && IsIdentChar(sql[j]) && !(j == i + 1 && sql[j] >= '0' && sql[j] <= '9')) ++j;
      if (j < n && sql[j] == '$') {
        const std::string_view tag = sql.substr(i, j - i + 1);
        const std::size_t end = sql.find(tag, j + 1);
        const std::size_t stop = end == std::string_view::npos ? n : end + tag.size();
        out.sql.append(sql.substr(i, stop - i));
        i = stop;
      } else {
        out.sql += sql[i++];
      }
    } else if (c == ':' && i + 1 < n && sql[i + 1] == ':') {
      // A "::" cast is copied whole so its second colon is not read as the start of a parameter
      // name.
      out.sql += "::";
      i += 2;
    } else if (c == ':' && i + 1 < n && IsIdentStart(sql[i + 1])) {
      std::size_t j = i + 1;
      while (j < n && IsIdentChar(sql[j])) ++j;
      std::string name(sql.substr(i + 1, j - i - 1));
      if (mysql) {
        out.sql += '?';
        out.names.push_back(std::move(name));
      } else {
        std::size_t k = 0;
        while (k < out.names.size() && !EqualsIgnoreCase(out.names[k], name)) ++k;
        if (k == out.names.size()) out.names.push_back(std::move(name));
        out.sql += '$';
        out.sql += std::to_string(k + 1);
      }
      i = j;
    } else {
      out.sql += c;
      ++i;
    }
  }
  return out;
}

std::vector<const TDBValue*> BindOrder(const TRewrittenSql& sql, const TDBParams& params) {
  std::vector<const TDBValue*> values;
  values.reserve(sql.names.size());
  // Params.Get throws when a name has no value, so a missing parameter fails before anything is
  // sent.
  for (const auto& name : sql.names) values.push_back(&params.Get(name));
  return values;
}

bool DecodeHex(std::string_view hex, std::string& out) {
  // Odd length or any non-hex digit fails; out may then hold a partial result.
  if (hex.size() % 2 != 0) return false;
  out.clear();
  out.reserve(hex.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

std::string DateTimeText(TDateTime dt) {
  return FormatLogStamp(dt);
}

std::string DoubleText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // std::to_chars without a format gives the shortest text that reads back to the same double; NaN
  // and infinities use the spellings above.
  return std::string(buf, ec == std::errc() ? ptr : buf);
}

bool IdleSocketGone(int fd) noexcept {
  if (fd < 0) return true;
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  // A zero timeout only looks: on a socket idle between statements, readable data, end of stream
  // or an error all mean the link cannot be trusted.
  const int n = ::poll(&p, 1, 0);
  if (n < 0) return false;  // interrupted: no verdict, the statement will tell
  return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace db_sql

// ---- sessions and pool -----------------------------------------------------------------------

std::unique_ptr<IDBSession> OpenDBSession(const TDBConnectionDef& def) {
  switch (def.Driver) {
    case diSQLite:
      return OpenSQLiteSession(def);
    case diPostgreSQL:
      return OpenPostgresSession(def);
    case diMySQL:
      return OpenMySQLSession(def);
    default:
      throw EDBError("connection definition \"" + def.Name + "\" names no known driver");
  }
}

TDBPool::TDBPool(TDBConnectionDef def, TDBSessionFactory factory)
    : def_(std::move(def)),
      factory_(std::move(factory)),
      clock_([] { return std::chrono::steady_clock::now(); }) {
  // A maximum of 0 is taken as 1, so Acquire can always open at least one session.
  if (def_.PoolMaximumItems == 0) def_.PoolMaximumItems = 1;
}

TDBPool::~TDBPool() = default;

void TDBPool::SetClock(TClock clock) {
  MutexLock lock(mutex_);
  clock_ = std::move(clock);
}

std::unique_ptr<IDBSession> TDBPool::Acquire() {
  // A prioritised thread (the offline-queue upload) is served before the others waiting: the
  // threads that wait for the write lock hold their sessions meanwhile, so under load the upload
  // would otherwise wait for a session behind all of them, row after row.
  const bool priority = TDBWritePriority::Active();
  MutexLock lock(mutex_);
  // The deadline covers the whole call, across every wakeup.
  const auto deadline = std::chrono::steady_clock::now() + def_.PoolWaitTimeout;
  // Counted while in here; always left with the mutex held (which the analysis cannot tie to
  // `pool`, so it is told not to look).
  struct TPriorityWait {
    TDBPool& pool;
    bool counted;
    void Leave() NO_THREAD_SAFETY_ANALYSIS {
      if (!counted) return;
      counted = false;
      --pool.priority_waiting_;
      pool.available_.notify_all();  // the others may take a session again
    }
    ~TPriorityWait() { Leave(); }
  } wait{*this, priority};
  // While this count is above zero, threads without priority may neither take an idle session nor
  // open a new one.
  if (priority) ++priority_waiting_;
  for (;;) {
    const bool may_take = priority || priority_waiting_ == 0;
    while (may_take && !idle_.empty()) {
      // The most recently returned session first: it is the one least likely to have been
      // dropped by the server.
      TIdle entry = std::move(idle_.back());
      idle_.pop_back();
      // SQLite sessions never expire here; for the others an IdleTimeout of zero or less turns
      // expiry off.
      const bool expired =
          def_.Driver != diSQLite && def_.IdleTimeout.count() > 0 &&
          clock_() - entry.since >
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(def_.IdleTimeout);
      if (!expired && !entry.session->Broken()) return std::move(entry.session);
      // An expired or broken session leaves the open count and is closed with the mutex released,
      // so a slow close blocks no other caller.
      --open_;
      lock.Unlock();
      entry.session.reset();
      lock.Lock();
    }
    if (may_take && open_ < def_.PoolMaximumItems) {
      // The slot is reserved before unlocking so concurrent callers cannot exceed PoolMaximumItems
      // while the factory runs.
      ++open_;
      wait.Leave();
      lock.Unlock();
      try {
        return factory_(def_);
      } catch (...) {
        lock.Lock();
        --open_;
        // A failed open gives its slot back and wakes one waiter, who may try again.
        available_.notify_one();
        throw;
      }
    }
    if (available_.wait_until(lock.Native(), deadline) == std::cv_status::timeout) {
      // A timeout alone is not failure: if a session or a slot became free at that moment, the
      // loop takes it.
      const bool can_take =
          (priority || priority_waiting_ == 0) && (!idle_.empty() || open_ < def_.PoolMaximumItems);
      if (!can_take)
        throw EDBError("no free connection of \"" + def_.Name + "\" within " +
                       std::to_string(def_.PoolWaitTimeout.count()) + " ms");
    }
  }
}

void TDBPool::Release(std::unique_ptr<IDBSession> session, bool reusable) {
  if (!session) return;
  // A broken session is never parked as idle, whatever the caller says.
  if (reusable && !session->Broken()) {
    MutexLock lock(mutex_);
    idle_.push_back(TIdle{std::move(session), clock_()});
    NotifyAvailable();
    return;
  }
  // Closed before taking the lock, then the slot is freed.
  session.reset();
  MutexLock lock(mutex_);
  --open_;
  NotifyAvailable();
}

void TDBPool::NotifyAvailable() {
  // The one woken might be a waiter that lets a prioritised one go first.
  if (priority_waiting_ > 0)
    available_.notify_all();
  else
    available_.notify_one();
}

std::shared_ptr<TDBLentSession> TDBPool::Lend() {
  const std::thread::id me = std::this_thread::get_id();
  {
    MutexLock lock(mutex_);
    if (auto it = by_thread_.find(me); it != by_thread_.end()) {
      std::shared_ptr<TDBLentSession> held = it->second.lock();
      if (held && held->reusable && !held->transaction && !held->session->Broken()) {
        // The thread's existing share is reused and gains one user; by_thread_ holds only weak
        // references, so a share nobody holds is not kept alive by it.
        ++held->users;
        return held;
      }
    }
  }
  auto lent = std::make_shared<TDBLentSession>();
  // Called with mutex_ released: Acquire takes it itself and may wait or open a session.
  lent->session = Acquire();
  lent->thread = me;
  lent->users = 1;
  MutexLock lock(mutex_);
  // The thread's next connections share this one: the one before is in a transaction or unfit.
  by_thread_[me] = lent;
  return lent;
}

void TDBPool::GiveBack(std::shared_ptr<TDBLentSession> lent, bool reusable) {
  if (!lent) return;
  if (!reusable) lent->reusable = false;
  std::unique_ptr<IDBSession> session;
  {
    MutexLock lock(mutex_);
    // An unfit session is closed at once, though others share it: a rollback that failed may
    // still hold its transaction (on SQLite the write lock) until the session ends. The others,
    // all on this thread, see it unfit before they touch it and take one of their own.
    if (--lent->users > 0 && lent->reusable) return;
    if (auto it = by_thread_.find(lent->thread); it != by_thread_.end()) {
      const std::shared_ptr<TDBLentSession> mapped = it->second.lock();
      // Erased only if it still maps to this share or to nothing live, so a newer share of the
      // thread is left alone.
      if (!mapped || mapped == lent) by_thread_.erase(it);
    }
    session = std::move(lent->session);
  }
  Release(std::move(session), lent->reusable);
}

bool TDBPool::MoveToThisThread(const std::shared_ptr<TDBLentSession>& lent) {
  const std::thread::id me = std::this_thread::get_id();
  MutexLock lock(mutex_);
  // A share used by more than one connection stays on its thread.
  if (lent->users > 1) return false;
  if (auto it = by_thread_.find(lent->thread); it != by_thread_.end()) {
    const std::shared_ptr<TDBLentSession> mapped = it->second.lock();
    if (!mapped || mapped == lent) by_thread_.erase(it);
  }
  lent->thread = me;
  auto& slot = by_thread_[me];
  // If this thread already has a live share, that one stays the one Lend hands out; the moved
  // share is used only by its own connection.
  if (slot.expired()) slot = lent;
  return true;
}

std::size_t TDBPool::WaitingPrioritised() const {
  MutexLock lock(mutex_);
  return priority_waiting_;
}

std::size_t TDBPool::OpenCount() const {
  MutexLock lock(mutex_);
  return open_;
}

std::size_t TDBPool::IdleCount() const {
  MutexLock lock(mutex_);
  return idle_.size();
}

void TDBPool::CloseIdle() {
  std::deque<TIdle> closing;
  {
    MutexLock lock(mutex_);
    // The idle sessions leave under the lock but are closed when closing goes out of scope, after
    // the lock is released.
    closing.swap(idle_);
    open_ -= closing.size();
    available_.notify_all();
  }
}

// ---- connection ------------------------------------------------------------------------------

TDBConnection::TDBConnection(std::shared_ptr<TDBPool> pool) : pool_(std::move(pool)) {
  if (!pool_) throw EDBError("connection without a definition");
}

TDBConnection::~TDBConnection() {
  try {
    Close();
  } catch (...) {
    // A destructor may not throw: the session is lost to the pool, and the log says so.
    DBLogCaught("TDBConnection.Close exception [%s]: %s");
  }
}

std::string_view TDBConnection::DriverName() const noexcept {
  switch (DriverID()) {
    case diSQLite:
      return "SQLITE";
    case diPostgreSQL:
      return "PG";
    case diMySQL:
      return "MySQL";
    default:
      return "";
  }
}

IDBSession& TDBConnection::Session() {
  // A shared session this connection must not go on with: another connection's transaction is
  // open on it, this connection runs on a thread of its own now, the link is gone or a rollback
  // failed. The share is given back and a session taken anew.
  if (lent_ && !in_transaction_) {
    // Keeping the share needs all of: no other connection's transaction on it, the same thread or
    // a successful move to it, and a reusable, unbroken session.
    const TDBConnection* transaction = lent_->transaction;
    const bool keep =
        (!transaction || transaction == this) &&
        (lent_->thread.load() == std::this_thread::get_id() || pool_->MoveToThisThread(lent_)) &&
        lent_->reusable && !lent_->session->Broken();
    if (!keep) pool_->GiveBack(std::move(lent_));
  }
  if (!lent_) lent_ = pool_->Lend();
  return *lent_->session;
}

void TDBConnection::Open() {
  Session();
}

void TDBConnection::Close() {
  if (!lent_) return;
  // An open transaction is rolled back before the session goes back to the pool.
  if (in_transaction_) Rollback();
  pool_->GiveBack(std::move(lent_));
}

template <class F>
auto TDBConnection::Run(F&& f) {
  return f(Session());
}

std::int64_t TDBConnection::Exec(std::string_view sql, const TDBParams& params) {
  return Run([&](IDBSession& s) { return s.Exec(sql, params); });
}

std::int64_t TDBConnection::ExecWithoutSync(std::string_view sql, const TDBParams& params) {
  // Inside a transaction the plain Exec is used, so the statement joins that transaction.
  if (in_transaction_) return Exec(sql, params);
  return Run([&](IDBSession& s) { return s.ExecWithoutSync(sql, params); });
}

TDBResult TDBConnection::Query(std::string_view sql, const TDBParams& params) {
  return Run([&](IDBSession& s) { return s.Query(sql, params); });
}

std::vector<TDBResult> TDBConnection::QueryAll(std::span<const TDBQuery> queries) {
  return Run([&](IDBSession& s) { return s.QueryAll(queries); });
}

std::int64_t TDBConnection::Insert(std::string_view sql, const TDBParams& params,
                                   std::string_view id_column) {
  return Run([&](IDBSession& s) { return s.Insert(sql, params, id_column); });
}

void TDBConnection::StartTransaction() {
  if (in_transaction_) throw EDBError("a transaction is already open on this connection");
  Session().Begin();
  in_transaction_ = true;
  // Marks the share so that Lend and the thread's other connections stop sharing it until the
  // transaction ends.
  lent_->transaction = this;
}

void TDBConnection::Commit() {
  if (!in_transaction_) throw EDBError("no transaction is open on this connection");
  try {
    lent_->session->Commit();
    in_transaction_ = false;
    lent_->transaction = nullptr;
  } catch (...) {
    // A failed commit rolls back (which may give the session back as unfit) and rethrows the first
    // error.
    Rollback();
    throw;
  }
}

void TDBConnection::Rollback() {
  if (!in_transaction_) return;
  // Cleared first, so a rollback that throws is not attempted again by Close or a destructor.
  in_transaction_ = false;
  if (!lent_) return;
  try {
    lent_->session->Rollback();
    // Only now may the thread's other connections share it again.
    lent_->transaction = nullptr;
  } catch (...) {
    // The session's state is unknown now: it must not be lent again.
    lent_->transaction = nullptr;
    // Given back as not reusable, so the pool closes it instead of parking it; lent_ is empty
    // afterwards.
    pool_->GiveBack(std::move(lent_), false);
  }
}

TDBTransaction::~TDBTransaction() {
  if (!done_) {
    try {
      connection_.Rollback();
    } catch (...) {
      // A destructor may not throw: the log says the rollback failed.
      DBLogCaught("TDBTransaction rollback exception [%s]: %s");
    }
  }
}

void TDBTransaction::Commit() {
  // Set before committing: Commit rolls back on its own failure, so the destructor must not try
  // again.
  done_ = true;
  connection_.Commit();
}

// ---- registry --------------------------------------------------------------------------------

namespace {
Mutex& RegistryMutex() {
  // A function-local static, built on first use, so the registry works from any static
  // initialiser.
  static Mutex m;
  return m;
}
std::map<std::string, std::shared_ptr<TDBPool>>& Registry() REQUIRES(RegistryMutex()) {
  static std::map<std::string, std::shared_ptr<TDBPool>> r;
  return r;
}
}  // namespace

void RegisterConnectionDef(TDBConnectionDef def, TDBSessionFactory factory) {
  // Names are stored in lower case, so lookups ignore ASCII case.
  std::string key = LowerCopy(def.Name);
  // The pool is built before taking the registry lock.
  auto pool = std::make_shared<TDBPool>(std::move(def), std::move(factory));
  std::shared_ptr<TDBPool> old;
  {
    MutexLock lock(RegistryMutex());
    auto& slot = Registry()[key];
    old = std::move(slot);
    slot = std::move(pool);
  }
  // Only the old pool's idle sessions are closed; connections still holding the old pool keep it
  // alive through their shared_ptr and return sessions to it.
  if (old) old->CloseIdle();
}

std::shared_ptr<TDBPool> FindConnectionDefPool(std::string_view name) {
  MutexLock lock(RegistryMutex());
  auto it = Registry().find(LowerCopy(name));
  return it == Registry().end() ? nullptr : it->second;
}

void RemoveConnectionDef(std::string_view name) {
  std::shared_ptr<TDBPool> old;
  {
    MutexLock lock(RegistryMutex());
    auto it = Registry().find(LowerCopy(name));
    if (it == Registry().end()) return;
    old = std::move(it->second);
    Registry().erase(it);
  }
  old->CloseIdle();
}

void RemoveAllConnectionDefs() {
  std::map<std::string, std::shared_ptr<TDBPool>> old;
  {
    MutexLock lock(RegistryMutex());
    // Swapped out under the lock; the pools' idle sessions are then closed without it.
    old.swap(Registry());
  }
  for (auto& [name, pool] : old) pool->CloseIdle();
}

}  // namespace korvane
