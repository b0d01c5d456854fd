// The built korvane binary started as the end-to-end tests and benchmarks run it: its settings
// file written for a free HTTP port, the administrator's PIN set, the built-in test OFD entry at
// the fake OFD and the production entry at a port where nothing listens.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

#include "tests/e2e/korvane_process.h"
#include "tests/fakes/loopback_server.h"

namespace korvane::e2e {

inline constexpr const char* kAdminPin = "5824";
// The built-in test entry of the OFD directory, pointed at the fake OFD.
inline constexpr const char* kFakeOfdUid = "4C49A0CB1DD4413387F6E6199CBB1B2A";

class TServiceProcess {
 public:
  // The text of Korvane.conf for a service on this HTTP port.
  using TSettings = std::function<std::string(std::uint16_t http_port)>;

  TServiceProcess(const std::string& name, std::uint16_t ofd_port, TSettings settings)
      : process_(name), settings_(std::move(settings)) {
    process_.SetEnv("KORVANE_ADMIN_PIN", kAdminPin);
    process_.SetEnv("KORVANE_OFD1_HOST", "127.0.0.1");
    process_.SetEnv("KORVANE_OFD1_PORT", std::to_string(fakes::ClosedLoopbackPort()));
    process_.SetEnv("KORVANE_OFD2_HOST", "127.0.0.1");
    process_.SetEnv("KORVANE_OFD2_PORT", std::to_string(ofd_port));
  }

  TKorvaneProcess& Process() { return process_; }
  const TKorvaneProcess& Process() const { return process_; }
  std::uint16_t Port() const { return port_; }

  // Starts (or restarts) the binary and waits until it answers Ping. A first start picks a free
  // HTTP port and tries another when someone took it meanwhile; a restart keeps the port.
  bool Start(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (port_ == 0 || attempt > 0) {
        port_ = FreePort();
        std::ofstream(process_.Dir() / "Korvane.conf") << settings_(port_);
      }
      process_.Start();
      if (process_.WaitForPing(port_, limit)) return true;
      process_.Kill();
    }
    return false;
  }
  void Kill() { process_.Kill(); }

 private:
  TKorvaneProcess process_;
  TSettings settings_;
  std::uint16_t port_ = 0;
};

}  // namespace korvane::e2e
