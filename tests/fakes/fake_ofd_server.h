// A fake OFD server on 127.0.0.1: reads one framed request per connection, records it and
// answers as the next script says (a response with a chosen result and header token, or one of
// the ways a network and a peer fail). Scripts pushed with Push come first; then a responder,
// when one is set, chooses the answer after reading the request (TOfdResponder answers like an
// OFD); else the default script answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cashregister/ofd/ofd_frame.h"
#include "cashregister/ofd/ofd_record.h"
#include "cashregister/proto/message.pb.h"
#include "foundation/core/utils.h"
#include "loopback_server.h"

namespace korvane::fakes {

struct TReceivedFrame {
  std::string head_bytes;  // the 18 header bytes as they came
  THeader header;
  std::string body;
  bool decoded = false;  // body decoded into request
  proto::message::TRequest request;
  bool answered = false;             // an answer was chosen and its writing begun
  std::uint32_t answer_token = 0;    // the token in the answer's header
  proto::message::TResponse answer;  // the response chosen (before its command is set)
};

struct TOfdScript {
  enum TKind { kAnswer, kNeverAnswer, kCloseAtOnce };
  TKind kind = kAnswer;
  // kAnswer: the response (its command is set to the request's unless keep_command), sent with
  // this token in the header.
  proto::message::TResponse response;
  bool keep_command = false;
  // kAnswer: the response carries the request's X report, or the Z report of its shift close, as
  // the report it accepted (an OFD sends the accepted report back).
  bool echo_report = false;
  std::uint32_t token = 0;
  std::optional<std::string> body;    // bytes sent in place of the encoded response
  std::optional<std::uint32_t> size;  // header Size in place of the true one
  // The answer's header echoes the request's id and ReqNum, as an OFD's does; this edits it
  // afterwards (Size is set after it).
  std::function<void(THeader&)> edit_header;
  // The 18 header bytes sent in place of the packed header (Size and the edit are not applied).
  std::optional<std::string> head;
  // A pause after the request is read, before anything is answered.
  std::chrono::milliseconds delay{0};
  // Close after this many bytes of the frame (header included).
  std::size_t cut_after = std::numeric_limits<std::size_t>::max();
  bool cut_in_body_half = false;      // close after half of the body
  std::chrono::milliseconds drip{0};  // pause before every single byte
  // The frame in two writes: this many bytes (header included), a pause, then the rest.
  std::size_t pause_after = std::numeric_limits<std::size_t>::max();
  std::chrono::milliseconds pause{0};
  // Runs on the server's thread once the request is in, before anything is answered.
  std::function<void()> on_request;

  // An answer with this OFD result.
  static TOfdScript Result(std::uint32_t result_code, const std::string& text = {},
                           std::uint32_t token = 0);
  static TOfdScript NeverAnswer();
  static TOfdScript CloseAtOnce();
};

class TFakeOfdServer final : public TLoopbackServer {
 public:
  explicit TFakeOfdServer(std::uint16_t port = 0);
  ~TFakeOfdServer() override;

  // Scripts are used one per connection in order; then the default (a result 0 answer).
  void Push(TOfdScript script);
  void SetDefault(TOfdScript script);
  // Without a queued script, an answer made from the request that came (an OFD with a memory);
  // a default of kCloseAtOnce still closes before anything is read.
  using TResponder = std::function<TOfdScript(const TReceivedFrame&)>;
  void SetResponder(TResponder responder);
  std::vector<TReceivedFrame> Received() const;
  std::size_t ReceivedCount() const;

 protected:
  void Serve(tcp::socket& socket) override;

 private:
  TOfdScript Next(bool& queued);
  mutable std::mutex mutex_;
  TResponder responder_;
  std::deque<TOfdScript> scripts_;
  TOfdScript default_;
  std::vector<TReceivedFrame> received_;
};

// The OFD entry of a fake server on 127.0.0.1 at that port.
inline TOfdRecord LoopbackOfdRecord(std::uint16_t port) {
  TOfdRecord ofd;
  ofd.uid = "fake";
  ofd.name = "Fake OFD";
  ofd.host = Base64Encode("127.0.0.1");
  ofd.port = port;
  ofd.vendorIdPrefix = "FK";
  return ofd;
}

}  // namespace korvane::fakes
