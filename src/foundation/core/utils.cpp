/*
 * Helpers for platform names, int64 search, the working directory, MD5 and Base64 through
 * OpenSSL's EVP calls, OS randomness, and this node's identity. The identity lives in one
 * file-scope object: InitNodeIdentity fills only the fields still empty, NodeIdentity returns it
 * by reference, and ClearNodeIdentity resets it. A clear followed by an init therefore builds a
 * fresh GUID and address list. The GUID hashes the current Unix millisecond together with a number
 * drawn from a generator seeded by RandomBytes, so two starts in the same millisecond still
 * differ.
 */
#include "foundation/core/utils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <stdexcept>

#include "foundation/core/datetime.h"

namespace korvane {

namespace {
// Has no lock of its own: only InitNodeIdentity and ClearNodeIdentity write it, so they must run
// while no other thread reads NodeIdentity().
TNodeIdentity g_identity;
}

std::vector<std::string> GetPlatformNames() {
  static constexpr std::string_view kNames[] = {"ANDROID", "ANDROID64", "IOS",
                                                "MACOS",   "MSWINDOWS", "LINUX"};
  // Each entry indexes kNames by its enum value, so the order of kNames must follow
  // PlatformVersionInt; pvLINUX is 5, which picks "LINUX".
  static constexpr PlatformVersionInt kBuildPlatforms[] = {pvLINUX};
  std::vector<std::string> names;
  for (auto p : kBuildPlatforms) names.emplace_back(kNames[p]);
  if (names.empty()) names.emplace_back("UNKNOWN");
  return names;
}

int IndexOfInt64(std::int64_t value, std::span<const std::int64_t> values, int start) {
  int found = -1;
  if (start < 0) start = 0;
  // The loop never stops early, so found ends as the last match: for {7, 3, 7} and value 7 from 0
  // it is 2, and from 3 or on an empty span it stays -1.
  for (std::size_t i = static_cast<std::size_t>(start); i < values.size(); ++i)
    if (values[i] == value) found = static_cast<int>(i);
  return found;
}

bool ContainsInt64(std::int64_t value, std::span<const std::int64_t> values, int start) {
  return IndexOfInt64(value, values, start) != -1;
}

std::string GetAppDirectory() {
  std::vector<char> buf(4096);
  // A path longer than the buffer, or any other getcwd failure, gives an empty string.
  if (!getcwd(buf.data(), buf.size())) return {};
  return buf.data();
}

std::string MD5Hex(std::string_view text) {
  // Sized by bytes: each character yields at most one output character, so writes stay in range,
  // and the resize below trims the rest; "\xD0\x96" (two bytes) becomes "?" (one).
  std::string ascii(text.size(), '?');
  std::size_t n = 0;
  // One "?" per character, not per byte: skip UTF-8 continuation bytes.
  for (unsigned char c : text) {
    if (c < 0x80)
      ascii[n++] = static_cast<char>(c);
    else if ((c & 0xC0) != 0x80)
      ascii[n++] = '?';
  }
  ascii.resize(n);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(ascii.data(), ascii.size(), digest, &len, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 failed");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // Four characters per started 3-byte group, e.g. 4 bytes need 4 * 2 = 8; the resize keeps only
  // the count EVP_EncodeBlock reports.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Base64Decode(std::string_view text) {
  // A length that is not a multiple of 4 is refused before OpenSSL sees it; 3 bytes per 4
  // characters is the upper bound before padding is taken off.
  if (text.size() % 4 != 0) throw std::invalid_argument("not Base64 text");
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) throw std::invalid_argument("not Base64 text");
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t len = static_cast<std::size_t>(n);
  // For "QQ==" EVP_DecodeBlock reports 3 bytes; the two checks take off one each, leaving 1.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

void RandomBytes(std::span<unsigned char> out) {
  // An empty span returns at once without calling OpenSSL.
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    throw std::runtime_error("random source failed");
}

std::vector<std::string> LocalIPv4Addresses() {
  std::vector<std::string> list;
  ifaddrs* ifs = nullptr;
  // If the interface list cannot be read, the result is an empty list rather than an error.
  if (getifaddrs(&ifs) != 0) return list;
  for (ifaddrs* p = ifs; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    // Interfaces that are down, and loopback, are skipped.
    if (!(p->ifa_flags & IFF_UP) || (p->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(p->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) list.emplace_back(buf);
  }
  // The strings were copied into list, so the OS list can be freed before returning.
  freeifaddrs(ifs);
  return list;
}

const TNodeIdentity& NodeIdentity() {
  return g_identity;
}

void InitNodeIdentity() {
  if (g_identity.FGUID.empty()) {
    std::uint64_t seed = 0;
    RandomBytes({reinterpret_cast<unsigned char*>(&seed), sizeof seed});
    std::mt19937_64 gen(seed);
    std::uniform_int_distribution<std::int64_t> dist(0, 999999998);
    // The GUID is the MD5 hex of the Unix-millisecond text followed by the random number's text.
    g_identity.FGUID = MD5Hex(std::to_string(DateTimeToUnixMs(Now())) + std::to_string(dist(gen)));
  }
  if (g_identity.FHostIP.empty()) {
    g_identity.FAddressList = LocalIPv4Addresses();
    // FHostIP stays empty when no address qualifies.
    if (!g_identity.FAddressList.empty()) g_identity.FHostIP = g_identity.FAddressList.front();
  }
}

void ClearNodeIdentity() {
  // Resets every field, so the next InitNodeIdentity recomputes all of them.
  g_identity = {};
}

}  // namespace korvane
