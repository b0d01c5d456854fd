/*
 * Serves each connection by taking the next script (a queued one first, else the default), reading
 * one framed request, recording it, and then writing the answer that script describes. Push,
 * SetDefault, SetResponder and Received share mutex_ with the connection threads. A responder is
 * called outside that lock, and only when no queued script was taken. The answer is built in a
 * fixed order: encode the response, pack the header, then apply size, head, delay, cut and pause
 * or drip.
 */
#include "fake_ofd_server.h"

#include "cashregister/proto/proto_codec.h"

namespace korvane::fakes {

using proto::message::TResponse;

// The command set here is a placeholder: Serve replaces it with the request's command unless
// keep_command is set. An empty text leaves result_text unset.
TOfdScript TOfdScript::Result(std::uint32_t result_code, const std::string& text,
                              std::uint32_t token) {
  TOfdScript s;
  s.response.set_command(proto::message::COMMAND_SYSTEM);
  auto* r = s.response.mutable_result();
  r->set_result_code(result_code);
  if (!text.empty()) r->set_result_text(text);
  s.token = token;
  return s;
}

TOfdScript TOfdScript::NeverAnswer() {
  TOfdScript s;
  s.kind = kNeverAnswer;
  return s;
}

TOfdScript TOfdScript::CloseAtOnce() {
  TOfdScript s;
  s.kind = kCloseAtOnce;
  return s;
}

TFakeOfdServer::TFakeOfdServer(std::uint16_t port)
    : TLoopbackServer(port), default_(TOfdScript::Result(0)) {
  // Accepting starts only now, once default_ is built, so no connection thread reads a half-made
  // member.
  Start();
}

TFakeOfdServer::~TFakeOfdServer() {
  // Stopping here, before mutex_ and scripts_ are destroyed, keeps connection threads from
  // touching them; the base destructor's Stop then returns at once.
  Stop();
}

void TFakeOfdServer::Push(TOfdScript script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
}

void TFakeOfdServer::SetDefault(TOfdScript script) {
  std::lock_guard lock(mutex_);
  default_ = std::move(script);
}

void TFakeOfdServer::SetResponder(TResponder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<TReceivedFrame> TFakeOfdServer::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t TFakeOfdServer::ReceivedCount() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

// queued tells Serve whether a responder may replace the script. The default is returned as a
// copy, so it answers every later connection.
TOfdScript TFakeOfdServer::Next(bool& queued) {
  std::lock_guard lock(mutex_);
  queued = !scripts_.empty();
  if (scripts_.empty()) return default_;
  TOfdScript s = std::move(scripts_.front());
  scripts_.pop_front();
  return s;
}

void TFakeOfdServer::Serve(tcp::socket& socket) {
  bool queued = false;
  TOfdScript script = Next(queued);
  // A kCloseAtOnce script ends the connection before a byte is read, and nothing is recorded.
  if (script.kind == TOfdScript::kCloseAtOnce) return;

  std::array<std::uint8_t, kHeaderSize> head{};
  if (!ReadAll(socket, head.data(), head.size())) return;
  TReceivedFrame frame;
  frame.head_bytes.assign(reinterpret_cast<const char*>(head.data()), head.size());
  frame.header = UnpackHeader(head);
  if (!IsAcceptableFrameSize(frame.header.Size)) return;
  frame.body.resize(frame.header.Size - kHeaderSize);
  if (!ReadAll(socket, frame.body.data(), frame.body.size())) return;
  try {
    // A body that fails to decode leaves decoded false; the frame is still recorded and answered.
    Decode(frame.request, frame.body);
    frame.decoded = true;
  } catch (const std::exception&) {
  }
  const auto command = frame.request.command();
  // Copied because frame is moved into received_ before the answer's header is built.
  const THeader frame_header = frame.header;
  TResponder responder;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock so that SetResponder may replace it while this connection runs.
    if (!queued) responder = responder_;
  }
  // Outside the lock: a responder may take its time like a real OFD.
  if (responder) script = responder(frame);
  if (script.echo_report) {
    const auto& request = frame.request;
    // The X report in a report request wins; otherwise the Z report of a shift close is echoed.
    const bool x = request.has_report() && request.report().has_zx_report();
    if (x || request.close_shift().has_z_report()) {
      auto& report = *script.response.mutable_report();
      report.set_report(x ? request.report().report() : proto::report::REPORT_Z);
      *report.mutable_zx_report() =
          x ? request.report().zx_report() : request.close_shift().z_report();
    }
  }
  // An OFD gives every ticket it accepts its number and check text: a script that names none
  // gets them from the request's number (the same again for a request sent again). Bytes given
  // by hand go as they are.
  if (script.kind == TOfdScript::kAnswer && command == proto::message::COMMAND_TICKET &&
      !script.body && !script.response.has_ticket() &&
      script.response.result().result_code() == 0) {
    // For example, ReqNum 7 gives "100000000007", so a resent request with the same ReqNum gets
    // the same number.
    const std::string number = std::to_string(100000000000ULL + frame.header.ReqNum);
    auto& ticket = *script.response.mutable_ticket();
    ticket.set_ticket_number(number);
    ticket.set_qr_code("http://check.fake.invalid/?i=" + number);
  }
  // The answer is recorded before its command is replaced, so it holds the script's command.
  if (script.kind == TOfdScript::kAnswer) {
    frame.answered = true;
    frame.answer_token = script.token;
    frame.answer = script.response;
  }
  {
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(frame));
  }

  // Runs after recording, so the callback already sees this frame in Received.
  if (script.on_request) script.on_request();
  if (script.kind == TOfdScript::kCloseAtOnce) return;  // a responder's choice, after reading
  if (script.kind == TOfdScript::kNeverAnswer) {
    // The connection stays open and silent until Stop wakes the wait.
    WaitForStop();
    return;
  }
  if (!script.keep_command) script.response.set_command(command);
  const std::string body = script.body ? *script.body : Encode(script.response);
  THeader h;
  h.token = script.token;
  h.id = frame_header.id;
  h.ReqNum = frame_header.ReqNum;
  if (script.edit_header) script.edit_header(h);
  std::string bytes = BuildFrame(h, body);
  if (script.size) {
    const auto packed_size = *script.size;
    // Writes the value little-endian into bytes 4 to 7 of the built frame; for example, 0x01020304
    // becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>(packed_size >> (8 * i));
  }
  // A head shorter than kHeaderSize replaces the header with fewer bytes, which shortens the
  // frame.
  if (script.head) bytes.replace(0, kHeaderSize, script.head->substr(0, kHeaderSize));
  // A delay cut short by Stop ends the connection with nothing written.
  if (script.delay.count() > 0 && !Pause(script.delay)) return;
  std::size_t limit = std::min(script.cut_after, bytes.size());
  // This overrides cut_after; for example, a 10-byte body gives kHeaderSize + 5.
  if (script.cut_in_body_half) limit = kHeaderSize + body.size() / 2;
  if (script.drip.count() == 0) {
    const std::size_t first = std::min(script.pause_after, limit);
    // When the split point reaches the limit, everything has gone in one write.
    if (!WriteAll(socket, bytes.data(), first) || first == limit) return;
    if (!Pause(script.pause)) return;
    WriteAll(socket, bytes.data() + first, limit - first);
    return;
  }
  // Dripping ignores pause_after: each byte waits drip first, and Stop ends the loop.
  for (std::size_t i = 0; i < limit; ++i) {
    if (!Pause(script.drip)) return;
    if (!WriteAll(socket, &bytes[i], 1)) return;
  }
}

}  // namespace korvane::fakes
