// The register's exchange with its OFD: completing a request with the register's service data,
// framing it, one TCP round trip (optionally through the OFD entry's SOCKS5 proxy), keeping the
// token the OFD hands back, and turning the OFD's result into a result code. Exchange failures
// never raise: they come back as the result record, and 20 or 42 switch the register offline.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cashregister/journal/cash_register.h"
#include "cashregister/proto/message.pb.h"
#include "foundation/core/logger.h"
#include "foundation/core/result_codes.h"

namespace korvane {

// request: filled by the caller (command and its body), completed here with the service part.
// response: receives the OFD's answer. db_request_number: 0 for a new request (it takes the next
// number), else the stored number of a journalled request sent again.
// The limits of the link are OfdLinkOptions() (ofd_link.h). Raises only when the client cannot be
// set up (an OFD entry whose host or proxy values are not Base64 text); the number is then spent.
// The answer's token is taken as soon as its header checks (ParseHeader and CheckAnswerHeader),
// whatever becomes of the body; the answer itself only when exactly Size - 18 bytes of body come
// within the read limit, nothing more is waiting, and the body decodes.
// keep_number, when given, makes a new request's number durable before anything is sent (it sees
// the request completed as it will leave); when it fails the result is 19 and nothing leaves (the
// number stays consumed).
TResultRecord SendRequest(TCashRegister& reg, proto::message::TRequest& request,
                          proto::message::TResponse& response, std::uint16_t db_request_number,
                          const std::function<bool()>& keep_number = {});

// A request that left but whose answer could not be read (28): the OFD may hold it, so its
// outcome is unknown, unlike a refusal the OFD's decoded answer gave. An answer whose header
// does not check, a broken or late answer, are 20 like every other failure of the link.
constexpr bool IsUnreadAnswer(TResultCode code) noexcept {
  return code == rc::protobuf_deserialization_error;
}

// Online: logs "Going to offline!" and starts the offline period now. Offline: nothing.
void GoOffline(TCashRegister& reg);

// The number after `last` in 1..65535 (0 is skipped).
constexpr std::uint16_t NextRequestNumber(std::uint16_t last) noexcept {
  const auto next = static_cast<std::uint16_t>(last + 1);
  return next == 0 ? 1 : next;
}

// The result code of an OFD result_code (0 ok, 1 -> 61, 2 -> 42, 15 -> 62, 17 -> 77, 254 -> 20,
// anything else 84).
TResultCode OfdResultToCode(std::uint32_t ofd_result_code) noexcept;

}  // namespace korvane
