// The TCP link to an OFD server: one connection per exchange, directly or through a SOCKS5 proxy
// (RFC 1928, user name and password per RFC 1929), over IPv4.
//
// Every step has a limit that covers the whole step, not each system call: connecting (name
// lookup, TCP connect) within the connect time-out, and each read and each write within the read
// time-out, so a peer that trickles bytes cannot hold a register longer than that. Failures are
// ELinkError; their texts never carry the host or the proxy's credentials.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "cashregister/ofd/ofd_record.h"

namespace korvane {

struct TOfdLinkOptions {
  std::chrono::milliseconds connect_timeout{4000};
  std::chrono::milliseconds read_timeout{8000};
};

// The limits every exchange uses; tests shorten them.
TOfdLinkOptions OfdLinkOptions();
void SetOfdLinkOptions(const TOfdLinkOptions& options);

// Looks a host name up (IPv4 addresses; none when unknown). The system's resolver unless one is
// installed (tests install one that hangs); nullptr puts the system's back.
using TOfdNameResolver =
    std::function<std::vector<boost::asio::ip::address_v4>(const std::string& host)>;
void SetOfdNameResolver(TOfdNameResolver resolver);
// Name lookups still running, including those their link stopped waiting for.
std::size_t OfdNameLookupsInFlight() noexcept;

// A refused, timed-out or broken link. Carries no result code: the exchange answers 20.
class ELinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where one exchange goes, with the entry's Base64 values decoded. Held only for the exchange;
// the proxy's credentials are wiped when it goes.
struct TOfdRoute {
  std::string host;
  std::uint16_t port = 0;
  bool via_proxy = false;
  std::string proxy_host;
  std::uint16_t proxy_port = 0;
  std::string proxy_user;
  std::string proxy_password;

  TOfdRoute() = default;
  TOfdRoute(TOfdRoute&&) = default;
  TOfdRoute& operator=(TOfdRoute&&) = default;
  TOfdRoute(const TOfdRoute&) = delete;
  TOfdRoute& operator=(const TOfdRoute&) = delete;
  ~TOfdRoute();
};

// Decodes the entry's host and, when via_proxy, the proxy's host, user name and password
// (std::invalid_argument when one is not Base64 text).
TOfdRoute MakeOfdRoute(const TOfdRecord& ofd, bool via_proxy);

// One connection to one OFD server, used for exactly one request and its answer.
class IOfdLink {
 public:
  virtual ~IOfdLink() = default;
  virtual void Connect() = 0;
  // Sends every byte.
  virtual void Send(std::string_view bytes) = 0;
  // Reads exactly n bytes into data.
  virtual void Read(char* data, std::size_t n) = 0;
  // Bytes already received and not yet read (0 when unknown): an answer longer than its header
  // says shows here.
  virtual std::size_t Unread() noexcept = 0;
  // Never raises; the destructor closes as well.
  virtual void Close() noexcept = 0;
};

std::unique_ptr<IOfdLink> NewOfdLink(TOfdRoute route, const TOfdLinkOptions& options);

// Overwrites the text's bytes before it is released (decoded secrets).
void WipeString(std::string& s) noexcept;

}  // namespace korvane
