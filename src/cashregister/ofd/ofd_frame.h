// The 18-byte header in front of every message on the OFD link, little endian, no padding:
// AppCode (2), version (2), Size (4: the whole frame), id (4), token (4), ReqNum (2).
// Packed and read byte by byte, so the layout never depends on the compiler's struct layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::uint16_t kOfdAppCode = 0x81A2;
inline constexpr std::uint16_t kOfdProtocolVersion = 202;
inline constexpr std::size_t kHeaderSize = 18;
// The largest frame accepted from a peer. Size is the peer's number: it is checked before any
// buffer for the body is allocated.
inline constexpr std::uint32_t kMaxFrameSize = 16u * 1024 * 1024;

struct THeader {
  std::uint16_t AppCode = kOfdAppCode;
  std::uint16_t version = kOfdProtocolVersion;
  std::uint32_t Size = 0;
  std::uint32_t id = 0;
  std::uint32_t token = 0;
  std::uint16_t ReqNum = 0;
};

// A frame that cannot be right (a Size outside 18..kMaxFrameSize): a broken answer.
class EFrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::array<std::uint8_t, kHeaderSize> PackHeader(const THeader& h);
// Reads the fields as they stand; checks nothing.
THeader UnpackHeader(std::span<const std::uint8_t, kHeaderSize> bytes);

constexpr bool IsAcceptableFrameSize(std::uint32_t size) noexcept {
  return size >= kHeaderSize && size <= kMaxFrameSize;
}

// Reads a received header and checks its Size; EFrameError when it is impossible. The body to
// read next is Size - kHeaderSize bytes.
THeader ParseHeader(std::span<const std::uint8_t, kHeaderSize> bytes);
std::size_t BodyLength(const THeader& h);

// An answer is the answer to one request only when its header carries the protocol's AppCode and
// version and echoes the request's register id and request number; EFrameError naming the first
// field that differs. Nothing of an answer whose header fails is to be taken.
void CheckAnswerHeader(const THeader& answer, const THeader& request);

// Header (with Size set to the whole length) followed by the encoded message.
std::string BuildFrame(THeader h, std::string_view body);

}  // namespace korvane
