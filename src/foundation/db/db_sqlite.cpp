// SQLite sessions through SQLCipher: the file is encrypted page by page (AES-256) under the
// definition's key. The key text is stretched into the page key (PBKDF2, tens of milliseconds)
// once per file: further sessions of the same file are opened with that raw key, which is the
// very key SQLCipher would derive, so the files are the same either way.
#define SQLITE_HAS_CODEC 1
#include <openssl/evp.h>
#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <list>
#include <map>
#include <string>
#include <unordered_map>

#include "foundation/core/thread_annotations.h"
#include "foundation/db/db.h"
#include "foundation/db/db_sql.h"
#include "foundation/db/db_write_gate.h"

namespace korvane {

namespace {

// The cipher settings the files are written with (SQLCipher 3's own choice).
constexpr int kKdfIterations = 64000;
constexpr std::size_t kSaltSize = 16, kKeySize = 32;

std::atomic<std::size_t> g_derivations{0};
std::atomic<std::size_t> g_prepared{0};

// Statements a session keeps prepared for their next use; beyond that many texts, the one used
// longest ago is finalized, so that texts run once (the start-up's tables and indexes, a test's
// own) give way to those in use.
constexpr std::size_t kKeptStatements = 64;

// Every statement the driver parses is parsed here, so that the count is of them all.
int Prepare(sqlite3* db, std::string_view text, sqlite3_stmt** st, const char** tail) {
  ++g_prepared;
  return sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), st, tail);
}

// Page keys already derived, by file and key text. The file's salt (its first 16 bytes) is kept
// with each, so a file made anew under the same name is derived for again.
struct TDerivedKey {
  std::string salt;
  std::string raw_key;  // "x'<64 hex digits>'"
};
Mutex g_keys_mutex;
std::map<std::pair<std::string, std::string>, TDerivedKey>& DerivedKeys() REQUIRES(g_keys_mutex) {
  static std::map<std::pair<std::string, std::string>, TDerivedKey> keys;
  return keys;
}

// Read through the session's own file handle: a descriptor of our own on the file, once
// closed, would drop every lock this process holds on it (POSIX), and another process would
// then take the file as unused: check the log into it and delete the log under our writers.
std::string FileSalt(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods)
    return {};
  std::string salt(kSaltSize, '\0');
  if (file->pMethods->xRead(file, salt.data(), static_cast<int>(kSaltSize), 0) != SQLITE_OK)
    return {};
  return salt;
}

// The first value of a statement on a session of no file; empty when the library answers none
// (a setting it does not know).
std::string PragmaValue(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::string value;
  if (Prepare(db, sql, &st, nullptr) == SQLITE_OK && st && sqlite3_step(st) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    if (text) value = text;
  }
  sqlite3_finalize(st);
  return value;
}

// The statements that give a keyed session the cipher settings the files are written with,
// stated so that a later library with other defaults still opens them. Only those the library's
// defaults lack are stated: each costs every session an allocation of its page buffers. The
// defaults are asked once; a setting the library does not know it cannot apply either (the
// algorithm settings are unknown to SQLCipher 3, whose built-in choice they name).
const std::string& CipherSettingsToState() {
  static const std::string statements = [] {
    const std::string kdf_iter = std::to_string(kKdfIterations);
    struct TSetting {
      const char* ask;
      const char* name;
      std::string value;
      bool stated_unanswered;  // also where the library answers nothing
    };
    const TSetting settings[] = {
        {"PRAGMA cipher_default_page_size", "cipher_page_size", "1024", true},
        {"PRAGMA cipher_default_kdf_iter", "kdf_iter", kdf_iter, true},
        {"PRAGMA cipher_default_hmac_algorithm", "cipher_hmac_algorithm", "HMAC_SHA1", false},
        {"PRAGMA cipher_default_kdf_algorithm", "cipher_kdf_algorithm", "PBKDF2_HMAC_SHA1", false},
    };
    sqlite3* db = nullptr;
    const bool opened =
        sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    std::string text;
    for (const TSetting& s : settings) {
      const std::string current = opened ? PragmaValue(db, s.ask) : std::string();
      if (opened && (current == s.value || (current.empty() && !s.stated_unanswered))) continue;
      text += std::string("PRAGMA ") + s.name + " = " + s.value + ";";
    }
    sqlite3_close_v2(db);
    return text;
  }();
  return statements;
}

std::string RawKeyText(const std::string& passphrase, const std::string& salt) {
  unsigned char key[kKeySize];
  if (PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()),
                             static_cast<int>(salt.size()), kKdfIterations, kKeySize, key) != 1)
    return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "x'";
  for (unsigned char b : key) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  text += '\'';
  OPENSSL_cleanse(key, sizeof key);
  return text;
}

// The raw key for the file as it is now: from the cache, or derived here from the salt the file
// already has (one derivation, where keying with the passphrase would make the library derive
// it and us derive it again to keep). Empty for a file that has no salt yet.
struct TRawKey {
  std::string salt, text;
  bool derived = false;  // derived now, to be kept once the key is seen to open the file
};
TRawKey RawKeyFor(sqlite3* db, const std::string& path, const std::string& passphrase) {
  TRawKey key;
  key.salt = FileSalt(db);
  if (key.salt.empty()) return key;
  {
    MutexLock lock(g_keys_mutex);
    auto it = DerivedKeys().find({path, passphrase});
    if (it != DerivedKeys().end() && it->second.salt == key.salt) {
      key.text = it->second.raw_key;
      return key;
    }
  }
  ++g_derivations;
  key.text = RawKeyText(passphrase, key.salt);
  key.derived = !key.text.empty();
  return key;
}

void KeepRawKey(const std::string& path, const std::string& passphrase, TRawKey key) {
  MutexLock lock(g_keys_mutex);
  DerivedKeys()[{path, passphrase}] = TDerivedKey{std::move(key.salt), std::move(key.text)};
}

class TSQLiteSession final : public IDBSession {
 public:
  explicit TSQLiteSession(const TDBConnectionDef& def)
      : gate_(TDBWriteGate::Of(def.Database)), gate_limit_(def.BusyTimeoutMs) {
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
    const int rc = sqlite3_open_v2(def.Database.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
      const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw EDBError("cannot open database file: " + message);
    }
    try {
      sqlite3_extended_result_codes(db_, 1);
      TRawKey raw_key;
      if (!def.Password.empty()) {
        raw_key = RawKeyFor(db_, def.Database, def.Password);
        const std::string& key = raw_key.text.empty() ? def.Password : raw_key.text;
        if (raw_key.text.empty()) ++g_derivations;  // the library derives it from the key text
        if (sqlite3_key(db_, key.data(), static_cast<int>(key.size())) != SQLITE_OK)
          Fail("cannot set the database key");
        if (const std::string& settings = CipherSettingsToState(); !settings.empty())
          ExecText(settings);
      }
      sqlite3_busy_timeout(db_, def.BusyTimeoutMs);
      // The first read decrypts page 1: a wrong key fails here, not at some later statement.
      ExecText("SELECT count(*) FROM sqlite_master;");
      ExecText("PRAGMA locking_mode = NORMAL;");
      const TDBResult mode = Query("PRAGMA journal_mode = WAL", {});
      if (mode.Empty() || DBValueToString(mode.Rows[0][0]) != "wal")
        throw EDBError("the database cannot run in WAL mode");
      ExecText("PRAGMA synchronous = FULL;");
      ExecText("PRAGMA cache_size = " + std::to_string(def.CacheSizePages) + ";");
      // The file has its salt on disk now (a new one got it with WAL mode).
      // A new file, keyed with the key text, has its salt now: its raw key is derived once here.
      if (!def.Password.empty() && raw_key.text.empty())
        raw_key = RawKeyFor(db_, def.Database, def.Password);
      if (raw_key.derived) KeepRawKey(def.Database, def.Password, std::move(raw_key));
    } catch (...) {
      FinalizeKept();
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw;
    }
  }

  ~TSQLiteSession() override {
    FinalizeKept();
    if (db_) sqlite3_close_v2(db_);
    LeaveGate();
  }

  TDBDriverID Driver() const noexcept override { return diSQLite; }
  bool Broken() const noexcept override { return broken_; }

  std::int64_t Exec(std::string_view sql, const TDBParams& params) override {
    TOneWrite write(*this);
    Run(sql, params);
    return sqlite3_changes(db_);
  }

  // In WAL mode a commit at synchronous NORMAL is atomic and ordered but not yet synced; the
  // next commit at FULL syncs it along. A session whose FULL cannot be set again is not lent
  // again. The two settings are parsed on each call (outside the gate): the setting takes effect
  // when its statement is prepared, so a kept one would set nothing when run again.
  std::int64_t ExecWithoutSync(std::string_view sql, const TDBParams& params) override {
    if (!sqlite3_get_autocommit(db_)) return Exec(sql, params);
    ExecText("PRAGMA synchronous = NORMAL;");
    std::int64_t changed = 0;
    try {
      changed = Exec(sql, params);
    } catch (...) {
      RestoreFullSync();
      throw;
    }
    RestoreFullSync();
    return changed;
  }

  TDBResult Query(std::string_view sql, const TDBParams& params) override {
    TStatement st(*this, sql, params);
    TDBResult result;
    const int columns = sqlite3_column_count(st.get());
    result.Columns.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      const char* name = sqlite3_column_name(st.get(), i);
      result.Columns.emplace_back(name ? name : "");
    }
    while (st.Step()) {
      std::vector<TDBValue> row;
      row.reserve(static_cast<std::size_t>(columns));
      for (int i = 0; i < columns; ++i) row.push_back(ColumnValue(st.get(), i));
      result.Rows.push_back(std::move(row));
    }
    return result;
  }

  std::int64_t Insert(std::string_view sql, const TDBParams& params, std::string_view) override {
    TOneWrite write(*this);
    Run(sql, params);
    if (sqlite3_changes(db_) < 1) throw EDBError("the insert stored no row");
    // The rowid of this session's own insert, whatever other sessions do meanwhile.
    return sqlite3_last_insert_rowid(db_);
  }

  // IMMEDIATE takes the write lock at once, so a transaction never fails half-way on a lock
  // upgrade that the busy timeout cannot wait out.
  // The gate is held from here to the end of the transaction. The transaction's statements are
  // kept prepared like the others: a writer's turn in the gate is then only its own work.
  void Begin() override {
    EnterGate();
    try {
      Run("BEGIN IMMEDIATE");
    } catch (...) {
      LeaveGateAfterTransaction();
      throw;
    }
  }
  void Commit() override {
    try {
      Run("COMMIT");
    } catch (...) {
      LeaveGateAfterTransaction();
      throw;
    }
    LeaveGateAfterTransaction();
  }
  void Rollback() override {
    try {
      if (!sqlite3_get_autocommit(db_)) Run("ROLLBACK");
    } catch (...) {
      LeaveGateAfterTransaction();
      throw;
    }
    LeaveGateAfterTransaction();
  }

 private:
  // A statement outside a transaction writes in the gate; inside one the gate is held already.
  class TOneWrite {
   public:
    explicit TOneWrite(TSQLiteSession& s) : s_(s) {
      if (sqlite3_get_autocommit(s_.db_) && !s_.in_gate_) entered_ = s_.EnterGate();
    }
    ~TOneWrite() {
      if (entered_) s_.LeaveGate();
    }
    TOneWrite(const TOneWrite&) = delete;
    TOneWrite& operator=(const TOneWrite&) = delete;

   private:
    TSQLiteSession& s_;
    bool entered_ = false;
  };

  bool EnterGate() {
    if (!in_gate_) in_gate_ = gate_->Enter(gate_limit_);
    return in_gate_;
  }
  void LeaveGate() noexcept {
    if (in_gate_) gate_->Leave();
    in_gate_ = false;
  }
  // A transaction still open (a failed COMMIT leaves it so until the rollback) keeps the gate.
  void LeaveGateAfterTransaction() noexcept {
    if (!db_ || sqlite3_get_autocommit(db_)) LeaveGate();
  }

  struct TKept {
    std::string text;
    sqlite3_stmt* st = nullptr;
  };

  // A statement is prepared once per session and text: taken from the kept ones while in use
  // (so that one run inside another's loop prepares its own) and kept again, reset, afterwards.
  // The work a writer does in the gate is then its steps and the commit, not parsing.
  class TStatement {
   public:
    TStatement(TSQLiteSession& s, std::string_view sql, const TDBParams& params) : s_(s) {
      const std::string_view text = db_sql::TrimStatement(sql);
      if (auto kept = s_.kept_index_.find(text); kept != s_.kept_index_.end()) {
        entry_.splice(entry_.begin(), s_.kept_, kept->second);
        s_.kept_index_.erase(kept);
        st_ = entry_.front().st;
      } else {
        entry_.push_back({std::string(text), nullptr});
        const char* tail = nullptr;
        if (Prepare(s_.db_, text, &st_, &tail) != SQLITE_OK) s_.Fail("SQL error");
        if (!st_) throw EDBError("empty statement");
        if (tail &&
            !db_sql::TrimStatement(std::string_view(tail, text.data() + text.size() - tail))
                 .empty()) {
          sqlite3_finalize(st_);
          st_ = nullptr;
          throw EDBError("one statement at a time");
        }
      }
      const int count = sqlite3_bind_parameter_count(st_);
      for (int i = 1; i <= count; ++i) {
        const char* name = sqlite3_bind_parameter_name(st_, i);
        if (!name || name[0] != ':') {
          sqlite3_finalize(st_);
          throw EDBError("only named parameters (:name) are supported");
        }
        const TDBValue* value = params.Find(name + 1);
        if (!value) {
          const std::string message = std::string("parameter ") + name + " has no value";
          sqlite3_finalize(st_);
          st_ = nullptr;
          throw EDBError(message);
        }
        Bind(i, *value);
      }
    }
    ~TStatement() {
      if (!st_) return;
      // Reset ends its read and forgets the bound values (a blob's copy among them).
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
      entry_.front().st = st_;
      // One of the same text given back first (a run inside this one's loop) is kept instead.
      if (!s_.kept_index_.emplace(entry_.front().text, entry_.begin()).second) {
        sqlite3_finalize(st_);
        return;
      }
      s_.kept_.splice(s_.kept_.begin(), entry_);
      if (s_.kept_.size() > kKeptStatements) {
        s_.kept_index_.erase(s_.kept_.back().text);
        sqlite3_finalize(s_.kept_.back().st);
        s_.kept_.pop_back();
      }
    }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;

    sqlite3_stmt* get() const noexcept { return st_; }

    bool Step() {
      const int rc = sqlite3_step(st_);
      if (rc == SQLITE_ROW) return true;
      if (rc == SQLITE_DONE) return false;
      s_.Fail("SQL error");
    }

   private:
    void Bind(int i, const TDBValue& value) {
      int rc = SQLITE_OK;
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              rc = sqlite3_bind_null(st_, i);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              rc = sqlite3_bind_int64(st_, i, x);
            } else if constexpr (std::is_same_v<T, double>) {
              rc = sqlite3_bind_double(st_, i, x);
            } else if constexpr (std::is_same_v<T, std::string>) {
              rc = sqlite3_bind_text64(st_, i, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            } else if constexpr (std::is_same_v<T, TDBBlob>) {
              // An empty blob is still a blob, not NULL.
              rc = x.bytes.empty() ? sqlite3_bind_zeroblob(st_, i, 0)
                                   : sqlite3_bind_blob64(st_, i, x.bytes.data(), x.bytes.size(),
                                                         SQLITE_TRANSIENT);
            } else {
              const std::string text = db_sql::DateTimeText(x);
              rc = sqlite3_bind_text64(st_, i, text.data(), text.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
            }
          },
          value.Get());
      if (rc != SQLITE_OK) {
        sqlite3_finalize(st_);
        st_ = nullptr;
        s_.Fail("cannot bind parameter");
      }
    }

    TSQLiteSession& s_;
    std::list<TKept> entry_;  // its text, the node that goes to the kept ones afterwards
    sqlite3_stmt* st_ = nullptr;
  };

  static TDBValue ColumnValue(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER:
        return TDBValue(static_cast<std::int64_t>(sqlite3_column_int64(st, i)));
      case SQLITE_FLOAT:
        return TDBValue(sqlite3_column_double(st, i));
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        return TDBValue(
            std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
        const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
        return TDBValue(TDBBlob{p ? std::string(p, n) : std::string()});
      }
      default:
        return TDBValue();
    }
  }

  // One kept statement run to its end.
  void Run(std::string_view sql, const TDBParams& params = {}) {
    TStatement st(*this, sql, params);
    while (st.Step()) {
    }
  }

  // Statements of the session's settings, run as they come and not kept; several may be given.
  void ExecText(std::string_view sql) {
    while (!sql.empty()) {
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      if (Prepare(db_, sql, &st, &tail) != SQLITE_OK) Fail("SQL error");
      int rc = SQLITE_DONE;
      if (st) {
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        }
      }
      const std::string message = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(db_);
      sqlite3_finalize(st);
      if (rc != SQLITE_DONE) throw EDBError(message);
      if (!tail || tail == sql.data()) break;
      sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    }
  }

  void FinalizeKept() noexcept {
    for (TKept& kept : kept_) sqlite3_finalize(kept.st);
    kept_index_.clear();
    kept_.clear();
  }

  void RestoreFullSync() noexcept {
    try {
      ExecText("PRAGMA synchronous = FULL;");
    } catch (...) {
      broken_ = true;
    }
  }

  [[noreturn]] void Fail(const char* what) {
    const char* message = db_ ? sqlite3_errmsg(db_) : nullptr;
    throw EDBError(message ? std::string(message) : std::string(what));
  }

  sqlite3* db_ = nullptr;
  bool broken_ = false;
  std::shared_ptr<TDBWriteGate> gate_;
  std::chrono::milliseconds gate_limit_;
  bool in_gate_ = false;  // this session holds its file's gate
  // Prepared statements not in use, the one used last first, and their index by text (into the
  // texts of kept_).
  std::list<TKept> kept_;
  std::unordered_map<std::string_view, std::list<TKept>::iterator> kept_index_;
};

}  // namespace

std::size_t SQLiteStatementsPrepared() noexcept {
  return g_prepared;
}

std::size_t SQLiteKeyDerivations() noexcept {
  return g_derivations;
}

void ForgetSQLiteKeys() {
  MutexLock lock(g_keys_mutex);
  DerivedKeys().clear();
}

std::unique_ptr<IDBSession> OpenSQLiteSession(const TDBConnectionDef& def) {
  return std::make_unique<TSQLiteSession>(def);
}

}  // namespace korvane
