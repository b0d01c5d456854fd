// The service in the test process, driven over real HTTP: started in a directory of its own on
// an ephemeral port of 127.0.0.1, with a thread of the harness as its main thread and its two
// OFD entries pointed at loopback: the test entry at a fake OFD, the production entry at a port
// where nothing listens. Used by the endpoint tests (service/testing/endpoint_test.h) and benchmarks.
#pragma once

#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "answer_envelope.h"
#include "cashregister/journal/journal.h"
#include "cashregister/proto/proto_convert.h"
#include "fake_ofd_server.h"
#include "foundation/core/logger.h"
#include "foundation/core/main_thread.h"
#include "foundation/db/db_helpers.h"
#include "http_client.h"
#include "ofd_answers.h"
#include "service/core/korvane_main.h"
#include "service/testing/service_dir.h"

namespace korvane::service_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::string_view kAdminPin = "5824";
// The built-in entries: production (nothing listens) and test (the fake OFD).
inline constexpr std::string_view kDeadOfdUid = "76A41602F148468EA85FA0ECBA8B4BBB";
inline constexpr std::string_view kFakeOfdUid = "4C49A0CB1DD4413387F6E6199CBB1B2A";

using fakes::InfoAnswer;
using fakes::TicketAnswer;

// One answer of the service: HTTP status, envelope code and data.
struct TAnswer {
  int status = 0;
  std::int64_t code = -1;
  boost::json::value data;
  std::string body;
};

inline std::ostream& operator<<(std::ostream& os, const TAnswer& a) {
  return os << a.status << " " << a.body;
}

class TServiceHarness {
 public:
  // log_level_to_file: the settings file's level of the service's own log files (2, all lines,
  // unless a benchmark asks for less).
  explicit TServiceHarness(int log_level_to_file = 2)
      : TServiceHarness(
            R"({"http_port": 0, "log_level_to_file": )" + std::to_string(log_level_to_file) +
            R"(, "log_level_to_screen": 0, "db_driver": "SQLite", "db_name": "KRVNE"})") {}
  // settings: the whole text of Korvane.conf (another database, for a benchmark); limits: the
  // listener's.
  explicit TServiceHarness(const std::string& settings, const TRestServerLimits& limits = {}) {
    dir_ = FreshServiceDir();
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    ofd_.SetDefault(InfoAnswer());
    ::setenv("KORVANE_ADMIN_PIN", std::string(kAdminPin).c_str(), 1);
    ::setenv("KORVANE_UDP_BROADCAST", "127.255.255.255", 1);
    ::setenv("KORVANE_UDP_PORT", std::to_string(fakes::FreePort(SOCK_DGRAM)).c_str(), 1);
    ::setenv("KORVANE_OFD1_HOST", "127.0.0.1", 1);
    ::setenv("KORVANE_OFD1_PORT", std::to_string(fakes::FreePort()).c_str(), 1);
    ::setenv("KORVANE_OFD2_HOST", "127.0.0.1", 1);
    ::setenv("KORVANE_OFD2_PORT", std::to_string(ofd_.Port()).c_str(), 1);
    std::ofstream(dir_ / "Korvane.conf") << settings;
    SetDBRetryDelay(1ms);
    InitNodeIdentity();

    std::promise<void> ready;
    pump_ = std::jthread([&ready](std::stop_token stop) {
      SetMainThread();
      ready.set_value();
      while (!stop.stop_requested()) RunMainThreadQueue(20ms);
      DrainMainThreadQueue();
    });
    ready.get_future().wait();
    service_ = std::make_unique<TTestService>(limits);
    if (!service_->Start()) throw std::runtime_error("the service did not start");
    port_ = service_->BoundPort();
  }

  ~TServiceHarness() {
    service_.reset();
    pump_.request_stop();
    WakeMainThread();
    pump_.join();
    SetMainThread();
    CloseLogSinks();
    fs::current_path(old_cwd_);
    if (!std::getenv("KORVANE_KEEP_TEST_DIR")) fs::remove_all(dir_);
  }

  TKorvaneMain& Service() { return *service_; }
  fakes::TFakeOfdServer& Ofd() { return ofd_; }
  std::uint16_t Port() const { return port_; }
  const fs::path& Dir() const { return dir_; }

  // A POST of the body to /<name>, the PIN (when given) as a bearer access string.
  TAnswer Call(std::string_view name, const std::string& body, std::string_view pin = kAdminPin) {
    std::string headers;
    if (!pin.empty()) headers = "Authorization: Bearer " + std::string(pin) + "\r\n";
    return Send("POST", "/" + std::string(name), body, headers);
  }

  TAnswer Send(const std::string& method, const std::string& target, const std::string& body,
               const std::string& headers) {
    TAnswer a;
    auto http = fakes::Http(port_, method, target, body, headers);
    if (!http) return a;
    a.status = http->status;
    a.body = http->body;
    fakes::ReadAnswerEnvelope(http->body, a.code, a.data);
    return a;
  }

 private:
  class TTestService : public TKorvaneMain {
   public:
    explicit TTestService(const TRestServerLimits& limits) {
      http_bind_ip_ = "127.0.0.1";
      limits_ = limits;
    }
  };

  fs::path dir_;
  fs::path old_cwd_;
  fakes::TFakeOfdServer ofd_;
  std::jthread pump_;
  std::unique_ptr<TTestService> service_;
  std::uint16_t port_ = 0;
};

// PINs and bodies the tests and benchmarks use.
inline constexpr std::string_view kCashierPin = "1111";
inline constexpr std::string_view kSecondAdminPin = "2222";

inline std::string Body(const boost::json::object& o) {
  return boost::json::serialize(o);
}

// Copies the journal rows that meet the condition (SQL on the journal's columns, with its
// parameters) into new rows with the next IDs: a long journal in a few statements.
inline void CopyJournalRows(const std::string& condition, const TDBParams& params = {}) {
  const std::string table = OperationsTable();
  const std::string columns =
      "`request_date`, `response_date`, `command`, `operation`, `req_num`, `kkm_id`, "
      "`fr_shift_number`, `shift_document_number`, `is_offline`, `is_processed`, "
      "`request_data`, `response_data`";
  auto c = NewFDConnection(kKorvaneDBConnection);
  QueryExecSQL(*c,
               "INSERT INTO `" + table + "` (" + columns + ") SELECT " + columns + " FROM `" +
                   table + "` WHERE " + condition,
               params);
  SafeFreeConnection(c);
}

// A field of /proc/self/status in kB (-1 when absent): the memory tests read the process's
// own counters, not timings.
inline long StatusKB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

}  // namespace korvane::service_test
