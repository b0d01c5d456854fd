// The reverse proxies whose X-Forwarded-For the service believes. Behind a proxy every till
// connects from the proxy's address; the proxy appends the address its own client came from, so
// that address, read from the right, is the till's. Anything left of it was written by the client
// and proves nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace korvane {

class TRestRequest;

class TTrustedProxies {
 public:
  // Entries separated by commas or blanks: an IPv4 or IPv6 address, or a network in CIDR form
  // ("10.0.0.0/8"). Entries that are neither are left out and, when `bad` is given, listed there.
  static TTrustedProxies Parse(std::string_view text, std::vector<std::string>* bad = nullptr);

  bool Empty() const { return nets_.empty(); }
  bool Contains(const boost::asio::ip::address& address) const;

  // The address the request is believed to come from. The peer's own unless the peer is a trusted
  // proxy; then, in the X-Forwarded-For fields taken together, the right-most address that is not
  // a trusted proxy itself (the left-most when all are). An entry that is no address ends the
  // walk: the trusted hop right of it is believed. A missing or empty field gives the peer.
  std::string BelievedAddress(const std::string& peer, const TRestRequest& request) const;

 private:
  struct TNet {
    boost::asio::ip::address base;
    unsigned prefix = 0;
  };
  std::vector<TNet> nets_;
};

}  // namespace korvane
