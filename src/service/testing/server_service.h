// Test support: a whole service on one of the database servers scripts/dbservers starts, each
// run on tables of its own making.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <string>

#include "foundation/db/db_helpers.h"
#include "foundation/testing/db_servers.h"

namespace korvane::service_test {

// The service's settings for the server of that kind ("PG" or "MYSQL"), on a free HTTP port.
inline std::string ServerServiceConfig(const test_servers::TServer& server,
                                       const std::string& kind) {
  const boost::json::object conf{{"http_port", 0},
                                 {"log_level_to_file", 2},
                                 {"log_level_to_screen", 0},
                                 {"db_driver", kind == "PG" ? "PG" : "MySQL"},
                                 {"db_host", server.host},
                                 {"db_port", server.port},
                                 {"db_username", server.user},
                                 {"db_password", server.password},
                                 {"db_name", server.database}};
  return boost::json::serialize(conf);
}

// The tables the service makes at its start, so that each run begins on an empty journal.
inline void DropServiceTables(const std::string& kind) {
  const std::string def = "KorvaneServiceTables";
  test_servers::AddServerDef(kind, def);
  auto c = NewFDConnection(def);
  for (const char* table : {"TKKMObject", "TKKMOperator", "operations", "TKKMLease"})
    QueryExecSQL(*c, std::string("DROP TABLE IF EXISTS `") + table + "`");
  SafeFreeConnection(c);
  RemoveConnectionDef(def);
}

// The service on SQLite (kind empty) or on fresh tables of the server of that kind. A server test
// fails without its server; it never skips.
template <class THarness>
void StartServiceOn(const std::string& kind, std::optional<test_servers::TServer>& server,
                    std::optional<THarness>& harness) {
  if (kind.empty()) {
    harness.emplace();
    return;
  }
  server = test_servers::ServerFromEnv(kind);
  ASSERT_TRUE(server) << test_servers::SkipReason(kind);
  DropServiceTables(kind);
  harness.emplace(ServerServiceConfig(*server, kind));
}

}  // namespace korvane::service_test
