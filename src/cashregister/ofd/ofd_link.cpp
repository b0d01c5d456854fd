/*
 * Opens TCP connections to an OFD server, either directly or through a SOCKS5 proxy, and holds the
 * process-wide link options and name resolver under mutexes. MakeOfdRoute decodes a directory
 * entry into a route. TTcpOfdLink's Connect resolves the host through ResolveIPv4, which returns a
 * literal address at once and otherwise runs a bounded, detached lookup thread. Every socket
 * operation then runs through RunUntil on the link's own io_context against a deadline, and each
 * Send or Read starts a fresh read-timeout deadline. Connect has to come first, and through a
 * proxy the SOCKS5 negotiation finishes inside Connect.
 */
#include "cashregister/ofd/ofd_link.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <thread>
#include <vector>

#include "foundation/core/thread_annotations.h"
#include "foundation/core/utils.h"

namespace korvane {

namespace asio = boost::asio;
using asio::ip::tcp;
using TSteady = std::chrono::steady_clock;

namespace {

// Readers get a copy through OfdLinkOptions, so a later SetOfdLinkOptions never changes a link
// that already holds its options.
Mutex options_mutex;
TOfdLinkOptions current_options GUARDED_BY(options_mutex);
Mutex resolver_mutex;
TOfdNameResolver current_resolver GUARDED_BY(resolver_mutex);
// A slot is taken in ResolveIPv4 before a lookup thread starts. The thread gives it back only
// after it has published its result, so the count includes lookups nobody waits for any more.
std::atomic<std::size_t> g_lookups_in_flight{0};

}  // namespace

// An empty function (nullptr) makes ResolveIPv4 fall back to SystemLookup.
void SetOfdNameResolver(TOfdNameResolver resolver) {
  MutexLock lock(resolver_mutex);
  current_resolver = std::move(resolver);
}

std::size_t OfdNameLookupsInFlight() noexcept {
  return g_lookups_in_flight;
}

TOfdLinkOptions OfdLinkOptions() {
  MutexLock lock(options_mutex);
  return current_options;
}

void SetOfdLinkOptions(const TOfdLinkOptions& options) {
  MutexLock lock(options_mutex);
  current_options = options;
}

// The writes go through a volatile pointer because volatile accesses are observable, so the
// zeroing cannot be removed as a dead store before clear().
void WipeString(std::string& s) noexcept {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

TOfdRoute::~TOfdRoute() {
  WipeString(proxy_user);
  WipeString(proxy_password);
}

// When via_proxy is false, every proxy field keeps its default, so the route carries no
// credentials.
TOfdRoute MakeOfdRoute(const TOfdRecord& ofd, bool via_proxy) {
  TOfdRoute route;
  route.host = Base64Decode(ofd.host);
  route.port = ofd.port;
  if (via_proxy) {
    route.via_proxy = true;
    route.proxy_host = Base64Decode(ofd.proxy.host);
    route.proxy_port = ofd.proxy.port;
    route.proxy_user = Base64Decode(ofd.proxy.username);
    route.proxy_password = Base64Decode(ofd.proxy.password);
  }
  return route;
}

namespace {

// A name lookup cannot be cancelled, so it runs on a thread of its own that is left behind when
// the limit passes; the link goes on without waiting for it. Left-behind lookups are bounded: with
// that many still running (a resolver that hangs), a further one fails at once instead of leaving
// yet another thread.
constexpr std::size_t kMaxLookupsInFlight = 8;

// Asks only for IPv4 stream addresses and skips any other family. A failed getaddrinfo returns an
// empty list, which ResolveIPv4 reports as "host not found".
std::vector<asio::ip::address_v4> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<asio::ip::address_v4> found;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
    for (addrinfo* p = list; p; p = p->ai_next) {
      if (p->ai_family != AF_INET) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      // ntohl turns the network-order address into the host-order integer that address_v4 is built
      // from.
      found.emplace_back(ntohl(sin->sin_addr.s_addr));
    }
    ::freeaddrinfo(list);
  }
  return found;
}

// Shared through shared_ptr by the waiting caller and the lookup thread, so a thread whose caller
// has already timed out still writes into live memory.
struct TLookup {
  Mutex mutex;
  std::condition_variable done_cv;
  bool done GUARDED_BY(mutex) = false;
  std::vector<tcp::endpoint> endpoints GUARDED_BY(mutex);
  std::string failure GUARDED_BY(mutex);  // what the resolver threw, if it did
};

std::vector<tcp::endpoint> ResolveIPv4(const std::string& host, std::uint16_t port,
                                       TSteady::time_point deadline) {
  boost::system::error_code ec;
  // An IPv4 literal needs no lookup: it takes no thread and no slot.
  const auto literal = asio::ip::make_address_v4(host, ec);
  if (!ec) return {tcp::endpoint(literal, port)};

  // fetch_add returns the count before the increment. With 8 lookups pending, the ninth caller
  // sees 8, gives its slot back and fails at once.
  if (g_lookups_in_flight.fetch_add(1) >= kMaxLookupsInFlight) {
    --g_lookups_in_flight;
    throw ELinkError("connect failed: too many name lookups pending");
  }
  TOfdNameResolver resolver;
  {
    MutexLock lock(resolver_mutex);
    // The resolver is copied under the lock, so the thread uses this snapshot even if
    // SetOfdNameResolver runs meanwhile.
    resolver = current_resolver ? current_resolver : TOfdNameResolver(SystemLookup);
  }
  auto lookup = std::make_shared<TLookup>();
  try {
    // host, port and resolver are captured by value because the thread can outlive this call.
    std::thread([lookup, host, port, resolver] {
      std::vector<tcp::endpoint> found;
      std::string failure;
      try {
        for (const auto& a : resolver(host)) found.emplace_back(a, port);
      } catch (const std::exception& e) {
        // Told to the caller as the link's failure, as a name not found is.
        found.clear();
        failure = std::string("connect failed: name lookup: ") + e.what();
      }
      {
        MutexLock lock(lookup->mutex);
        lookup->endpoints = std::move(found);
        lookup->failure = std::move(failure);
        lookup->done = true;
      }
      lookup->done_cv.notify_all();
      // The slot is released only after the result is published, so OfdNameLookupsInFlight
      // reaching 0 means every thread is done with the resolver.
      --g_lookups_in_flight;
    }).detach();
  } catch (...) {
    --g_lookups_in_flight;
    throw ELinkError("connect failed: no thread for the name lookup");
  }

  MutexLock lock(lookup->mutex);
  // The predicate guards against spurious wake-ups. A lookup still running at the deadline is
  // abandoned, and the caller gets "connect timed out".
  if (!lookup->done_cv.wait_until(lock.Native(), deadline,
                                  [&]() REQUIRES(lookup->mutex) { return lookup->done; }))
    throw ELinkError("connect timed out");
  // failure is checked first because a failed lookup also left endpoints empty.
  if (!lookup->failure.empty()) throw ELinkError(lookup->failure);
  if (lookup->endpoints.empty()) throw ELinkError("host not found");
  return lookup->endpoints;
}

class TTcpOfdLink final : public IOfdLink {
 public:
  TTcpOfdLink(TOfdRoute route, const TOfdLinkOptions& options)
      : route_(std::move(route)), options_(options) {}
  ~TTcpOfdLink() override { Close(); }

  void Connect() override {
    // One deadline covers both the name lookup and the TCP connect, so a slow lookup shortens the
    // time left to connect.
    const auto deadline = TSteady::now() + options_.connect_timeout;
    if (!route_.via_proxy) {
      ConnectTo(route_.host, route_.port, deadline);
      return;
    }
    ConnectTo(route_.proxy_host, route_.proxy_port, deadline);
    // The negotiation is a few short answers from the proxy: one read limit for all of it.
    NegotiateSocks5(TSteady::now() + options_.read_timeout);
  }

  void Send(std::string_view bytes) override {
    // The deadline is taken at each call, so every Send and every Read gets the whole read_timeout
    // for itself.
    WriteAll(bytes, TSteady::now() + options_.read_timeout);
  }

  void Read(char* data, std::size_t n) override {
    ReadExactly(data, n, TSteady::now() + options_.read_timeout);
  }

  // Returns 0 on a closed socket or when available() fails, matching the "0 when unknown"
  // contract.
  std::size_t Unread() noexcept override {
    boost::system::error_code ec;
    const std::size_t n = socket_.is_open() ? socket_.available(ec) : 0;
    return ec ? 0 : n;
  }

  // Errors from shutdown and close are ignored so that noexcept holds. RunUntil also calls this on
  // a timeout.
  void Close() noexcept override {
    boost::system::error_code ignored;
    if (socket_.is_open()) {
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
      socket_.close(ignored);
    }
  }

 private:
  // Runs one asynchronous operation to its end or to the deadline; at the deadline the socket
  // is closed and the operation's handler is let run before returning.
  template <class Start>
  void RunUntil(TSteady::time_point deadline, const char* what, Start start) {
    // would_block marks "handler not yet run"; the handler overwrites it with the operation's
    // result. auto&&... takes the second handler argument (bytes moved or the endpoint connected).
    boost::system::error_code result = asio::error::would_block;
    start([&result](const boost::system::error_code& ec, auto&&...) { result = ec; });
    // The context stops once it runs out of work, so it has to be restarted before every run.
    io_.restart();
    io_.run_until(deadline);
    if (result == asio::error::would_block) {
      // Closing the socket cancels the pending operation. Running the context to the end lets the
      // handler finish, so it never touches result or the caller's buffer after this frame is
      // gone.
      Close();
      io_.restart();
      io_.run();
      throw ELinkError(std::string(what) + " timed out");
    }
    // Any other error becomes for example "connect failed: " followed by the system's message.
    if (result) throw ELinkError(std::string(what) + " failed: " + result.message());
  }

  void ConnectTo(const std::string& host, std::uint16_t port, TSteady::time_point deadline) {
    const std::vector<tcp::endpoint> endpoints = ResolveIPv4(host, port, deadline);
    // async_connect tries the resolved endpoints in turn, all within the one deadline.
    RunUntil(deadline, "connect",
             [&](auto handler) { asio::async_connect(socket_, endpoints, handler); });
    boost::system::error_code ignored;
    // Turns off Nagle's delay so small frames go out at once; a failure here is not fatal.
    socket_.set_option(tcp::no_delay(true), ignored);
  }

  void WriteAll(std::string_view bytes, TSteady::time_point deadline) {
    RunUntil(deadline, "send", [&](auto handler) {
      asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), handler);
    });
  }

  void ReadExactly(char* data, std::size_t n, TSteady::time_point deadline) {
    // A zero-length read returns before the context is run at all.
    if (n == 0) return;
    RunUntil(deadline, "read",
             [&](auto handler) { asio::async_read(socket_, asio::buffer(data, n), handler); });
  }

  std::uint8_t ReadByte(TSteady::time_point deadline) {
    char c = 0;
    ReadExactly(&c, 1, deadline);
    return static_cast<std::uint8_t>(c);
  }

  void NegotiateSocks5(TSteady::time_point deadline) {
    // Whether credentials are offered depends on the user name alone.
    const bool has_credentials = !route_.proxy_user.empty();
    // Greeting: version 5 and the methods offered. With credentials both user name/password (2)
    // and none (0), so that a proxy without authentication works as well; without, none only.
    const std::string greeting =
        has_credentials ? std::string("\x05\x02\x02\x00", 4) : std::string("\x05\x01\x00", 3);
    WriteAll(greeting, deadline);
    char choice[2];
    ReadExactly(choice, 2, deadline);
    if (choice[0] != 5) throw ELinkError("SOCKS5: not a SOCKS5 proxy");
    const auto method = static_cast<std::uint8_t>(choice[1]);
    // Method 0 is always accepted; method 2 only when it was offered. Anything else, such as 0xFF,
    // ends the negotiation.
    if (method != 0 && !(has_credentials && method == 2))
      throw ELinkError("SOCKS5: no acceptable method");

    if (method == 2) {
      // Each length is sent as one byte (RFC 1929), so 255 is the most it can carry.
      if (route_.proxy_user.size() > 255 || route_.proxy_password.size() > 255)
        throw ELinkError("SOCKS5: user name or password too long");
      std::string auth;
      auth += '\x01';
      auth += static_cast<char>(route_.proxy_user.size());
      auth += route_.proxy_user;
      auth += static_cast<char>(route_.proxy_password.size());
      auth += route_.proxy_password;
      // auth holds a copy of the password, so it is wiped whether or not the write succeeds.
      try {
        WriteAll(auth, deadline);
      } catch (...) {
        WipeString(auth);
        throw;
      }
      WipeString(auth);
      char status[2];
      ReadExactly(status, 2, deadline);
      // Expects sub-negotiation version 1 and status 0; anything else counts as a refusal.
      if (status[0] != 1 || status[1] != 0) throw ELinkError("SOCKS5: authentication refused");
    }

    // CONNECT to the OFD: an IPv4 literal as an address, a name for the proxy to resolve.
    std::string request = {5, 1, 0};
    boost::system::error_code ec;
    // A literal is sent as address type 1 with its four bytes. Anything else is sent as type 3, a
    // length byte followed by the name, which the proxy resolves.
    const auto literal = asio::ip::make_address_v4(route_.host, ec);
    if (!ec) {
      request += '\x01';
      const auto bytes = literal.to_bytes();
      request.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
      // The length byte has to be 1..255, so an empty name or one longer than 255 bytes is
      // refused.
      if (route_.host.empty() || route_.host.size() > 255)
        throw ELinkError("SOCKS5: host name too long");
      request += '\x03';
      request += static_cast<char>(route_.host.size());
      request += route_.host;
    }
    // Port in network order: 1080 (0x0438) goes out as 04 38.
    request += static_cast<char>(route_.port >> 8);
    request += static_cast<char>(route_.port & 0xFF);
    WriteAll(request, deadline);

    // Reply: version, status, a reserved byte and the address type. The bound address and its two
    // port bytes that follow are read only to be discarded.
    char reply[4];
    ReadExactly(reply, 4, deadline);
    if (reply[0] != 5) throw ELinkError("SOCKS5: broken reply");
    if (reply[1] != 0)
      throw ELinkError("SOCKS5: connect refused by the proxy (" +
                       std::to_string(static_cast<std::uint8_t>(reply[1])) + ")");
    std::size_t bound = 0;
    switch (reply[3]) {
      case 1:
        bound = 4;
        break;
      case 4:
        bound = 16;
        break;
      case 3:
        // A name-type address starts with its own length byte.
        bound = ReadByte(deadline);
        break;
      default:
        throw ELinkError("SOCKS5: broken reply");
    }
    // 258 is the largest name (255) plus two port bytes, which is more than the 4 + 2 or 16 + 2 of
    // the other types.
    char rest[258];
    ReadExactly(rest, bound + 2, deadline);
  }

  TOfdRoute route_;
  TOfdLinkOptions options_;
  // socket_ is declared after io_, so it is destroyed first while its context still exists.
  asio::io_context io_{1};
  tcp::socket socket_{io_};
};

}  // namespace

std::unique_ptr<IOfdLink> NewOfdLink(TOfdRoute route, const TOfdLinkOptions& options) {
  return std::make_unique<TTcpOfdLink>(std::move(route), options);
}

}  // namespace korvane
