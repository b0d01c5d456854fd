// Test support for the service core: a TKorvaneMain in a directory of its own (its settings, logs
// and SQLite database there), the test's thread as the main thread, a clock tests move by hand
// from any thread (service/testing/main_thread_queue.h), requests made in memory and registers and
// operators stored directly.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "cashregister/journal/cash_register.h"
#include "cashregister/journal/journal.h"
#include "cashregister/testing/stored_register.h"
#include "foundation/core/main_thread.h"
#include "foundation/core/utils.h"
#include "foundation/db/db_helpers.h"
#include "foundation/http/rest_server.h"
#include "http_client.h"
#include "service/access/operators.h"
#include "service/core/korvane_main.h"
#include "service/registers/kkm_lease.h"
#include "service/testing/main_thread_queue.h"
#include "service/testing/service_dir.h"

namespace korvane::service_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline TRestRequest MakeRequest(boost::beast::http::verb verb, std::string_view target,
                                std::vector<std::pair<std::string, std::string>> headers = {},
                                std::string body = {}, std::string remote_ip = "127.0.0.1") {
  TRestRequest::TBeastRequest r(verb, target, 11);
  for (auto& [n, v] : headers) r.set(n, v);
  const bool has_body = !body.empty();
  r.body() = std::move(body);
  return TRestRequest(std::move(r), std::move(remote_ip), has_body);
}

inline TRestRequest Post(std::string body, std::string pin = {},
                         std::string remote_ip = "127.0.0.1") {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!pin.empty()) headers.emplace_back("Authorization", "Bearer " + pin);
  return MakeRequest(boost::beast::http::verb::post, "/Test", std::move(headers), std::move(body),
                     std::move(remote_ip));
}

// The service of the tests. Where a test starts its listener, it binds loopback on a port of
// its own: the default port is the end-to-end tests' and a running service's, and a request of
// theirs answered here would count as this service's own activity.
class TServiceUnderTest final : public TKorvaneMain {
 public:
  TServiceUnderTest() {
    http_bind_ip_ = "127.0.0.1";
    FHTTPPort = 0;
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMainThread();
    SetClock(&clock_);
    dir_ = FreshServiceDir();
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    ::setenv("KORVANE_PEER_WAIT_MS", "0", 1);
    // Notices stay on loopback, on a port nobody else uses.
    ::setenv("KORVANE_UDP_BROADCAST", "127.255.255.255", 1);
    ::setenv("KORVANE_UDP_PORT", std::to_string(fakes::FreePort(SOCK_DGRAM)).c_str(), 1);
    InitNodeIdentity();
    service_ = std::make_unique<TServiceUnderTest>();
    AddSQLiteConnectionDef(service_->GetDBName("KRVNE"), std::string(kKorvaneDBConnection),
                           DBSaltSetting());
    UseServiceTableNames();
    auto conn = NewFDConnection(kKorvaneDBConnection);
    ASSERT_TRUE(CreateRegisterTables(conn));
    ASSERT_TRUE(CreateKKMLeaseTable(*conn));
  }

  void TearDown() override {
    service_.reset();
    DrainMainThreadQueue();
    CloseLogSinks();
    RemoveConnectionDef(kKorvaneDBConnection);
    fs::current_path(old_cwd_);
    SetClock(nullptr);
    fs::remove_all(dir_);
  }

  TKorvaneMain& Service() { return *service_; }

  // A register stored as SaveKKM would store it (its keys left to the lookup); returns its row ID.
  std::int64_t StoreRegister(std::uint32_t ofd_id, std::int64_t owner_id = 0,
                             bool blocked = false) {
    TCashRegister r = kkm_test::NewStoredRegister(ofd_id);
    r.owner_id = owner_id;
    r.is_blocked = blocked;
    return StoreRegister(r);
  }
  // The register as given, stored under a new row ID.
  std::int64_t StoreRegister(TCashRegister& r) { return kkm_test::StoreUnkeyedRegister(r); }

  TCashRegisterOperator StoreOperator(std::string pin, TCashRegisterOperatorRole role,
                                      std::string name = "Op") {
    TCashRegisterOperator op;
    op.name = std::move(name);
    op.access_pin = std::move(pin);
    op.role = role;
    auto conn = NewFDConnection(kKorvaneDBConnection);
    EXPECT_TRUE(Save(op, conn, true));
    return op;
  }

  void Exec(const std::string& sql, const TDBParams& params = {}) {
    auto conn = NewFDConnection(kKorvaneDBConnection);
    QueryExecSQL(*conn, sql, params);
  }

  // Every line of the service's own log files.
  std::string ServiceLog() {
    DrainMainThreadQueue();
    CloseLogSinks();
    std::string all;
    const fs::path logs = dir_ / "Omvela" / "LOGS";
    if (fs::exists(logs))
      for (const auto& e : fs::recursive_directory_iterator(logs))
        if (e.is_regular_file()) {
          std::ifstream in(e.path(), std::ios::binary);
          std::stringstream ss;
          ss << in.rdbuf();
          all += ss.str();
        }
    return all;
  }

  TSharedClock clock_{EncodeDateTime({2026, 3, 2, 10, 0, 0, 0})};
  fs::path dir_, old_cwd_;
  std::unique_ptr<TKorvaneMain> service_;
};

}  // namespace korvane::service_test
