#include "service/core/korvane_main.h"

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
#include <string>
#include <thread>

#include "foundation/core/main_thread.h"
#include "http_client.h"
#include "service/testing/http_service.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

bool Connects(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The service in a scratch working directory of its own, its datagrams on loopback.
class KorvaneMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("korvane_main_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    std::ofstream(dir_ / "Korvane.conf")
        << R"({"http_port": 1, "db_driver": "SQLite", "log_level_to_file": 2})";
    ::setenv("KORVANE_UDP_PORT", std::to_string(fakes::FreePort(SOCK_DGRAM)).c_str(), 1);
    ::setenv("KORVANE_UDP_BROADCAST", "127.255.255.255", 1);
    SetMainThread();
  }
  void TearDown() override {
    DrainMainThreadQueue();
    CloseLogSinks();
    fs::current_path(saved_);
    fs::remove_all(dir_);
  }
  fs::path saved_, dir_;
};

// Requests may use the monitor and the UDP socket: both stop only once the listener is closed
// and the running requests have finished.
TEST_F(KorvaneMainTest, StopClosesTheListenerAndLetsRequestsFinishFirst) {
  struct TService : TKorvaneMain {
    TService() {
      http_bind_ip_ = "127.0.0.1";
      FHTTPPort = 0;
      RegisterEndpoint("Hold", [this](TRestRequest& rq, TRestResponse& rs) {
        ++running;
        entered.set_value();
        // Runs on until the listener no longer takes connections.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Connects(BoundPort()) && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Ping(rq, rs);
        --running;
      });
    }
    ~TService() override { Stop(); }
    void StartListener() { TBaseRestServer::Start(); }
    void StopBackgroundMonitor() override {
      running_at_monitor_stop = running.load();
      listening_at_monitor_stop = Started();
    }
    void FreeUDP() override {
      running_at_udp_free = running.load();
      TKorvaneMain::FreeUDP();
    }
    std::atomic<int> running{0};
    int running_at_monitor_stop = -1, running_at_udp_free = -1;
    bool listening_at_monitor_stop = true;
    std::promise<void> entered;
  };
  TService service;
  service.StartListener();
  const auto port = service.BoundPort();
  auto client = std::async(std::launch::async, [port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::string();
    const std::string request = "GET /Hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
    ::close(fd);
    return got;
  });
  service.entered.get_future().wait();
  EXPECT_TRUE(service.Stop());
  EXPECT_EQ(client.get().rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_EQ(service.running_at_monitor_stop, 0);
  EXPECT_FALSE(service.listening_at_monitor_stop);
  EXPECT_EQ(service.running_at_udp_free, 0);
}

// A second instance on this machine cannot have the exchange's port: it would never hear the
// peers' busy notices nor ask them for settings, so it refuses to start, and a start without a
// settings file leaves no defaults behind that would stop it asking next time.
TEST_F(KorvaneMainTest, AStartWhoseUdpPortIsHeldFails) {
  const auto port = static_cast<std::uint16_t>(std::atoi(std::getenv("KORVANE_UDP_PORT")));
  const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::setenv("KORVANE_PEER_WAIT_MS", "0", 1);
  for (const bool with_settings_file : {true, false}) {
    SCOPED_TRACE(with_settings_file);
    if (!with_settings_file) fs::remove(dir_ / "Korvane.conf");
    TKorvaneMain service;
    std::string why;
    try {
      service.Start();
    } catch (const std::exception& e) {
      why = e.what();
    }
    EXPECT_NE(why.find("UDP port " + std::to_string(port) + " cannot be bound"), std::string::npos)
        << why;
    EXPECT_NE(why.find("another instance may be running"), std::string::npos) << why;
    EXPECT_EQ(fs::exists(dir_ / "Korvane.conf"), with_settings_file);
  }
  ::close(holder);
  ::unsetenv("KORVANE_PEER_WAIT_MS");
}

// Wrong PINs through a proxy count against the address the proxy forwarded when the proxy is
// trusted, against the proxy's own address otherwise.
TEST(KorvaneMainProxyTest, ThePenaltySeesTheForwardedAddressOnlyBehindATrustedProxy) {
  struct {
    const char* trusted;
    const char* penalised;
    const char* spared;
  } cases[] = {
      {"127.0.0.1", "203.0.113.7", "127.0.0.1"},
      {"127.0.0.2", "127.0.0.1", "203.0.113.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trusted);
    ::setenv("KORVANE_TRUSTED_PROXIES", c.trusted, 1);
    service_test::TServiceHarness h;
    for (int i = 0; i < kPinPenaltyWrongLimit; ++i)
      EXPECT_EQ(h.Send("POST", "/GetKKMList", "{}",
                       "Authorization: Bearer 9191\r\nX-Forwarded-For: 203.0.113.7\r\n")
                    .code,
                5);
    EXPECT_TRUE(h.Service().pin_penalty.InPenalty(c.penalised));
    EXPECT_FALSE(h.Service().pin_penalty.InPenalty(c.spared));
  }
  ::unsetenv("KORVANE_TRUSTED_PROXIES");
}

}  // namespace
}  // namespace korvane
