/*
 * Runs the COMMAND_INFO exchange with the OFD and takes over its answer: the registration data, an
 * optional factory-number check, and the shift state and counters from a Z or X report.
 * RequestRegInfo reads and validates every value before it changes the register, and it stops
 * early, keeping the local counters, when offline rows wait in the journal. DoInit first settles
 * the offline flag and the counters from the journal, then makes up to three RequestRegInfo
 * attempts with a random pause before each. Only a connection error leads to another attempt, and
 * DoInit swallows the failures that RequestRegInfo raises.
 */
#include "cashregister/engine/reg_info.h"

#include <algorithm>
#include <random>
#include <string>
#include <thread>

#include "cashregister/engine/document_journal.h"
#include "cashregister/engine/money_math.h"
#include "cashregister/engine/ofd_exchange.h"
#include "cashregister/engine/offline_queue.h"
#include "cashregister/proto/message.pb.h"
#include "cashregister/proto/proto_codec.h"
#include "cashregister/proto/proto_convert.h"
#include "foundation/core/format.h"
#include "foundation/core/result_codes.h"

namespace korvane {

using proto::message::TRequest;
using proto::message::TResponse;
using proto::report::TZXReport;

namespace {

// The attempt count for the DoInit loop; only a connection error moves it to the next attempt.
constexpr int kRegInfoAttempts = 3;

// A type that is not in the enum is still logged, as REPORT_<n>.
std::string ReportName(int type) {
  if (proto::report::TReportTypeEnum_IsValid(type))
    return proto::report::TReportTypeEnum_Name(static_cast<proto::report::TReportTypeEnum>(type));
  return "REPORT_" + std::to_string(type);
}

// The name is padded to 21 characters so that log columns line up: OPERATION_SELL (14 characters)
// plus 7 spaces gives "[2: OPERATION_SELL       ] = 1000".
std::string OperationName(int operation) {
  std::string name = proto::common::TOperationTypeEnum_IsValid(operation)
                         ? proto::common::TOperationTypeEnum_Name(
                               static_cast<proto::common::TOperationTypeEnum>(operation))
                         : std::to_string(operation);
  if (name.size() < 21) name.resize(21, ' ');
  return name;
}

// Keeps the first 19 characters of the log stamp, in the form 2024-05-01 12:00:00.
std::string StampText(TDateTime value) {
  return FormatLogStamp(value).substr(0, 19);
}

// An absent field gives a zero TDateTime; any tag other than the open-shift tag reads the
// close-shift time.
TDateTime OptionalTime(const TZXReport& report, int tag) {
  if (!IsPresent(report, tag)) return TDateTime{};
  const auto& msg = tag == TZXReport::kOpenShiftTimeFieldNumber ? report.open_shift_time()
                                                                : report.close_shift_time();
  return ProtoDateTimeToDateTime(msg);
}

// Operations 0..3 are the four slots of non_nullable_sums, which is the range LogLocalState walks.
bool KnownOperation(int operation) {
  return operation >= 0 && operation < 4;
}

void LogSumEntry(const TCashRegister& reg, int operation, TMoney sum) {
  reg.WriteLog("[%d: %s] = %s", {operation, OperationName(operation), MoneyLogTextShort(sum)});
}

void LogReceivedState(const TCashRegister& reg, int type, const TZXReport& report) {
  reg.WriteLog("Received KKM state:");
  reg.WriteLog("%s", {ReportName(type)});
  reg.WriteLog("shift_open_date = %s",
               {StampText(OptionalTime(report, TZXReport::kOpenShiftTimeFieldNumber))});
  reg.WriteLog("shift_close_date = %s",
               {StampText(OptionalTime(report, TZXReport::kCloseShiftTimeFieldNumber))});
  reg.WriteLog("shift_number = %d", {report.shift_number()});
  reg.WriteLog("cash_sum = %s", {MoneyLogTextShort(ProtoMoneyToCurrency(report.cash_sum()))});
  reg.WriteLog("revenue = %s", {MoneyLogTextShort(ProtoMoneyToCurrency(
                                   report.revenue().sum(), report.revenue().is_negative()))});
  if (report.non_nullable_sums_size() > 0) {
    reg.WriteLog("non_nullable_sums:");
    for (const auto& entry : report.non_nullable_sums())
      LogSumEntry(reg, entry.operation(), ProtoMoneyToCurrency(entry.sum()));
  }
}

void LogLocalState(const TCashRegister& reg) {
  reg.WriteLog("Local KKM state:");
  reg.WriteLog("%s", {ReportName(reg.shift_state)});
  reg.WriteLog("shift_open_date = %s", {StampText(reg.shift_open_date)});
  reg.WriteLog("shift_number = %d", {reg.fr_shift_number});
  reg.WriteLog("cash_sum = %s", {MoneyLogTextShort(reg.cash_sum)});
  reg.WriteLog("revenue = %s", {MoneyLogTextShort(reg.revenue)});
  reg.WriteLog("non_nullable_sums:");
  for (int op = 0; op < 4; ++op) LogSumEntry(reg, op, reg.non_nullable_sums[op]);
}

// Each entry of the register keeps the larger of its own sum and the OFD's; entries for an
// operation the register has no slot for are left out with a line in the log.
template <class TEntries>
void RaiseSums(const TCashRegister& reg, TOperationSums& sums, const TEntries& entries,
               const char* what) {
  for (const auto& entry : entries) {
    const int op = entry.operation();
    if (!KnownOperation(op)) {
      // The skipped entry is only logged, so an unknown operation does not fail the request.
      reg.WriteLog("[TCashRegister.RequestRegInfo] %s: operation %d skipped", {what, op}, ltError);
      continue;
    }
    // A smaller OFD sum never lowers a local one: a slot holding 600 locally and 1000 from the OFD
    // becomes 1000, while one holding 50 stays 50 against 40.
    sums[op] = std::max(sums[op], ProtoMoneyToCurrency(entry.sum()));
  }
}

int RandomDigit() {
  // Each thread seeds its own engine once, from random_device.
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 9)(engine);
}

}  // namespace

void CheckRegInfo(const TCashRegister& reg, const proto::service::TRegInfo& reg_info) {
  const TCheckVendorIDProc& check = reg.GetCheckVendorIDProc();
  // With no check installed, every serial number is accepted.
  if (!check) return;
  const std::string& serial = reg_info.kkm().serial_number();
  if (!check(serial, reg.GetOFD().vendorIdPrefix)) {
    // An absent reg_info is checked as an empty message, so this logs an empty serial as "[]".
    reg.WriteLog("CheckRegInfo: unknown kkm.serial_number [%s]", {LogSafeText(serial)});
    throw CreateResultError(rc::invalid_kkm_vendor_id);
  }
}

bool NonNullableSumsMatch(const TCashRegister& reg, const TZXReport& report) {
  for (const auto& entry : report.non_nullable_sums()) {
    const int op = entry.operation();
    // An unknown operation counts as a mismatch; local slots the report leaves out are not
    // compared.
    if (!KnownOperation(op)) return false;
    if (reg.non_nullable_sums[op] != ProtoMoneyToCurrency(entry.sum())) return false;
  }
  return true;
}

void RequestRegInfo(TCashRegister& reg) {
  reg.WriteLog("[TCashRegister.RequestRegInfo] kkm_ofd_id = %d", {reg.ofd_id});
  TRequest request;
  request.set_command(proto::message::COMMAND_INFO);
  TResponse response;
  // A stored register keeps the number before it is sent (one never stored has no row yet).
  std::function<bool()> keep;
  // Left empty for a register with no stored row (ID not above 0), so SendRequest gets no
  // callback.
  if (reg.ID > 0) keep = [&reg] { return KeepRequestNumber(reg); };
  const TResultRecord sent = SendRequest(reg, request, response, 0, keep);
  // A failed exchange throws before anything on the register has changed.
  if (sent.ResultCode != rc::ok) throw CreateResultError(sent.ResultCode);

  const bool has_reg_info =
      IsPresent(response, TResponse::kServiceFieldNumber) &&
      IsPresent(response.service(), proto::service::TServiceResponse::kRegInfoFieldNumber);
  const proto::service::TRegInfo empty;
  CheckRegInfo(reg, has_reg_info ? response.service().reg_info() : empty);
  if (has_reg_info) {
    try {
      // The registration data is taken before the offline check below, so it is updated even when
      // the counters are left alone.
      reg.reg_info.Assign(response.service().reg_info());
    } catch (const std::exception& e) {
      reg.WriteLog(" [TCashRegister.RequestRegInfo] reg_info.Assign exception [%s] %s",
                   {GetExceptionClassName(e), GetExceptionText(e)}, ltError);
      throw CreateResultError(rc::kkm_reginfo_request_error);
    }
    reg.vendor_id = reg.reg_info.kkm.serial_number;
  }

  // Without the report the OFD's state is unknown; taking over its absence would zero counters.
  const bool has_report =
      IsPresent(response, TResponse::kReportFieldNumber) &&
      IsPresent(response.report(), proto::report::TReportResponse::kZxReportFieldNumber);
  const int type = has_report ? response.report().report() : -1;
  // Bound even when there is no report; its fields are read only after has_report has been
  // checked.
  const TZXReport& report = response.report().zx_report();
  try {
    if (has_report) LogReceivedState(reg, type, report);

    // True means offline rows wait; their counters are the register's own, so the OFD's are not
    // taken and the call returns without an error.
    if (TakeOfflineStateFromJournal(reg, "RequestRegInfo")) {
      reg.WriteLog("Unable to update local counters while offline.");
      return;
    }
    // Only Z (closed) and X (open) describe a shift state.
    if (!has_report || (type != proto::report::REPORT_Z && type != proto::report::REPORT_X)) {
      reg.WriteLog("[TCashRegister.RequestRegInfo] the OFD's report is not a shift state: %s",
                   {has_report ? ReportName(type) : std::string("none")}, ltError);
      throw CreateResultError(rc::invalid_ofd_response);
    }

    const TDateTime open_time = OptionalTime(report, TZXReport::kOpenShiftTimeFieldNumber);
    const TDateTime close_time = OptionalTime(report, TZXReport::kCloseShiftTimeFieldNumber);
    const TDateTime now = Now();
    // A report dated after the local clock is refused, leaving the register as it was.
    if (open_time > now || close_time > now) throw CreateResultError(rc::invalid_local_date);

    // The local state is logged only when it differs from the OFD's; a report shift number at or
    // below the local one still counts as the same.
    const bool same =
        type == static_cast<int>(reg.shift_state) && reg.shift_open_date == open_time &&
        report.shift_number() <= reg.fr_shift_number && NonNullableSumsMatch(reg, report);
    if (!same) LogLocalState(reg);

    // Everything is read before the register changes, so a bad value leaves it as it was.
    const TMoney revenue =
        ProtoMoneyToCurrency(report.revenue().sum(), report.revenue().is_negative());
    const TMoney cash = ProtoMoneyToCurrency(report.cash_sum());
    TOperationSums sums = reg.non_nullable_sums;
    TOperationSums start_sums = reg.start_shift_non_nullable_sums;
    RaiseSums(reg, sums, report.non_nullable_sums(), "non_nullable_sums");
    RaiseSums(reg, start_sums, report.start_shift_non_nullable_sums(),
              "start_shift_non_nullable_sums");

    // From here on nothing throws, so a register changes fully or not at all.
    if (reg.shift_document_number == 0) reg.shift_document_number = 1;
    reg.shift_state = type == proto::report::REPORT_Z ? ssClosed : ssOpened;
    reg.revenue = revenue;
    // A closed shift has no open date.
    reg.shift_open_date = type == proto::report::REPORT_Z ? TDateTime{} : open_time;
    reg.fr_shift_number = report.shift_number();
    reg.cash_sum = cash;
    // A Z report with a close time means the next shift is the one to open: a report with shift 5
    // leaves fr_shift_number at 6.
    if (type == proto::report::REPORT_Z && close_time.ms != 0)
      reg.fr_shift_number = report.shift_number() + 1;
    reg.non_nullable_sums = sums;
    reg.start_shift_non_nullable_sums = start_sums;
  } catch (const EResultError&) {
    // Result errors keep their own code; any other exception means a value in the report could not
    // be converted.
    throw;
  } catch (const std::exception& e) {
    // An impossible date or sum in the OFD's report.
    reg.WriteLog("[TCashRegister.RequestRegInfo] exception [%s] %s",
                 {GetExceptionClassName(e), GetExceptionText(e)}, ltError);
    throw CreateResultError(rc::invalid_ofd_response);
  }
}

void DoInit(TCashRegister& reg, bool DoRequestRegInfo, const TRegInfoPacing& pacing) {
  reg.WriteLog("TCashRegister.DoInit [%d], DoRequestRegInfo: %s",
               {reg.ofd_id, BoolToStr(DoRequestRegInfo)});
  TakeOfflineStateFromJournal(reg, "DoInit");
  RaiseCountersFromJournal(reg);
  if (!reg.is_offline && DoRequestRegInfo) {
    // Empty pacing members fall back to the thread's random digit and a real sleep.
    const auto digit = pacing.random_digit ? pacing.random_digit : RandomDigit;
    const auto sleep = pacing.sleep ? pacing.sleep : [](std::chrono::milliseconds ms) {
      std::this_thread::sleep_for(ms);
    };
    for (int attempt = 1; attempt <= kRegInfoAttempts; ++attempt) {
      const int r1 = digit();
      const int r2 = digit();
      // The pause runs from 100 ms (both digits 0) to 1900 ms (both 9); digits 0 and 9 give 1000
      // ms.
      sleep(std::chrono::milliseconds(100 + 100 * r1 + 100 * r2));
      try {
        RequestRegInfo(reg);
        break;
      } catch (const std::exception& e) {
        const int code = GetHelpContext(e);
        reg.WriteLog("TCashRegister.DoInit: RequestRegInfo attempt %d of %d failed: [%d] %s",
                     {attempt, kRegInfoAttempts, code, GetExceptionText(e)}, ltError);
        // Any code other than connection_error ends the attempts, and since nothing is rethrown,
        // DoInit still finishes.
        if (code != rc::connection_error) break;
      }
    }
  }
  // Runs whether or not a request was made or succeeded, so a zero document number always becomes
  // 1.
  if (reg.shift_document_number == 0) reg.shift_document_number = 1;
}

}  // namespace korvane
