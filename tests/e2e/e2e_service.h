// The built korvane binary as a shop runs it, for end-to-end tests, load runs and benchmarks: its
// settings file written for a free HTTP port on one of the database drivers, the administrator's
// PIN set, the built-in test OFD entry at the fake OFD and the production entry at a port where
// nothing listens, real HTTP on 127.0.0.1 (or in a network namespace the test made).
//
// How to use:
//
//   TE2eDatabase db(TDbKind::kPostgreSQL, "crash");  // a fresh database, dropped at the end
//   ASSERT_TRUE(db.Ready()) << db.Error();           // no servers: fails, never skips
//   TE2eOfd ofd;                                     // TFakeOfdServer with a TOfdResponder
//   TE2eService svc("crash_a", db, ofd.Port());      // own directory, Korvane.conf, free ports
//   svc.Process().SetEnv("KORVANE_UPLOAD_PERIOD_S", "1");  // any extra environment
//   ASSERT_TRUE(svc.Start()) << svc.Process().Stdout();    // waits for Ping
//   TAnswer a = svc.Call("SaveKKM", Body({{"ofd_id", 7001}, {"ofd_uid", kFakeOfdUid}}));
//   ofd.Server().SetRefusing(true);                  // the OFD is down: connections refused
//   ofd.FramesOf(7001);                              // what the OFD received, in order
//   svc.Kill(); ASSERT_TRUE(svc.Start());            // kill -9 and restart on the same data
//
// Several TE2eService objects may share one TE2eDatabase (instances on one PostgreSQL); give
// each a name of its own. SQLite keeps its (encrypted) file in the service's directory, so a
// TE2eDatabase of kind kSQLite only names the driver. PostgreSQL and MariaDB are the servers
// scripts/dbservers starts (KORVANE_TEST_PG_* / KORVANE_TEST_MYSQL_*); a database is made for
// each TE2eDatabase through the servers' administrator (the postgres user's password file beside
// the socket directory, MariaDB's root over its socket), so tests never share tables. A service
// may also run on a plain TDatabase, such as the test PostgreSQL's own database
// (TDatabase::TestPostgreSQL) that the load runs share.
// Every process runs with its UDP notices on loopback (KORVANE_UDP_BROADCAST) and a free UDP
// port; the administrator's PIN is kAdminPin.
#pragma once

#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "answer_envelope.h"
#include "fake_ofd_server.h"
#include "ofd_responder.h"
#include "tests/e2e/korvane_process.h"
#include "tests/fakes/loopback_server.h"

namespace korvane::e2e {

inline constexpr const char* kAdminPin = "5824";
// The built-in test entry of the OFD directory, pointed at the fake OFD.
inline constexpr const char* kFakeOfdUid = "4C49A0CB1DD4413387F6E6199CBB1B2A";

enum class TDbKind { kSQLite, kPostgreSQL, kMySQL };

inline const char* DbKindName(TDbKind kind) {
  switch (kind) {
    case TDbKind::kSQLite:
      return "SQLite";
    case TDbKind::kPostgreSQL:
      return "PostgreSQL";
    default:
      return "MariaDB";
  }
}

inline std::string EnvOf(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// Text inside single quotes of a shell command line.
inline std::string ShellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Where a service keeps its state, as its settings file names it.
struct TDatabase {
  std::string driver = "SQLite";  // "SQLite", "PG" or "MySQL"
  std::string host, user, password, name = "KRVNE";
  std::uint16_t port = 0;

  // The PostgreSQL server scripts/dbservers started (KORVANE_TEST_PG_*), on its own database;
  // nullopt without it.
  static std::optional<TDatabase> TestPostgreSQL() {
    TDatabase db;
    db.driver = "PG";
    db.host = EnvOf("KORVANE_TEST_PG_HOST");
    db.user = EnvOf("KORVANE_TEST_PG_USER");
    db.password = EnvOf("KORVANE_TEST_PG_PASSWORD");
    db.name = EnvOf("KORVANE_TEST_PG_DATABASE");
    db.port = static_cast<std::uint16_t>(std::atoi(EnvOf("KORVANE_TEST_PG_PORT").c_str()));
    if (db.host.empty() || db.user.empty() || db.name.empty() || db.port == 0) return std::nullopt;
    return db;
  }

  // The settings file of a service on this database, as JSON text.
  std::string Settings(int http_port, int log_level_to_file, int log_level_to_screen = 0) const {
    boost::json::object conf{{"http_port", http_port},
                             {"log_level_to_file", log_level_to_file},
                             {"log_level_to_screen", log_level_to_screen},
                             {"db_driver", driver},
                             {"db_name", name}};
    if (driver != "SQLite") {
      conf["db_host"] = host;
      conf["db_port"] = port;
      conf["db_username"] = user;
      conf["db_password"] = password;
    }
    return boost::json::serialize(conf);
  }
};

// A database of its own on one of the test servers, made at construction and dropped at the end.
// The servers are found through the KORVANE_TEST_* values `env` gives: the process environment's
// by default, or those of servers a test started for itself (TOwnServers::Env).
class TE2eDatabase {
 public:
  using TEnvLookup = std::function<std::string(const std::string&)>;
  TE2eDatabase(TDbKind kind, const std::string& tag, const TEnvLookup& env = EnvOf) : kind_(kind) {
    if (kind == TDbKind::kSQLite) return;
    const std::string k = kind == TDbKind::kPostgreSQL ? "PG" : "MYSQL";
    db_.driver = kind == TDbKind::kPostgreSQL ? "PG" : "MySQL";
    db_.host = env("KORVANE_TEST_" + k + "_HOST");
    db_.port = static_cast<std::uint16_t>(std::atoi(env("KORVANE_TEST_" + k + "_PORT").c_str()));
    db_.user = env("KORVANE_TEST_" + k + "_USER");
    db_.password = env("KORVANE_TEST_" + k + "_PASSWORD");
    socket_ = env("KORVANE_TEST_" + k + (k == "PG" ? "_SOCKET_DIR" : "_SOCKET"));
    if (db_.host.empty() || db_.port == 0 || db_.user.empty() || socket_.empty()) {
      error_ = "KORVANE_TEST_" + k +
               "_* not set: start the servers with `eval \"$(scripts/dbservers start)\"`";
      return;
    }
    db_.name = "kv_" + tag + "_" + std::to_string(::getpid());
    const std::string& name = db_.name;
    if (kind == TDbKind::kPostgreSQL) {
      created_ =
          Admin("CREATE DATABASE \"" + name + "\" OWNER \"" + db_.user + "\" ENCODING 'UTF8'");
    } else {
      created_ = Admin("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4; GRANT ALL ON `" +
                       name + "`.* TO '" + db_.user + "'@'127.0.0.1'; GRANT ALL ON `" + name +
                       "`.* TO '" + db_.user + "'@'localhost';");
    }
    if (!created_)
      error_ = "cannot create the database " + name + " as the server's administrator";
  }
  ~TE2eDatabase() {
    if (!created_) return;
    if (kind_ == TDbKind::kPostgreSQL)
      Admin("DROP DATABASE IF EXISTS \"" + db_.name + "\" WITH (FORCE)");
    else
      Admin("DROP DATABASE IF EXISTS `" + db_.name + "`");
  }
  TE2eDatabase(const TE2eDatabase&) = delete;
  TE2eDatabase& operator=(const TE2eDatabase&) = delete;

  bool Ready() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  TDbKind Kind() const { return kind_; }
  const TDatabase& Database() const { return db_; }

  // One SQL text run on this database by its administrator; its output (tab-separated rows)
  // for checks the REST interface cannot make, such as counting journal rows.
  std::string Query(const std::string& sql) const {
    std::string cmd;
    if (kind_ == TDbKind::kPostgreSQL)
      cmd = PgAdminPrefix(db_.name) + " -At -F $'\\t' -c " + ShellQuoted(sql);
    else if (kind_ == TDbKind::kMySQL)
      cmd = "mariadb --no-defaults -N -B -S " + ShellQuoted(socket_) + " -u root " +
            ShellQuoted(db_.name) + " -e " + ShellQuoted(sql);
    else
      return {};
    std::string out;
    if (FILE* p = ::popen(("bash -c " + ShellQuoted(cmd) + " 2>&1").c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

 private:
  std::string PgAdminPrefix(const std::string& db) const {
    // scripts/dbservers keeps the postgres user's password beside the socket directory.
    const std::string superpw = ReadText(fs::path(socket_).parent_path() / "superpw");
    std::string pw = superpw.substr(0, superpw.find('\n'));
    return "PGPASSWORD=" + ShellQuoted(pw) + " psql -X -q -v ON_ERROR_STOP=1 -h " +
           ShellQuoted(socket_) + " -p " + std::to_string(db_.port) + " -U postgres -d " +
           ShellQuoted(db);
  }
  bool Admin(const std::string& sql) const {
    std::string cmd;
    if (kind_ == TDbKind::kPostgreSQL)
      cmd = PgAdminPrefix("postgres") + " -c " + ShellQuoted(sql);
    else
      cmd = "mariadb --no-defaults -S " + ShellQuoted(socket_) + " -u root -e " + ShellQuoted(sql);
    return std::system(("bash -c " + ShellQuoted(cmd) + " >/dev/null 2>&1").c_str()) == 0;
  }

  TDbKind kind_;
  TDatabase db_;
  std::string socket_;
  bool created_ = false;
  std::string error_;
};

// The fake OFD with its responder; Server() for refusing, scripts and the raw frames.
class TE2eOfd {
 public:
  TE2eOfd() {
    server_.SetResponder([this](const fakes::TReceivedFrame& f) { return responder_.Answer(f); });
  }
  fakes::TFakeOfdServer& Server() { return server_; }
  fakes::TOfdResponder& Responder() { return responder_; }
  std::uint16_t Port() const { return server_.Port(); }
  // The frames of one register, in the order they arrived.
  std::vector<fakes::TReceivedFrame> FramesOf(std::uint32_t ofd_id) const {
    std::vector<fakes::TReceivedFrame> out;
    for (auto& f : server_.Received())
      if (f.header.id == ofd_id) out.push_back(std::move(f));
    return out;
  }

 private:
  fakes::TOfdResponder responder_;
  fakes::TFakeOfdServer server_;
};

// One answer of the service: HTTP status (0 when no answer came), whether the request reached a
// listener, envelope code and data, the raw body and head.
struct TAnswer {
  int status = 0;
  bool sent = false;
  std::int64_t code = -1;
  boost::json::value data;
  std::string body;
  std::string head;
};

inline std::ostream& operator<<(std::ostream& os, const TAnswer& a) {
  return os << a.status << " " << a.body.substr(0, 4000);
}

inline std::string Body(const boost::json::object& o) {
  return boost::json::serialize(o);
}

// One HTTP request to a service on this port (in this network namespace when one is named).
inline TAnswer SendHttp(std::uint16_t port, const std::string& netns, const std::string& method,
                        const std::string& target, const std::string& body,
                        const std::string& headers = {}) {
  TAnswer a;
  auto http = fakes::Http(port, method, target, body, headers, netns, &a.sent);
  if (!http) return a;
  a.status = http->status;
  a.body = http->body;
  a.head = http->head;
  fakes::ReadAnswerEnvelope(a.body, a.code, a.data);
  return a;
}

// A POST of the body to /<name> with the PIN (when given) as a bearer access string.
inline TAnswer CallApi(std::uint16_t port, const std::string& netns, std::string_view name,
                       const std::string& body, std::string_view pin) {
  std::string headers;
  if (!pin.empty()) headers = "Authorization: Bearer " + std::string(pin) + "\r\n";
  return SendHttp(port, netns, "POST", "/" + std::string(name), body, headers);
}

// Polls until the condition holds; false after the limit.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// How a TE2eService runs: where, and what its settings file asks to be logged.
struct TServiceOptions {
  std::string netns;  // a network namespace the test made; empty: the test's own
  int log_level_to_file = 2;
  int log_level_to_screen = 1;
};

class TE2eService {
 public:
  TE2eService(const std::string& name, const TDatabase& db, std::uint16_t ofd_port,
              TServiceOptions options = {})
      : process_(name), db_(db), options_(std::move(options)) {
    process_.SetEnv("KORVANE_ADMIN_PIN", kAdminPin);
    process_.SetEnv("KORVANE_OFD1_HOST", "127.0.0.1");
    process_.SetEnv("KORVANE_OFD1_PORT", std::to_string(fakes::ClosedLoopbackPort()));
    process_.SetEnv("KORVANE_OFD2_HOST", "127.0.0.1");
    process_.SetEnv("KORVANE_OFD2_PORT", std::to_string(ofd_port));
    process_.SetNetns(options_.netns);
  }
  // The database must outlive the service.
  TE2eService(const std::string& name, const TE2eDatabase& db, std::uint16_t ofd_port,
              TServiceOptions options = {})
      : TE2eService(name, db.Database(), ofd_port, std::move(options)) {}

  TKorvaneProcess& Process() { return process_; }
  const TKorvaneProcess& Process() const { return process_; }
  std::uint16_t Port() const { return port_; }
  const std::string& Netns() const { return process_.Netns(); }
  const TDatabase& Database() const { return db_; }

  // Starts (or restarts) the binary and waits until it answers Ping. A first start picks a free
  // HTTP port and tries another when someone took it meanwhile; a restart keeps the port.
  bool Start(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (port_ == 0 || attempt > 0) {
        port_ = FreePort();
        std::ofstream(process_.Dir() / "Korvane.conf")
            << db_.Settings(port_, options_.log_level_to_file, options_.log_level_to_screen);
      }
      process_.Start();
      if (process_.WaitForPing(port_, limit)) return true;
      process_.Kill();
    }
    return false;
  }
  void Kill() { process_.Kill(); }
  // SIGTERM and the exit status (-1 when it did not end in time).
  int Stop() {
    process_.Signal(SIGTERM);
    return process_.WaitExit(std::chrono::seconds(20));
  }

  // A POST of the body to /<name> with the PIN (when given) as a bearer access string.
  TAnswer Call(std::string_view name, const std::string& body, std::string_view pin = kAdminPin) {
    return CallApi(Port(), Netns(), name, body, pin);
  }
  TAnswer Send(const std::string& method, const std::string& target, const std::string& body,
               const std::string& headers = {}) {
    return SendHttp(Port(), Netns(), method, target, body, headers);
  }

  // The file of an SQLite database (empty before the first start made it).
  std::string SQLiteFile() const {
    const fs::path dir = process_.Dir() / "Omvela";
    if (!fs::exists(dir)) return {};
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".db") return e.path().string();
    return {};
  }

 private:
  TKorvaneProcess process_;
  TDatabase db_;
  TServiceOptions options_;
  std::uint16_t port_ = 0;
};

}  // namespace korvane::e2e
