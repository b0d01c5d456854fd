// Small shared routines and the identity of this instance on the local network.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

enum PlatformVersionInt { pvAndroid, pvAndroid64, pvIOS, pvMACOS, pvMSWINDOWS, pvLINUX };
std::vector<std::string> GetPlatformNames();

// ASCII letter case only: names, keys and identifiers of this service are ASCII.
constexpr char LowerAscii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}
constexpr bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}
inline std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// Index of the last element equal to value at or after start, or -1.
int IndexOfInt64(std::int64_t value, std::span<const std::int64_t> values, int start = 0);
bool ContainsInt64(std::int64_t value, std::span<const std::int64_t> values, int start = 0);

// The process's current working directory.
std::string GetAppDirectory();

// MD5 of the text's bytes, every character beyond ASCII taken as "?", as 32 upper-case hex digits.
std::string MD5Hex(std::string_view text);

// Base64 with the standard alphabet and "=" padding. Decoding throws std::invalid_argument on
// text that is not Base64.
std::string Base64Encode(std::string_view bytes);
std::string Base64Decode(std::string_view text);

// Random bytes from the OS (OpenSSL's generator, seeded by the kernel).
void RandomBytes(std::span<unsigned char> out);

// Node identity, computed once at start before other threads run, read-only afterwards.
struct TNodeIdentity {
  std::string FGUID;                      // 32 upper-case hex digits
  std::string FHostIP;                    // first IPv4 address of an interface that is up
  std::vector<std::string> FAddressList;  // every such address, loopback left out
};
const TNodeIdentity& NodeIdentity();
void InitNodeIdentity();   // fills the values still empty
void ClearNodeIdentity();  // at the end of the process

// IPv4 addresses of interfaces that are up, loopback left out, in the order the OS lists them.
std::vector<std::string> LocalIPv4Addresses();

}  // namespace korvane
