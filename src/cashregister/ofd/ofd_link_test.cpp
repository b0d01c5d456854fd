// The link on its own: name lookup, the connect limit, host names through the proxy.
#include "cashregister/ofd/ofd_link.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cashregister/ofd/ofd_frame.h"
#include "cashregister/proto/proto_codec.h"
#include "fake_ofd_server.h"
#include "foundation/core/utils.h"
#include "ofd_test_messages.h"
#include "socks5_proxy.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// One request and the answer's header over a fresh link.
THeader RoundTrip(TOfdRoute route, const TOfdLinkOptions& options = {2000ms, 2000ms}) {
  // Sends a request under a default header and reads the answer's header and body exactly as the
  // exchange does.
  auto link = NewOfdLink(std::move(route), options);
  link->Connect();
  link->Send(BuildFrame(THeader{}, Encode(fakes::InfoRequest())));
  std::array<std::uint8_t, kHeaderSize> head{};
  link->Read(reinterpret_cast<char*>(head.data()), head.size());
  const THeader h = ParseHeader(head);
  // ParseHeader runs before the buffer is sized, so an impossible Size throws before anything is
  // allocated.
  std::string body(BodyLength(h), '\0');
  link->Read(body.data(), body.size());
  link->Close();
  return h;
}

TEST(OfdLink, HostNamesAreLookedUpDirectlyAndLeftToTheProxy) {
  fakes::TFakeOfdServer ofd;
  ofd.SetDefault(fakes::TOfdScript::Result(0, {}, 31));
  TOfdRoute direct;
  direct.host = "localhost";
  direct.port = ofd.Port();
  // Token 31 comes from the fake server's script, which proves the answer passed through the link.
  EXPECT_EQ(RoundTrip(std::move(direct)).token, 31u);

  fakes::TFakeSocks5Proxy proxy({"user", "pw"});
  TOfdRoute via;
  via.host = "localhost";
  via.port = ofd.Port();
  via.via_proxy = true;
  // The proxy is given as a literal, so the only name in the test is the target that the proxy has
  // to look up.
  via.proxy_host = "127.0.0.1";
  via.proxy_port = proxy.Port();
  via.proxy_user = "user";
  via.proxy_password = "pw";
  EXPECT_EQ(RoundTrip(std::move(via)).token, 31u);
  proxy.Stop();
  ASSERT_EQ(proxy.Sessions().size(), 1u);
  // Address type 3 shows the link sent the name itself instead of resolving it first.
  EXPECT_EQ(proxy.Sessions()[0].address_type, 3) << "the name goes to the proxy as a name";
  EXPECT_EQ(proxy.Sessions()[0].target_host, "localhost");
  // One frame arrived directly and one through the proxy.
  EXPECT_EQ(ofd.Received().size(), 2u);
}

TEST(OfdLink, RouteDecodesTheEntryAndRefusesWhatIsNotBase64) {
  TOfdRecord ofd;
  ofd.host = Base64Encode("10.1.2.3");
  ofd.port = 7777;
  ofd.proxy.Create(Base64Encode("127.0.0.9"), 1080, Base64Encode("u"), Base64Encode("p"));
  const TOfdRoute direct = MakeOfdRoute(ofd, false);
  EXPECT_EQ(direct.host, "10.1.2.3");
  EXPECT_FALSE(direct.via_proxy);
  // Without the proxy, no credential is decoded into the route.
  EXPECT_EQ(direct.proxy_password, "");
  const TOfdRoute via = MakeOfdRoute(ofd, true);
  EXPECT_EQ(via.proxy_host, "127.0.0.9");
  EXPECT_EQ(via.proxy_user, "u");
  EXPECT_EQ(via.proxy_password, "p");
  ofd.host = "not base64!";
  // An entry that is not Base64 fails when the route is built, before any connection is tried.
  EXPECT_THROW(MakeOfdRoute(ofd, false), std::invalid_argument);
}

// A listener that never accepts, its queue filled: further connection attempts get no answer.
TEST(OfdLink, ConnectLimitCoversAConnectThatGetsNoAnswer) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io);
  const asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener.open(ep.protocol());
  listener.bind(ep);
  // A backlog of 0 lets only a few connections complete. fillers keeps the accepted ones open so
  // they stay in the queue, and the next attempt gets no answer and runs into its 100 ms limit.
  listener.listen(0);
  const std::uint16_t port = listener.local_endpoint().port();
  std::vector<std::unique_ptr<IOfdLink>> fillers;
  bool hung = false;
  for (int i = 0; i < 8 && !hung; ++i) {
    TOfdRoute route;
    route.host = "127.0.0.1";
    route.port = port;
    auto link = NewOfdLink(std::move(route), {100ms, 100ms});
    try {
      link->Connect();
      fillers.push_back(std::move(link));
    } catch (const ELinkError& e) {
      EXPECT_STREQ(e.what(), "connect timed out");
      hung = true;
    }
  }
  EXPECT_TRUE(hung) << "the listener's queue never filled";
}

TEST(OfdLink, ReadLimitCoversTheWholeReadNotEachPiece) {
  fakes::TFakeOfdServer ofd;
  fakes::TOfdScript drip = fakes::TOfdScript::Result(0);
  // Each byte arrives well within 150 ms, but 18 × 20 ms = 360 ms is more than the whole-read
  // limit, so the read has to fail.
  drip.drip = 20ms;  // 18 header bytes take some 360 ms, each one 20 ms
  ofd.Push(drip);
  TOfdRoute route;
  route.host = "127.0.0.1";
  route.port = ofd.Port();
  try {
    RoundTrip(std::move(route), {1000ms, 150ms});
    ADD_FAILURE() << "the trickle was read to its end";
  } catch (const ELinkError& e) {
    EXPECT_STREQ(e.what(), "read timed out");
  }
}

// A resolver that hangs leaves its lookup threads behind, but only so many: beyond them a link
// fails at once without starting another.
TEST(OfdLink, HungNameLookupsAreBounded) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  // Blocks every lookup until release is set and counts how many lookups actually reached the
  // resolver.
  SetOfdNameResolver([&](const std::string&) {
    ++calls;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return std::vector<asio::ip::address_v4>{};
  });
  const auto attempt = [] {
    TOfdRoute route;
    route.host = "hangs.invalid";
    route.port = 1;
    auto link = NewOfdLink(std::move(route), {20ms, 20ms});
    EXPECT_THROW(link->Connect(), ELinkError);
  };
  // The first 8 attempts take the 8 slots and time out after 20 ms. The other 4 find the limit
  // reached and fail without starting a thread.
  for (int i = 0; i < 12; ++i) attempt();
  // A lookup thread may reach the resolver after its link has already timed out.
  const auto wait_for_calls = [&](int n) {
    // Polls for up to 500 × 2 ms, about a second.
    for (int i = 0; i < 500 && calls < n; ++i) std::this_thread::sleep_for(2ms);
  };
  wait_for_calls(8);
  EXPECT_EQ(calls, 8) << "lookups started while the others hang";
  EXPECT_EQ(OfdNameLookupsInFlight(), 8u);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Released resolvers return no addresses; each thread publishes its result and frees its slot.
  for (int i = 0; i < 500 && OfdNameLookupsInFlight() > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(OfdNameLookupsInFlight(), 0u);
  attempt();  // "host not found" now, from a lookup of its own
  wait_for_calls(9);
  EXPECT_EQ(calls, 9);
  // Puts the system resolver back so that later tests look names up normally.
  SetOfdNameResolver(nullptr);
}

}  // namespace
}  // namespace korvane
