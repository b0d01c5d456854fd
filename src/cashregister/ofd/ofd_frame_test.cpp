/*
 * Checks that a header packs to the 18-byte little-endian layout and parses back unchanged, and
 * that a Size outside 18..kMaxFrameSize is refused both by ParseHeader and by BodyLength on its
 * own.
 */
#include "cashregister/ofd/ofd_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

// Upper-case hex pairs separated by single spaces, so expected bytes can be written as literal
// strings.
std::string Hex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

TEST(OfdFrame, HeaderIsPackedLittleEndianByteByByte) {
  THeader h;
  h.Size = 38;
  h.id = 0x01020304;
  h.token = 0xAABBCCDD;
  h.ReqNum = 0x0102;
  const auto bytes = PackHeader(h);
  // Each field goes low byte first: AppCode 0x81A2 gives A2 81, version 202 (0xCA) gives CA 00,
  // and Size 38 (0x26) gives 26 00 00 00.
  EXPECT_EQ(Hex(bytes.data(), bytes.size()),
            "A2 81 CA 00 26 00 00 00 04 03 02 01 DD CC BB AA 02 01");
  const THeader back = ParseHeader(bytes);
  EXPECT_EQ(back.AppCode, 0x81A2);
  EXPECT_EQ(back.version, 202);
  EXPECT_EQ(back.Size, 38u);
  EXPECT_EQ(back.id, h.id);
  EXPECT_EQ(back.token, h.token);
  EXPECT_EQ(back.ReqNum, h.ReqNum);
  EXPECT_EQ(BodyLength(back), 20u);

  const std::string frame = BuildFrame(h, "\x08\x05");
  ASSERT_EQ(frame.size(), 20u);
  // BuildFrame replaces the Size of 38 with the real length: 18 + 2 = 20, which is 0x14.
  EXPECT_EQ(Hex(reinterpret_cast<const std::uint8_t*>(frame.data()), 8), "A2 81 CA 00 14 00 00 00");
  EXPECT_EQ(frame.substr(18), "\x08\x05");
}

TEST(OfdFrame, ImpossibleSizesAreRefusedBeforeAnyBodyIsRead) {
  // 17 is one byte short of a header, kMaxFrameSize + 1 is one byte over the limit, and 0xFFFFFFFF
  // is the largest value the field can hold.
  for (std::uint32_t size : {0u, 17u, kMaxFrameSize + 1, 0xFFFFFFFFu}) {
    THeader h;
    h.Size = size;
    EXPECT_THROW(ParseHeader(PackHeader(h)), EFrameError) << size;
    EXPECT_THROW(BodyLength(h), EFrameError) << size;
  }
  for (std::uint32_t size : {18u, kMaxFrameSize}) {
    THeader h;
    h.Size = size;
    EXPECT_EQ(BodyLength(ParseHeader(PackHeader(h))), size - kHeaderSize);
  }
}

}  // namespace
}  // namespace korvane
