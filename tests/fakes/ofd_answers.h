// Scripted OFD answers the service tests and benchmarks share: the registration data a new
// register asks for, and an accepted ticket with its fiscal number and receipt-check text.
#pragma once

#include <cstdint>
#include <string>

#include "cashregister/proto/proto_convert.h"
#include "fake_ofd_server.h"

namespace korvane::fakes {

// The OFD's answer to COMMAND_INFO: registration data with a factory number of the built-in
// entries' prefix and the state of the last report (a closed shift unless told otherwise).
inline TOfdScript InfoAnswer(proto::report::TReportTypeEnum type = proto::report::REPORT_Z,
                             const std::string& serial = "TLMS1000000000042") {
  TOfdScript s = TOfdScript::Result(0);
  auto* ri = s.response.mutable_service()->mutable_reg_info();
  ri->mutable_kkm()->set_serial_number(serial);
  ri->mutable_kkm()->set_kkm_id("kkm-1");
  ri->mutable_org()->set_title("Org");
  auto* report = s.response.mutable_report();
  report->set_report(type);
  auto* zx = report->mutable_zx_report();
  const TDateTime open = EncodeDateTime({2024, 5, 1, 8, 0, 0});
  SetProtoDateTime(*zx->mutable_date_time(), open);
  SetProtoDateTime(*zx->mutable_open_shift_time(), open);
  zx->set_shift_number(5);
  SetProtoMoney(*zx->mutable_cash_sum(), TMoney{});
  SetProtoMoney(*zx->mutable_revenue()->mutable_sum(), TMoney{});
  zx->mutable_revenue()->set_is_negative(false);
  return s;
}

// An accepted ticket: its fiscal number and receipt-check text, and a new token when not 0.
inline TOfdScript TicketAnswer(const std::string& number, std::uint32_t token = 0) {
  TOfdScript s = TOfdScript::Result(0, {}, token);
  s.response.mutable_ticket()->set_ticket_number(number);
  s.response.mutable_ticket()->set_qr_code("http://check.example/?i=" + number);
  return s;
}

}  // namespace korvane::fakes
