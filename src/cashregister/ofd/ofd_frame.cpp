/*
 * Packs, reads and checks the OFD frame header, whose fields sit little-endian at fixed offsets:
 * AppCode 0, version 2, Size 4, id 8, token 12, ReqNum 16. BuildFrame sets Size to header plus
 * body and puts the packed header before the body. ParseHeader and BodyLength refuse any Size
 * IsAcceptableFrameSize rejects. CheckAnswerHeader compares an answer with the request it answers.
 */
#include "cashregister/ofd/ofd_frame.h"

namespace korvane {

namespace {

// Low byte first: 0x1234 is stored as 0x34, 0x12.
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::array<std::uint8_t, kHeaderSize> PackHeader(const THeader& h) {
  std::array<std::uint8_t, kHeaderSize> out{};
  Put16(&out[0], h.AppCode);
  Put16(&out[2], h.version);
  Put32(&out[4], h.Size);
  Put32(&out[8], h.id);
  Put32(&out[12], h.token);
  Put16(&out[16], h.ReqNum);
  return out;
}

// Reads without checks; ParseHeader adds the size check.
THeader UnpackHeader(std::span<const std::uint8_t, kHeaderSize> bytes) {
  const std::uint8_t* p = bytes.data();
  THeader h;
  h.AppCode = Get16(p);
  h.version = Get16(p + 2);
  h.Size = Get32(p + 4);
  h.id = Get32(p + 8);
  h.token = Get32(p + 12);
  h.ReqNum = Get16(p + 16);
  return h;
}

THeader ParseHeader(std::span<const std::uint8_t, kHeaderSize> bytes) {
  const THeader h = UnpackHeader(bytes);
  if (!IsAcceptableFrameSize(h.Size))
    throw EFrameError("Invalid frame size " + std::to_string(h.Size));
  return h;
}

std::size_t BodyLength(const THeader& h) {
  // Checked again so a header taken from UnpackHeader alone is refused too.
  if (!IsAcceptableFrameSize(h.Size))
    throw EFrameError("Invalid frame size " + std::to_string(h.Size));
  return h.Size - kHeaderSize;
}

// Size and token are not compared: AppCode and version are held to the constants, id and ReqNum to
// the request.
void CheckAnswerHeader(const THeader& answer, const THeader& request) {
  const auto differs = [](const char* field, std::uint32_t got, std::uint32_t want) {
    return EFrameError("Answer header " + std::string(field) + " " + std::to_string(got) +
                       ", expected " + std::to_string(want));
  };
  if (answer.AppCode != kOfdAppCode) throw differs("AppCode", answer.AppCode, kOfdAppCode);
  if (answer.version != kOfdProtocolVersion)
    throw differs("version", answer.version, kOfdProtocolVersion);
  if (answer.id != request.id) throw differs("id", answer.id, request.id);
  if (answer.ReqNum != request.ReqNum) throw differs("ReqNum", answer.ReqNum, request.ReqNum);
}

std::string BuildFrame(THeader h, std::string_view body) {
  // The body limit keeps the whole frame within kMaxFrameSize.
  if (body.size() > kMaxFrameSize - kHeaderSize)
    throw EFrameError("Frame too large: " + std::to_string(body.size()) + " bytes of message");
  // Any Size the caller set is replaced by the real length.
  h.Size = static_cast<std::uint32_t>(kHeaderSize + body.size());
  const auto header = PackHeader(h);
  std::string frame;
  frame.reserve(h.Size);
  frame.append(reinterpret_cast<const char*>(header.data()), header.size());
  frame.append(body);
  return frame;
}

}  // namespace korvane
