// The built korvane binary as a shop runs it, for end-to-end tests: a database of its own on one
// of the drivers, the fake OFD as its test OFD entry, real HTTP on 127.0.0.1.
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
// the socket directory, MariaDB's root over its socket), so tests never share tables.
// Every process runs with its UDP notices on loopback (KORVANE_UDP_BROADCAST) and a free UDP
// port; the administrator's PIN is kAdminPin.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "answer_envelope.h"
#include "fake_ofd_server.h"
#include "ofd_responder.h"
#include "tests/e2e/korvane_process.h"
#include "tests/e2e/service_process.h"

namespace korvane::e2e {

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

class TE2eDatabase {
 public:
  TE2eDatabase(TDbKind kind, const std::string& tag) : kind_(kind) {
    if (kind == TDbKind::kSQLite) return;
    const std::string k = kind == TDbKind::kPostgreSQL ? "PG" : "MYSQL";
    host_ = EnvOf("KORVANE_TEST_" + k + "_HOST");
    port_ = static_cast<std::uint16_t>(std::atoi(EnvOf("KORVANE_TEST_" + k + "_PORT").c_str()));
    user_ = EnvOf("KORVANE_TEST_" + k + "_USER");
    password_ = EnvOf("KORVANE_TEST_" + k + "_PASSWORD");
    socket_ = EnvOf("KORVANE_TEST_" + k + (k == "PG" ? "_SOCKET_DIR" : "_SOCKET"));
    if (host_.empty() || port_ == 0 || user_.empty() || socket_.empty()) {
      error_ = "KORVANE_TEST_" + k +
               "_* not set: start the servers with `eval \"$(scripts/dbservers start)\"`";
      return;
    }
    name_ = "kv_" + tag + "_" + std::to_string(::getpid());
    if (kind == TDbKind::kPostgreSQL) {
      created_ = Admin("CREATE DATABASE \"" + name_ + "\" OWNER \"" + user_ + "\" ENCODING 'UTF8'");
    } else {
      created_ = Admin("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4; GRANT ALL ON `" +
                       name_ + "`.* TO '" + user_ + "'@'127.0.0.1'; GRANT ALL ON `" + name_ +
                       "`.* TO '" + user_ + "'@'localhost';");
    }
    if (!created_)
      error_ = "cannot create the database " + name_ + " as the server's administrator";
  }
  ~TE2eDatabase() {
    if (!created_) return;
    if (kind_ == TDbKind::kPostgreSQL)
      Admin("DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
    else
      Admin("DROP DATABASE IF EXISTS `" + name_ + "`");
  }
  TE2eDatabase(const TE2eDatabase&) = delete;
  TE2eDatabase& operator=(const TE2eDatabase&) = delete;

  bool Ready() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  TDbKind Kind() const { return kind_; }

  // The database part of Korvane.conf.
  std::string ConfKeys() const {
    if (kind_ == TDbKind::kSQLite) return R"("db_driver": "SQLite", "db_name": "KRVNE")";
    const boost::json::object o{{"db_driver", kind_ == TDbKind::kPostgreSQL ? "PG" : "MySQL"},
                                {"db_host", host_},
                                {"db_port", port_},
                                {"db_username", user_},
                                {"db_password", password_},
                                {"db_name", name_}};
    const std::string text = boost::json::serialize(o);
    return text.substr(1, text.size() - 2);
  }

  // One SQL text run on this database by its administrator; its output (tab-separated rows)
  // for checks the REST interface cannot make, such as counting journal rows.
  std::string Query(const std::string& sql) const {
    std::string cmd;
    if (kind_ == TDbKind::kPostgreSQL)
      cmd = PgAdminPrefix(name_) + " -At -F $'\\t' -c " + ShellQuoted(sql);
    else if (kind_ == TDbKind::kMySQL)
      cmd = "mariadb --no-defaults -N -B -S " + ShellQuoted(socket_) + " -u root " +
            ShellQuoted(name_) + " -e " + ShellQuoted(sql);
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
           ShellQuoted(socket_) + " -p " + std::to_string(port_) + " -U postgres -d " +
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
  std::string host_, user_, password_, socket_, name_;
  std::uint16_t port_ = 0;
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

// One answer of the service: HTTP status, envelope code and data, the raw body and head.
struct TAnswer {
  int status = 0;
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

class TE2eService : public TServiceProcess {
 public:
  // The database must outlive the service.
  TE2eService(const std::string& name, const TE2eDatabase& db, std::uint16_t ofd_port)
      : TServiceProcess(name, ofd_port, [&db](std::uint16_t port) {
          return "{\"http_port\": " + std::to_string(port) +
                 R"(, "log_level_to_file": 2, "log_level_to_screen": 1, )" + db.ConfKeys() + "}";
        }) {}

  // SIGTERM and the exit status (-1 when it did not end in time).
  int Stop() {
    Process().Signal(SIGTERM);
    return Process().WaitExit(std::chrono::seconds(20));
  }

  // A POST of the body to /<name> with the PIN (when given) as a bearer access string.
  TAnswer Call(std::string_view name, const std::string& body, std::string_view pin = kAdminPin) {
    std::string headers;
    if (!pin.empty()) headers = "Authorization: Bearer " + std::string(pin) + "\r\n";
    return Send("POST", "/" + std::string(name), body, headers);
  }
  TAnswer Send(const std::string& method, const std::string& target, const std::string& body,
               const std::string& headers = {}) {
    TAnswer a;
    auto http = fakes::Http(Port(), method, target, body, headers, Process().Netns());
    if (!http) return a;
    a.status = http->status;
    a.body = http->body;
    a.head = http->head;
    fakes::ReadAnswerEnvelope(http->body, a.code, a.data);
    return a;
  }
};

}  // namespace korvane::e2e
