/*
 * Answers the way an OFD with a memory does. It keeps a state per header id (token, last closed
 * shift number, whether a shift is open), created from the options on first sight, plus one ticket
 * counter shared by all ids. Answer holds mutex_ throughout, builds the response from the
 * request's command, and then raises the register's token and sends it in the header. TokenOf and
 * TicketsAnswered read the same state under the lock.
 */
#include "ofd_responder.h"

#include <cstdio>

#include "cashregister/engine/money_math.h"
#include "cashregister/proto/proto_convert.h"
#include "foundation/core/datetime.h"

namespace korvane::fakes {

using proto::message::TRequest;

// Callers must hold mutex_. Defaults are applied only when try_emplace inserted the entry.
TOfdResponder::TRegisterState& TOfdResponder::State(std::uint32_t ofd_id) {
  auto [it, fresh] = registers_.try_emplace(ofd_id);
  if (fresh) {
    it->second.token = options_.first_token;
    it->second.closed_shift = options_.closed_shift;
  }
  return it->second;
}

std::uint32_t TOfdResponder::TokenOf(std::uint32_t ofd_id) const {
  std::lock_guard lock(mutex_);
  const auto it = registers_.find(ofd_id);
  // An id never answered gives 0.
  return it == registers_.end() ? 0 : it->second.token;
}

std::uint64_t TOfdResponder::TicketsAnswered() const {
  std::lock_guard lock(mutex_);
  return tickets_;
}

TOfdScript TOfdResponder::Answer(const TReceivedFrame& frame) {
  // An undecoded frame touches no register and carries token 0.
  if (!frame.decoded) return TOfdScript::Result(16, "malformed request");
  const TRequest& rq = frame.request;
  std::lock_guard lock(mutex_);
  TRegisterState& reg = State(frame.header.id);
  TOfdScript s = TOfdScript::Result(0);
  auto& rs = s.response;
  const TDateTime now = Now();
  switch (rq.command()) {
    case proto::message::COMMAND_INFO: {
      auto* ri = rs.mutable_service()->mutable_reg_info();
      ri->mutable_kkm()->set_serial_number(options_.serial_number);
      ri->mutable_kkm()->set_kkm_id(std::to_string(frame.header.id));
      ri->mutable_kkm()->set_fns_kkm_id("0100" + std::to_string(frame.header.id));
      ri->mutable_org()->set_title("Fake OFD test shop");
      ri->mutable_org()->set_inn("123456789012");
      auto* report = rs.mutable_report();
      // A ticket opens the shift and a shift close closes it, so this follows the earlier requests
      // from the same id.
      report->set_report(reg.shift_open ? proto::report::REPORT_X : proto::report::REPORT_Z);
      auto* zx = report->mutable_zx_report();
      SetProtoDateTime(*zx->mutable_date_time(), now);
      // A closed shift: opened two hours and closed one hour before now. An open one reports
      // its number; the register keeps its own opening time.
      SetProtoDateTime(*zx->mutable_open_shift_time(), TDateTime{now.ms - 2 * 3'600'000});
      if (reg.shift_open) {
        // The open shift is numbered one past the last closed one; for example, closed_shift 5
        // reports 6.
        zx->set_shift_number(reg.closed_shift + 1);
      } else {
        zx->set_shift_number(reg.closed_shift);
        SetProtoDateTime(*zx->mutable_close_shift_time(), TDateTime{now.ms - 3'600'000});
      }
      SetProtoMoney(*zx->mutable_cash_sum(), TMoney{});
      SetProtoMoney(*zx->mutable_revenue()->mutable_sum(), TMoney{});
      zx->mutable_revenue()->set_is_negative(false);
      break;
    }
    case proto::message::COMMAND_TICKET: {
      // Numbers come from the one counter shared by all registers, so two registers never get the
      // same number.
      const std::string number = std::to_string(next_ticket_++);
      ++tickets_;
      reg.shift_open = true;
      auto* t = rs.mutable_ticket();
      t->set_ticket_number(number);
      const auto& ticket = rq.ticket();
      const TDateTimeParts when = DecodeDateTime(ProtoDateTimeToDateTime(ticket.date_time()));
      char stamp[32];
      // For example, 2024-05-01 08:00:00 gives "20240501T080000".
      std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d", when.year, when.month,
                    when.day, when.hour, when.minute, when.second);
      t->set_qr_code(options_.consumer_address + "/?i=" + number + "&f=0100" +
                     std::to_string(frame.header.id) + "&s=" +
                     FormatMoney2(ProtoMoneyToCurrency(ticket.amounts().total())) + "&t=" + stamp);
      break;
    }
    case proto::message::COMMAND_REPORT: {
      auto* report = rs.mutable_report();
      report->set_report(rq.report().report());
      if (rq.report().has_zx_report()) *report->mutable_zx_report() = rq.report().zx_report();
      break;
    }
    case proto::message::COMMAND_CLOSE_SHIFT: {
      auto* report = rs.mutable_report();
      report->set_report(proto::report::REPORT_Z);
      if (rq.close_shift().has_z_report())
        *report->mutable_zx_report() = rq.close_shift().z_report();
      // The number comes from the request, so the next INFO reports the shift the register closed.
      reg.closed_shift = rq.close_shift().fr_shift_number();
      reg.shift_open = false;
      break;
    }
    default:
      break;
  }
  // The first answer to a new id sends first_token + 1, and each later answer sends one more.
  s.token = ++reg.token;
  return s;
}

}  // namespace korvane::fakes
