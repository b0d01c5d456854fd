/*
 * Serves one SOCKS5 client per accepted connection. It runs the greeting and method choice, the
 * optional user name and password check, then a CONNECT request with an IPv4 or name address, and
 * relays both directions to a loopback target. Every exit from Serve appends the session record
 * under the mutex, and Sessions returns a copy of that list. The constructor starts the server and
 * the destructor stops it.
 */
#include "socks5_proxy.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <thread>

namespace korvane::fakes {

namespace asio = boost::asio;

TFakeSocks5Proxy::TFakeSocks5Proxy(TSocks5Options options) : options_(std::move(options)) {
  Start();
}

TFakeSocks5Proxy::~TFakeSocks5Proxy() {
  Stop();
}

std::vector<TSocks5Session> TFakeSocks5Proxy::Sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

void TFakeSocks5Proxy::Record(const TSocks5Session& s) {
  std::lock_guard lock(mutex_);
  sessions_.push_back(s);
}

namespace {

// Reads a one-byte length and then that many bytes; a zero length gives an empty string with no
// second read.
bool ReadString(asio::ip::tcp::socket& s, std::string& out) {
  std::uint8_t len = 0;
  if (!ReadAll(s, &len, 1)) return false;
  out.assign(len, '\0');
  return len == 0 || ReadAll(s, out.data(), len);
}

// Copies one direction until either side ends.
void Pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  std::array<char, 4096> buf;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = from.read_some(asio::buffer(buf), ec);
    if (ec || n == 0) break;
    if (!WriteAll(to, buf.data(), n)) break;
  }
  // Nothing more is relayed once either side is gone.
  ::shutdown(to.native_handle(), SHUT_RDWR);
}

}  // namespace

void TFakeSocks5Proxy::Serve(tcp::socket& client) {
  TSocks5Session session;
  // The guard records the session on every return path, so a refused or half-finished handshake
  // still shows up in Sessions with the fields filled so far.
  struct TRecordOnExit {
    TFakeSocks5Proxy* self;
    TSocks5Session* s;
    ~TRecordOnExit() { self->Record(*s); }
  } record{this, &session};

  std::uint8_t greeting[2];
  if (!ReadAll(client, greeting, 2) || greeting[0] != 5) return;
  session.methods.resize(greeting[1]);
  if (greeting[1] && !ReadAll(client, session.methods.data(), greeting[1])) return;
  const bool want_password = !options_.user.empty();
  // Method 2 is user name and password and method 0 is no authentication. With no user configured,
  // a greeting offering {2, 0} gets the choice 0.
  const std::uint8_t wanted = want_password ? 2 : 0;
  const bool offered =
      std::find(session.methods.begin(), session.methods.end(), wanted) != session.methods.end();
  if (options_.behaviour == TSocks5Options::kNoAcceptableMethod || !offered) {
    const std::uint8_t refuse[] = {5, 0xFF};
    WriteAll(client, refuse, 2);
    return;
  }
  const std::uint8_t choice[] = {5, wanted};
  if (!WriteAll(client, choice, 2)) return;

  if (want_password) {
    std::uint8_t version = 0;
    if (!ReadAll(client, &version, 1) || version != 1) return;
    if (!ReadString(client, session.user) || !ReadString(client, session.password)) return;
    session.authenticated = session.user == options_.user && session.password == options_.password;
    const std::uint8_t status[] = {1, static_cast<std::uint8_t>(session.authenticated ? 0 : 1)};
    WriteAll(client, status, 2);
    if (!session.authenticated) return;
  }

  std::uint8_t req[4];
  // The second byte 1 means CONNECT; the reserved third byte is ignored.
  if (!ReadAll(client, req, 4) || req[0] != 5 || req[1] != 1) return;
  session.address_type = req[3];
  if (req[3] == 1) {
    std::array<std::uint8_t, 4> a;
    if (!ReadAll(client, a.data(), 4)) return;
    session.target_host = asio::ip::address_v4(a).to_string();
  } else if (req[3] == 3) {
    if (!ReadString(client, session.target_host)) return;
  } else {
    return;
  }
  std::uint8_t port[2];
  if (!ReadAll(client, port, 2)) return;
  // The port is big-endian: the bytes 0x1F 0x90 give 8080.
  session.target_port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);

  // Loopback targets only: a test proxy never reaches beyond this machine.
  boost::system::error_code ec;
  asio::ip::address_v4 target;
  // Apart from "localhost", a name fails make_address_v4 and sets ec, so it is answered as refused
  // and never resolved.
  if (session.target_host == "localhost") {
    target = asio::ip::make_address_v4("127.0.0.1");
  } else {
    target = asio::ip::make_address_v4(session.target_host, ec);
  }
  const bool loopback = !ec && target.is_loopback();
  tcp::socket upstream(Io());
  if (options_.behaviour != TSocks5Options::kConnectFailure && loopback)
    upstream.connect(tcp::endpoint(target, session.target_port), ec);
  if (options_.behaviour == TSocks5Options::kConnectFailure || !loopback || ec) {
    const std::uint8_t failed[] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};  // connection refused
    WriteAll(client, failed, sizeof failed);
    return;
  }
  const std::uint8_t ok[] = {5, 0, 0, 1, 127, 0, 0, 1, port[0], port[1]};
  if (!WriteAll(client, ok, sizeof ok)) return;
  session.relayed = true;

  // Each Pump shuts down its destination when its source ends, which ends the other direction's
  // read. The join must finish before the sockets, captured by reference, go out of scope.
  std::thread up([&] { Pump(client, upstream); });
  Pump(upstream, client);
  up.join();
}

}  // namespace korvane::fakes
