// Which address a request is believed to come from, behind trusted proxies and without them.
#include "foundation/http/trusted_proxies.h"

#include <gtest/gtest.h>

#include "foundation/http/rest_message.h"

namespace korvane {
namespace {

TEST(TrustedProxies, TheRightMostUntrustedForwardedAddressFromATrustedPeer) {
  struct {
    const char* name;
    const char* trusted;
    const char* peer;
    // Several entries mean several header lines, read as one list with the last line's entries
    // right-most.
    std::vector<const char*> fields;  // X-Forwarded-For fields in order
    const char* believed;
  } cases[] = {
      {"one hop", "127.0.0.1", "127.0.0.1", {"203.0.113.7"}, "203.0.113.7"},
      {"client-written entries left of the proxy's are ignored",
       "127.0.0.1, 10.0.0.0/8 ::1",
       "127.0.0.1",
       {"6.6.6.6, 203.0.113.7, 10.2.3.4"},
       "203.0.113.7"},
      {"untrusted peer", "127.0.0.1", "192.0.2.1", {"203.0.113.7"}, "192.0.2.1"},
      {"network of the peer", "10.0.0.0/8", "10.9.9.9", {"203.0.113.7"}, "203.0.113.7"},
      {"outside the network", "10.0.0.0/8", "11.0.0.1", {"203.0.113.7"}, "11.0.0.1"},
      {"no header", "127.0.0.1", "127.0.0.1", {}, "127.0.0.1"},
      {"empty header", "127.0.0.1", "127.0.0.1", {" "}, "127.0.0.1"},
      {"every hop trusted",
       "127.0.0.1,10.0.0.0/8",
       "127.0.0.1",
       {"10.0.0.1, 10.0.0.2"},
       "10.0.0.1"},
      {"no address ends the walk",
       "127.0.0.1,10.0.0.0/8",
       "127.0.0.1",
       {"203.0.113.7, unknown, 10.0.0.9"},
       "10.0.0.9"},
      {"ports", "127.0.0.1", "127.0.0.1", {"203.0.113.7:5123"}, "203.0.113.7"},
      {"bracketed IPv6", "127.0.0.1", "127.0.0.1", {"[2001:db8::1]:443"}, "2001:db8::1"},
      {"fields taken together",
       "127.0.0.1",
       "127.0.0.1",
       {"6.6.6.6", "203.0.113.7"},
       "203.0.113.7"},
      {"nothing trusted", "", "127.0.0.1", {"203.0.113.7"}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRestRequest::TBeastRequest r(boost::beast::http::verb::get, "/Ping", 11);
    for (const char* f : c.fields) r.insert("X-Forwarded-For", f);
    TRestRequest request(std::move(r), c.peer);
    request.BelieveForwardedFor(TTrustedProxies::Parse(c.trusted));
    EXPECT_EQ(request.RemoteIP(), c.believed);
  }
}

TEST(TrustedProxies, EntriesThatAreNoAddressOrNetworkAreLeftOut) {
  std::vector<std::string> bad;
  const auto proxies = TTrustedProxies::Parse("10.0.0.0/33,nope 1.2.3.4/x, ::1/128,,", &bad);
  EXPECT_EQ(bad, (std::vector<std::string>{"10.0.0.0/33", "nope", "1.2.3.4/x"}));
  EXPECT_TRUE(proxies.Contains(boost::asio::ip::make_address("::1")));
  EXPECT_FALSE(proxies.Contains(boost::asio::ip::make_address("10.0.0.1")));
  EXPECT_FALSE(proxies.Contains(boost::asio::ip::make_address("1.2.3.4")));
}

}  // namespace
}  // namespace korvane
