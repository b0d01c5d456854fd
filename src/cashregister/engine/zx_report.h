// X, Z, section and cashier reports of the current shift, built from the journal rows of the shift
// and the register's counters, its lifetime counts from the totals it keeps.
#pragma once

#include "cashregister/journal/cash_register.h"
#include "cashregister/proto/message.pb.h"
#include "cashregister/proto/report.pb.h"
#include "foundation/core/result_codes.h"

namespace korvane {

// Fills a freshly created report. 0 when built; 19 when the shift's rows cannot be read (the
// report then holds only the header). Raises 34 for a type outside 0..3, 19 ("BuldZXReport DB
// exception: ...") when the kept total counts cannot be checked against the journal, 53 for a
// negative amount.
// Rows are read in ID order so the order of sections and taxes is the same on every driver.
TResultRecord BuildZXReport(TCashRegister& reg, proto::report::TZXReport& report, int report_type);

// Raises 53 when the ticket's own contribution to the report's tax groups (the same arithmetic)
// leaves a rate negative: the report of its shift could then not be written.
void CheckTicketTaxGroups(TCashRegister& reg, const proto::ticket::TTicketRequest& ticket);

// Performs a report: type 0 closes the shift, type 1 is sent to the OFD (or completed offline) and
// journalled, types 2 and 3 are built only. result_report receives a copy. Never raises.
TResultRecord ZXReport(TCashRegister& reg, proto::report::TReportTypeEnum report_type,
                       proto::report::TZXReport& result_report);

}  // namespace korvane
