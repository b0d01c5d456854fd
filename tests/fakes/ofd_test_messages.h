// Small protocol messages the tests send and journal.
#pragma once

#include <string>

#include "cashregister/proto/message.pb.h"
#include "cashregister/proto/proto_codec.h"
#include "cashregister/proto/proto_convert.h"

namespace korvane::fakes {

inline proto::message::TRequest InfoRequest() {
  proto::message::TRequest r;
  r.set_command(proto::message::COMMAND_INFO);
  return r;
}

// A cash deposit or withdrawal that encodes (every required field present).
inline proto::message::TRequest MoneyPlacementRequest(proto::report::TMoneyPlacementEnum operation,
                                                      TMoney sum, std::uint32_t shift = 0) {
  using MP = proto::report::TMoneyPlacementRequest;
  proto::message::TRequest r;
  r.set_command(proto::message::COMMAND_MONEY_PLACEMENT);
  auto& mp = Fill<MP>(r, proto::message::TRequest::kMoneyPlacementFieldNumber);
  SetProtoDateTime(Fill<proto::common::TDateTime>(mp, MP::kDatetimeFieldNumber),
                   EncodeDateTime({2024, 5, 1, 10, 20, 30, 0}));
  MarkPresent(mp, MP::kDatetimeFieldNumber);
  mp.set_operation(operation);
  SetProtoMoney(Fill<proto::common::TMoney>(mp, MP::kSumFieldNumber), sum);
  MarkPresent(mp, MP::kSumFieldNumber);
  if (shift) mp.set_fr_shift_number(shift);
  MarkPresent(r, proto::message::TRequest::kMoneyPlacementFieldNumber);
  return r;
}

// The OFD's answer to a ticket: its number and QR bytes.
inline proto::message::TResponse TicketResponse(const std::string& number, const std::string& qr) {
  proto::message::TResponse r;
  r.set_command(proto::message::COMMAND_TICKET);
  r.mutable_result()->set_result_code(0);
  auto* t = r.mutable_ticket();
  t->set_ticket_number(number);
  t->set_qr_code(qr);
  return r;
}

}  // namespace korvane::fakes
