// A SOCKS5 proxy on 127.0.0.1 (RFC 1928, user name and password per RFC 1929) that relays to
// loopback targets only, and can refuse in the ways a proxy refuses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "loopback_server.h"

namespace korvane::fakes {

struct TSocks5Options {
  // With a user name the proxy demands method 2 and checks both; without one it wants method 0.
  std::string user;
  std::string password;
  enum TBehaviour { kRelay, kNoAcceptableMethod, kConnectFailure };
  TBehaviour behaviour = kRelay;
};

// What one client did.
struct TSocks5Session {
  std::vector<std::uint8_t> methods;  // offered in the greeting
  std::string user, password;         // as sent (empty without method 2)
  bool authenticated = false;
  std::uint8_t address_type = 0;  // of the CONNECT request
  std::string target_host;        // dotted IPv4 or the name sent
  std::uint16_t target_port = 0;
  bool relayed = false;
};

class TFakeSocks5Proxy final : public TLoopbackServer {
 public:
  explicit TFakeSocks5Proxy(TSocks5Options options);
  ~TFakeSocks5Proxy() override;
  std::vector<TSocks5Session> Sessions() const;

 protected:
  void Serve(tcp::socket& socket) override;

 private:
  void Record(const TSocks5Session& s);
  TSocks5Options options_;
  mutable std::mutex mutex_;
  std::vector<TSocks5Session> sessions_;
};

}  // namespace korvane::fakes
