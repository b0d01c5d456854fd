// Test support: the PostgreSQL and MySQL servers that scripts/dbservers starts, found through
// the KORVANE_TEST_<PG|MYSQL>_* variables it exports. Without them a test skips with the reason,
// unless KORVANE_TEST_REQUIRE_DBSERVERS=1 (scripts/test sets it): then a missing server fails the
// test, so that a run whose servers did not start cannot pass.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "foundation/db/db_helpers.h"

namespace korvane::test_servers {

struct TServer {
  std::string host, socket, user, password, database;
  std::uint16_t port = 0;
};

inline std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

inline bool ServersRequired() {
  return Env("KORVANE_TEST_REQUIRE_DBSERVERS") == "1";
}

inline std::string SkipReason(const std::string& kind);

// kind: "PG" or "MYSQL". Records a test failure when the server is missing but required.
inline std::optional<TServer> ServerFromEnv(const std::string& kind) {
  TServer s;
  s.host = Env("KORVANE_TEST_" + kind + "_HOST");
  s.user = Env("KORVANE_TEST_" + kind + "_USER");
  s.password = Env("KORVANE_TEST_" + kind + "_PASSWORD");
  s.database = Env("KORVANE_TEST_" + kind + "_DATABASE");
  s.socket = Env("KORVANE_TEST_" + kind + (kind == "PG" ? "_SOCKET_DIR" : "_SOCKET"));
  s.port = static_cast<std::uint16_t>(std::atoi(Env("KORVANE_TEST_" + kind + "_PORT").c_str()));
  if (s.host.empty() || s.user.empty() || s.database.empty() || s.port == 0) {
    if (ServersRequired())
      ADD_FAILURE() << "KORVANE_TEST_REQUIRE_DBSERVERS=1 but no server: " << SkipReason(kind);
    return std::nullopt;
  }
  return s;
}

inline std::string SkipReason(const std::string& kind) {
  return "KORVANE_TEST_" + kind +
         "_* not set: start the servers with `eval \"$(scripts/dbservers start)\"`";
}

// Registers a definition on the server of that kind; empty text, or the reason to skip.
inline std::string AddServerDef(const std::string& kind, const std::string& def_name) {
  auto s = ServerFromEnv(kind);
  if (!s) return SkipReason(kind);
  if (kind == "PG")
    AddPGConnectionDef(s->database, def_name, s->host, s->port, s->user, s->password);
  else
    AddMySQLConnectionDef(s->database, def_name, s->host, s->port, s->user, s->password);
  return {};
}

}  // namespace korvane::test_servers
