// Registration data and initialisation: a COMMAND_INFO exchange that brings the registration data
// and the OFD's view of the last report, the factory-number check, and the take-over of the
// OFD's shift state and counters while no offline document waits.
#pragma once

#include <chrono>
#include <functional>

#include "cashregister/journal/cash_register.h"
#include "cashregister/proto/report.pb.h"
#include "cashregister/proto/service.pb.h"

namespace korvane {

// The pause before each attempt of DoInit: 100 + 100 * r1 + 100 * r2 ms with r1, r2 in 0..9.
// Empty members use a process random source and a real sleep; tests put their own.
struct TRegInfoPacing {
  std::function<int()> random_digit;  // 0..9
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Brings a loaded register up to date: offline exactly when offline rows wait; req_num and the
// shift's document number follow on from the journal's rows; online and asked, up to three
// COMMAND_INFO attempts (again only after a connection error). Never raises for a failed request;
// raises 19 when the journal cannot be read (the register's state is then unknown).
void DoInit(TCashRegister& reg, bool DoRequestRegInfo, const TRegInfoPacing& pacing = {});

// One COMMAND_INFO exchange and its processing. Raises the failure's result code: the exchange's
// (20, 42, 61, ...), 9 for a refused factory number, 8 when the registration data cannot be taken,
// 36 for an OFD report in the future of the local clock, 84 for a report that is missing or whose
// type is not a shift state.
void RequestRegInfo(TCashRegister& reg);

// Raises 9 when an installed factory-number check refuses the registration's serial number.
void CheckRegInfo(const TCashRegister& reg, const proto::service::TRegInfo& reg_info);

// True when the report has no non-nullable sums or each of them equals the register's.
bool NonNullableSumsMatch(const TCashRegister& reg, const proto::report::TZXReport& report);

}  // namespace korvane
