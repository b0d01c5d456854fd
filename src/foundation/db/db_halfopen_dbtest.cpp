// A PostgreSQL link that goes silent while a statement waits: the session's keepalives and user
// timeout must fail the statement instead of letting it hang. The client runs in a network
// namespace of the test's own, reaching the real server through a relay; the namespace's loopback
// then goes down, so every packet is lost without an answer or a reset: a half-open link.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "foundation/db/db_helpers.h"
#include "foundation/testing/db_servers.h"

namespace korvane {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Brings the calling thread's loopback up, or takes it down: a link over a loopback that is down
// loses every packet without a word to either end.
bool SetLoopback(bool up) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (up)
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  else
    ifr.ifr_flags &= ~IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

void Pump(tcp::socket& from, tcp::socket& to) {
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = from.read_some(asio::buffer(buf), ec);
    if (ec || n == 0) break;
    asio::write(to, asio::buffer(buf, n), ec);
    if (ec) break;
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_both, ignored);
}

TEST(DBHalfOpenLink, AStatementOnASilentPostgresLinkFails) {
  auto server = test_servers::ServerFromEnv("PG");
  if (!server) GTEST_SKIP() << test_servers::SkipReason("PG");

  asio::io_context io;
  // The relay's way to the server is opened here, in the test's own namespace.
  tcp::socket upstream(io);
  upstream.connect(tcp::endpoint(asio::ip::make_address(server->host), server->port));

  std::promise<std::string> outcome;
  std::thread client([&] {
    // This thread alone moves into a namespace of its own, with nothing but a loopback.
    if (::unshare(CLONE_NEWNET) != 0 || !SetLoopback(true)) {
      outcome.set_value("skip: no network namespace (needs CAP_NET_ADMIN)");
      return;
    }
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    std::thread relay([&] {
      tcp::socket downstream(io);
      boost::system::error_code ec;
      acceptor.accept(downstream, ec);
      if (ec) return;
      std::thread up([&] { Pump(downstream, upstream); });
      Pump(upstream, downstream);
      up.join();
    });

    TDBConnectionDef def;
    def.Name = "HalfOpen";
    def.Driver = diPostgreSQL;
    def.Database = server->database;
    def.Server = "127.0.0.1";
    def.Port = port;
    def.UserName = server->user;
    def.Password = server->password;
    def.LinkTimeout = std::chrono::seconds(3);
    RegisterConnectionDef(def);
    std::string result;
    try {
      auto c = NewFDConnection("HalfOpen");
      c->Query("SELECT 1 AS one");
      if (!SetLoopback(false)) {
        result = "skip: the namespace's loopback cannot be taken down";
      } else {
        try {
          c->Query("SELECT 2 AS two");
          result = "the statement succeeded on a silent link";
        } catch (const EDBError& e) {
          result =
              e.ConnectionLost() ? "" : std::string("failed, but not as a lost link: ") + e.what();
        }
      }
    } catch (const std::exception& e) {
      result = std::string("before the link went silent: ") + e.what();
    }
    RemoveConnectionDef("HalfOpen");
    boost::system::error_code ignored;
    upstream.shutdown(tcp::socket::shutdown_both, ignored);
    upstream.close(ignored);
    acceptor.close(ignored);
    relay.join();
    outcome.set_value(result);
  });
  auto future = outcome.get_future();
  // Far beyond the link limit, far below what the system's own retransmissions take (minutes).
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the statement still waits on the silent link";
    client.detach();
    return;
  }
  client.join();
  const std::string result = future.get();
  if (result.rfind("skip: ", 0) == 0) {
    if (test_servers::ServersRequired()) FAIL() << result;
    GTEST_SKIP() << result.substr(6);
  }
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace korvane
