// Test support: a PostgreSQL and a MariaDB server of the test's own (scripts/dbservers in a
// directory of its own), which the test may stop and start without breaking the other database
// tests running at the same time. Needs KORVANE_SOURCE_DIR defined for the test.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "foundation/db/db_helpers.h"

namespace korvane {

class TOwnServers {
 public:
  TOwnServers() : dir_("/tmp/korvane-restart-" + std::to_string(::getpid())) {
    std::string out;
    if (Run("start", &out) != 0) return;
    for (std::size_t at = 0; at < out.size();) {
      std::size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      at = end + 1;
      const std::string prefix = "export ";
      const std::size_t eq = line.find('=');
      if (line.rfind(prefix, 0) != 0 || eq == std::string::npos) continue;
      env_[line.substr(prefix.size(), eq - prefix.size())] = line.substr(eq + 1);
    }
  }
  ~TOwnServers() { Run("stop", nullptr); }

  bool Up() const {
    return env_.count("KORVANE_TEST_PG_PORT") && env_.count("KORVANE_TEST_MYSQL_PORT");
  }
  // which: "pg" or "mysql".
  bool Restart(const std::string& which) { return Run("restart " + which, nullptr) == 0; }
  bool Stop(const std::string& which) { return Run("down " + which, nullptr) == 0; }
  bool Start(const std::string& which) { return Run("up " + which, nullptr) == 0; }

  // One of the KORVANE_TEST_* values scripts/dbservers gave for these servers; empty when none.
  std::string Env(const std::string& name) const {
    const auto it = env_.find(name);
    return it == env_.end() ? std::string() : it->second;
  }

  // What scripts/dbservers said, for a failure message.
  std::string Log() const {
    std::string text;
    if (FILE* f = std::fopen((dir_ + ".log").c_str(), "r")) {
      char buf[512];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    return text;
  }

  void AddDef(const std::string& kind, const std::string& def_name) {
    const auto get = [&](const std::string& key) {
      return env_["KORVANE_TEST_" + kind + "_" + key];
    };
    const auto port = static_cast<std::uint16_t>(std::atoi(get("PORT").c_str()));
    if (kind == "PG")
      AddPGConnectionDef(get("DATABASE"), def_name, get("HOST"), port, get("USER"),
                         get("PASSWORD"));
    else
      AddMySQLConnectionDef(get("DATABASE"), def_name, get("HOST"), port, get("USER"),
                            get("PASSWORD"));
  }

 private:
  int Run(const std::string& args, std::string* out) {
    const std::string cmd = "KORVANE_DBSERVERS_DIR='" + dir_ +
                            "' '" KORVANE_SOURCE_DIR "/scripts/dbservers' " + args + " 2>>'" +
                            dir_ + ".log'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
      if (out) out->append(buf, n);
    return ::pclose(p);
  }

  std::string dir_;
  std::map<std::string, std::string> env_;
};

}  // namespace korvane
