// Protocol buffers wire bytes written by hand, for fixtures that must not come from the codec
// they check: a varint, and one length-delimited entry of a field (any length).
#pragma once

#include <cstdint>
#include <string>

namespace korvane::fakes {

inline std::string WireVarint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  return out + static_cast<char>(v);
}

inline std::string WireEntry(int number, const std::string& payload) {
  return WireVarint(static_cast<std::uint64_t>(number) << 3 | 2) + WireVarint(payload.size()) +
         payload;
}

}  // namespace korvane::fakes
