#include "cashregister/engine/ofd_exchange.h"

#include <array>
#include <memory>

#include "cashregister/ofd/ofd_frame.h"
#include "cashregister/ofd/ofd_link.h"
#include "cashregister/proto/proto_codec.h"
#include "cashregister/proto/proto_convert.h"
#include "foundation/core/datetime.h"
#include "foundation/core/format.h"

namespace korvane {

using proto::message::TRequest;
using proto::message::TResponse;

TResultCode OfdResultToCode(std::uint32_t ofd_result_code) noexcept {
  switch (ofd_result_code) {
    case 0:
      return rc::ok;
    case 1:
      return rc::invalid_kkm_ofd_id;
    case 2:
      return rc::invalid_kkm_token;
    case 15:
      return rc::kkm_is_blocked;
    case 17:
      return rc::same_taxpayer_and_customer;
    case 254:
      return rc::connection_error;
    default:
      return rc::invalid_ofd_response;
  }
}

namespace {

const char* OfdFailureText(std::uint32_t ofd_result_code) {
  switch (ofd_result_code) {
    case 1:
      return "Flag UNKNOWN_ID detected!";
    case 2:
      return "Flag INVALID_TOKEN detected!";
    case 15:
      return "Flag BLOCKED detected!";
    case 17:
      return "Flag SAME_TAXPAYER_AND_CUSTOMER detected!";
    case 254:
      return "Flag SERVICE_TEMPORARILY_UNAVAILABLE detected!";
    default:
      return "Unhandled OFD response";
  }
}

// Blanks and control characters off both ends.
std::string TrimText(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

// The shift number the request itself carries, for the log.
std::uint32_t RequestShiftNumber(const TRequest& request) {
  switch (request.command()) {
    case proto::message::COMMAND_TICKET:
      return request.ticket().fr_shift_number();
    case proto::message::COMMAND_CLOSE_SHIFT:
      return request.close_shift().fr_shift_number();
    case proto::message::COMMAND_REPORT:
      return request.report().zx_report().shift_number();
    case proto::message::COMMAND_MONEY_PLACEMENT:
      return request.money_placement().fr_shift_number();
    default:
      return 0;
  }
}

bool IsDocumentCommand(int command) {
  return command == proto::message::COMMAND_TICKET ||
         command == proto::message::COMMAND_CLOSE_SHIFT ||
         command == proto::message::COMMAND_REPORT ||
         command == proto::message::COMMAND_MONEY_PLACEMENT;
}

void CopyRegInfo(const TRegInfoRecord& from, proto::service::TServiceRequestRegInfo& to) {
  using RI = proto::service::TServiceRequestRegInfo;
  auto& kkm = Fill<proto::reginfo::TKkmRegInfo>(to, RI::kKkmFieldNumber);
  kkm.set_point_of_payment_number(from.kkm.point_of_payment_number);
  kkm.set_terminal_number(from.kkm.terminal_number);
  kkm.set_fns_kkm_id(from.kkm.fns_kkm_id);
  kkm.set_serial_number(from.kkm.serial_number);
  kkm.set_kkm_id(from.kkm.kkm_id);
  MarkPresent(to, RI::kKkmFieldNumber);
  auto& org = Fill<proto::reginfo::TOrgRegInfo>(to, RI::kOrgFieldNumber);
  org.set_title(from.org.title);
  org.set_address(from.org.address);
  org.set_inn(from.org.inn);
  org.set_taxation_type(from.org.taxation_type);
  org.set_okved(from.org.okved);
  org.set_tenantid(from.org.tenantId);
  MarkPresent(to, RI::kOrgFieldNumber);
}

// The service part every request carries: registration data and the offline period.
void CompleteServicePart(const TCashRegister& reg, TRequest& request) {
  using SR = proto::service::TServiceRequest;
  using OP = proto::service::TOfflinePeriod;
  auto& service = Fill<SR>(request, TRequest::kServiceFieldNumber);
  MarkPresent(request, TRequest::kServiceFieldNumber);
  auto& reg_info = Fill<proto::service::TServiceRequestRegInfo>(service, SR::kRegInfoFieldNumber);
  if (reg.reg_info.isAssigned()) CopyRegInfo(reg.reg_info, reg_info);
  MarkPresent(service, SR::kRegInfoFieldNumber);

  auto& period = Fill<OP>(service, SR::kOfflinePeriodFieldNumber);
  SetProtoDateTime(Fill<proto::common::TDateTime>(period, OP::kBeginTimeFieldNumber),
                   reg.offline_start_date);
  MarkPresent(period, OP::kBeginTimeFieldNumber);
  // A journalled request sent again brings the end of its own offline period.
  if (!IsPresent(period, OP::kEndTimeFieldNumber)) {
    SetProtoDateTime(Fill<proto::common::TDateTime>(period, OP::kEndTimeFieldNumber),
                     reg.offline_end_date);
    MarkPresent(period, OP::kEndTimeFieldNumber);
  }
  MarkPresent(service, SR::kOfflinePeriodFieldNumber);
}

void TakeAds(TCashRegister& reg, const TResponse& response) {
  reg.ads_info.clear();
  if (!IsPresent(response, TResponse::kServiceFieldNumber)) return;
  for (const auto& ad : response.service().ticket_ads()) {
    TSimpleTicketAD item;
    item.info.type = ad.info().type();
    item.info.version = ad.info().version();
    item.Text = ad.text();
    reg.ads_info.push_back(std::move(item));
  }
}

// Steps after the response is read: ads, flags and the OFD's verdict (raised as a result code).
void InterpretResponse(TCashRegister& reg, const TResponse& response) {
  TakeAds(reg, response);
  if (!IsPresent(response, TResponse::kResultFieldNumber)) return;
  const std::uint32_t code = response.result().result_code();
  const std::string& text = response.result().result_text();
  reg.WriteLog("OFD_RESULT: [%d] %s", {code, LogSafeText(text)});
  reg.is_invalid_token = code == 2;
  reg.is_blocked = code == 15;
  reg.WriteLog("is_invalid_token: %s", {BoolToStr(reg.is_invalid_token)});
  reg.WriteLog("is_blocked: %s", {BoolToStr(reg.is_blocked)});
  if (code == 0) return;
  if (code == 15) reg.blocked_info = TrimText(text);
  throw CreateResultError(OfdResultToCode(code), OfdFailureText(code));
}

}  // namespace

void GoOffline(TCashRegister& reg) {
  if (reg.is_offline) return;
  reg.WriteLog("Going to offline!");
  reg.is_offline = true;
  reg.offline_start_date = Now();
}

TResultRecord SendRequest(TCashRegister& reg, TRequest& request, TResponse& response,
                          std::uint16_t db_request_number,
                          const std::function<bool()>& keep_number) {
  TResultRecord result;
  result.Clear();
  const int command = request.command();
  reg.WriteLog("Method [SendRequest]: kkm_ofd_id = %d, command = %d [%s]",
               {reg.ofd_id, command, CommandTypeName(command)});
  std::string state(reg.shift_state < TShiftStateStr.size() ? TShiftStateStr[reg.shift_state]
                                                            : std::string_view("Unknown"));
  if (reg.shift_state == ssOpened)
    state = Format("%s since %s", {state, FormatLogStamp(reg.shift_open_date)});
  reg.WriteLog("LShiftNumber: %d, fr_shift_number: %d, shift_state: %s",
               {RequestShiftNumber(request), reg.fr_shift_number, state});
  reg.WriteLog("last_success_connect: %s",
               {FormatLogStamp(reg.last_success_connect).substr(0, 19)});

  const TOfdRecord ofd = reg.GetOFD();
  if (ofd.host.empty() || ofd.port == 0) {
    result.ResultCode = rc::invalid_kkm_ofd;
    return result;
  }

  // The number is consumed here, whatever happens to the exchange afterwards.
  if (db_request_number == 0) reg.req_num = NextRequestNumber(reg.req_num);
  reg.WriteLog("DBRequestNumber: %d, REQ_NUM: %d", {db_request_number, reg.req_num});

  if (reg.is_offline && db_request_number == 0 && IsDocumentCommand(command)) {
    result.ResultCode = rc::connection_error;  // completed offline by the caller
    return result;
  }

  CompleteServicePart(reg, request);

  // A number the OFD has seen must never be given again, even when the process dies before the
  // document is journalled: it is stored (with the request as it leaves) before it leaves.
  if (db_request_number == 0 && keep_number && !keep_number()) {
    result.ResultCode = rc::db_error;
    result.ResultText = std::string(ResultCodeName(result.ResultCode));
    return result;
  }
  // No pooled database session is held while the register waits for the network.
  if (TDBConnection* connection = reg.GetFDConnection(); connection && !connection->InTransaction())
    connection->Close();

  THeader header;
  header.id = reg.ofd_id;
  header.token = reg.ofd_token;
  header.ReqNum = db_request_number != 0 ? db_request_number : reg.req_num;
  std::string frame;
  try {
    frame = BuildFrame(header, Encode(request));
  } catch (const std::exception& e) {
    reg.WriteLog("TCashRegister.SendRequest -> Request.SaveToStream exception: [%s] %s",
                 {GetExceptionClassName(e), e.what()});
    result.ResultCode = rc::protobuf_serialization_error;
    return result;
  }

  reg.WriteLog("use_software_vpn = %s", {BoolToStr(reg.use_software_vpn)});
  bool via_proxy = false;
  if (reg.use_software_vpn) {
    if (ofd.proxy.isActual()) {
      reg.WriteLog("Used SoftwareVPN!");
      via_proxy = true;
    } else {
      reg.WriteLog("SoftwareVPN not defined!");
    }
  }
  // Decoded only now, for this one connection; a value that is not Base64 reaches the caller.
  std::unique_ptr<IOfdLink> link = NewOfdLink(MakeOfdRoute(ofd, via_proxy), OfdLinkOptions());
  reg.WriteLog("OFD: [%s/%s] %s", {LogSafeText(ofd.vendorIdPrefix), LogSafeText(ofd.name), ""});

  try {
    reg.WriteLog("Connecting...");
    link->Connect();
    reg.WriteLog("Sending request [%d]...", {header.ReqNum});
    link->Send(frame);
    reg.WriteLog("Reading header...");
    std::array<std::uint8_t, kHeaderSize> head{};
    link->Read(reinterpret_cast<char*>(head.data()), head.size());
    // Nothing of an answer is taken before its header checks: an impossible Size allocates
    // nothing, and an answer of another protocol, register or request is not this one's.
    const THeader answer = ParseHeader(head);
    CheckAnswerHeader(answer, header);
    // A header that checks is this request's answer: its token is the OFD's word even when the
    // body then breaks (an OFD that rotates tokens holds only the new one from now on).
    if (answer.token != reg.ofd_token) {
      reg.WriteLog("Token updated!");
      reg.ofd_token = answer.token;
    }
    reg.WriteLog("Reading data...");
    std::string body(BodyLength(answer), '\0');
    link->Read(body.data(), body.size());
    if (link->Unread() > 0) throw EFrameError("Answer longer than the Size of its header");
    link->Close();
    reg.last_success_connect = Now();
    reg.WriteLog("Connection closed.");

    try {
      Decode(response, body);
    } catch (const std::exception& e) {
      reg.WriteLog("TCashRegister.SendRequest -> Response.LoadFromStream exception: [%s] %s",
                   {GetExceptionClassName(e), e.what()});
      throw CreateResultError(rc::protobuf_deserialization_error);
    }
    InterpretResponse(reg, response);
    // An accepted ticket without its ticket part would leave the receipt without its fiscal
    // number: a new one is taken as an answer not read (completed offline, and sent again under
    // its number, which the OFD answers with its whole earlier answer). A queued one sent again
    // is fiscalised all the same; the line names it.
    if (command == proto::message::COMMAND_TICKET &&
        !IsPresent(response, TResponse::kTicketFieldNumber)) {
      reg.WriteLog("SendRequest: ticket %d of shift %d was accepted without a ticket part: no "
                   "fiscal number",
                   {request.ticket().shift_document_number(), request.ticket().fr_shift_number()},
                   ltError);
      if (db_request_number == 0) throw CreateResultError(rc::protobuf_deserialization_error);
    }
  } catch (const std::exception& e) {
    const int code = GetHelpContext(e);
    reg.WriteLog("SendRequest exception: [%d: %s] %s: %s",
                 {code, ResultCodeName(code), GetExceptionClassName(e), GetExceptionText(e)});
    result.ResultCode = code != 0 ? static_cast<TResultCode>(code) : rc::connection_error;
  }
  link.reset();

  result.ResultText = std::string(ResultCodeName(result.ResultCode));
  if (result.ResultCode == rc::connection_error || result.ResultCode == rc::invalid_kkm_token)
    GoOffline(reg);
  return result;
}

}  // namespace korvane
