/*
 * Decides which client address to believe for a request by walking X-Forwarded-For entries back
 * through configured trusted networks. Parse fills nets_ from a list of addresses and CIDR
 * prefixes, Contains tests an address against them bit by bit, and BelievedAddress starts from the
 * peer and accepts forwarded hops only while each lies in a trusted net. IPv4-mapped IPv6
 * addresses are folded to IPv4 throughout, so a net written as IPv4 also matches such peers.
 */
#include "foundation/http/trusted_proxies.h"

#include <algorithm>
#include <optional>

#include "foundation/core/utils.h"
#include "foundation/http/rest_message.h"

namespace korvane {

namespace ip = boost::asio::ip;

namespace {

// An IPv4 address reached over IPv6 ("::ffff:10.1.2.3") is that IPv4 address.
ip::address Plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<ip::address> AddressOf(std::string_view text) {
  boost::system::error_code ec;
  const ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return Plain(a);
}

// One X-Forwarded-For entry: an address, an IPv4 address with a port, or a bracketed IPv6
// address with or without one.
std::optional<ip::address> ForwardedAddressOf(std::string_view entry) {
  // A '[' without a matching ']' is rejected; "[2001:db8::1]:443" yields 2001:db8::1 and the port
  // is ignored.
  if (!entry.empty() && entry.front() == '[') {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return AddressOf(entry.substr(1, close - 1));
  }
  if (std::count(entry.begin(), entry.end(), ':') == 1) entry = entry.substr(0, entry.find(':'));
  return AddressOf(entry);
}

// Addresses of different families never match; Parse keeps prefix within 32 or 128, so the byte
// indexes below stay in range.
bool SameBits(const ip::address& a, const ip::address& b, unsigned prefix) {
  if (a.is_v4() != b.is_v4()) return false;
  const auto bytes = [](const ip::address& x) {
    std::vector<unsigned char> out;
    if (x.is_v4()) {
      const auto v = x.to_v4().to_bytes();
      out.assign(v.begin(), v.end());
    } else {
      const auto v = x.to_v6().to_bytes();
      out.assign(v.begin(), v.end());
    }
    return out;
  };
  const auto x = bytes(a), y = bytes(b);
  for (unsigned bit = 0; bit < prefix; ++bit) {
    const unsigned mask = 0x80u >> (bit % 8);
    if ((x[bit / 8] & mask) != (y[bit / 8] & mask)) return false;
  }
  return true;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

TTrustedProxies TTrustedProxies::Parse(std::string_view text, std::vector<std::string>* bad) {
  TTrustedProxies out;
  std::size_t i = 0;
  while (i < text.size()) {
    // Comma, space and tab all separate entries, so ", " yields an empty entry that is skipped
    // below.
    const std::size_t end = std::min(text.find_first_of(", \t", i), text.size());
    const std::string_view entry = text.substr(i, end - i);
    i = end + 1;
    if (entry.empty()) continue;
    const std::size_t slash = entry.find('/');
    const auto base = AddressOf(entry.substr(0, slash));
    std::optional<unsigned> prefix;
    if (base) {
      const unsigned bits = base->is_v4() ? 32 : 128;
      if (slash == std::string_view::npos) {
        prefix = bits;
      } else {
        const std::string_view digits = entry.substr(slash + 1);
        unsigned n = 0;
        bool ok = !digits.empty() && digits.size() <= 3;
        for (const char c : digits) {
          if (c < '0' || c > '9') {
            ok = false;
            break;
          }
          n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (ok && n <= bits) prefix = n;
      }
    }
    if (!prefix) {
      if (bad) bad->emplace_back(entry);
      continue;
    }
    out.nets_.push_back({*base, *prefix});
  }
  return out;
}

bool TTrustedProxies::Contains(const ip::address& address) const {
  const ip::address a = Plain(address);
  return std::any_of(nets_.begin(), nets_.end(),
                     [&](const TNet& n) { return SameBits(a, n.base, n.prefix); });
}

std::string TTrustedProxies::BelievedAddress(const std::string& peer,
                                             const TRestRequest& request) const {
  // With no nets, or an unparseable or untrusted peer, the peer string is returned unchanged and
  // the header is ignored.
  if (nets_.empty()) return peer;
  const auto peer_address = AddressOf(peer);
  if (!peer_address || !Contains(*peer_address)) return peer;
  // Every field of the name, in order, as one list.
  std::vector<std::string_view> entries;
  for (const auto& f : request.Raw()) {
    if (!EqualsIgnoreCase({f.name_string().data(), f.name_string().size()}, "X-Forwarded-For"))
      continue;
    const std::string_view value(f.value().data(), f.value().size());
    std::size_t i = 0;
    // Using <= keeps a trailing empty piece, so "a," gives "a" and ""; empty pieces are skipped
    // later.
    while (i <= value.size()) {
      const std::size_t end = std::min(value.find(',', i), value.size());
      entries.push_back(Trimmed(value.substr(i, end - i)));
      i = end + 1;
    }
  }
  std::string believed = peer;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->empty()) continue;
    const auto hop = ForwardedAddressOf(*it);
    // An unparseable entry stops the walk, keeping the last hop already believed.
    if (!hop) break;
    believed = hop->to_string();
    // The first untrusted hop is believed and ends the walk; if all hops are trusted, the leftmost
    // is returned. Results are formatted addresses without ports or brackets.
    if (!Contains(*hop)) break;
  }
  return believed;
}

}  // namespace korvane
