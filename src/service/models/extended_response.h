// The answers of money placements, reports and stored documents: the register's state around the
// document that was just made (or read again), with the document itself as the body.
#pragma once

#include <cstdint>
#include <string>

#include "cashregister/journal/cash_register.h"
#include "cashregister/proto/report.pb.h"
#include "service/models/fiscal_models.h"

namespace korvane {

// The fields every answer of the family shares, from the register: its offline and token state,
// name, shift state, registration data and VAT certificate, its current operator's name, its last
// shift and document numbers and its receipt advertisements.
void FillExtendedResponse(TExtendedResponse& answer, const TCashRegister& reg,
                          std::uint8_t command_type);

// The answer with `body` read from `body_text` when that is JSON text, else a null body.
TExtendedResponse BuildExtendedResponse(const TCashRegister& reg, std::uint8_t command_type,
                                        const std::string& body_text);

// Sums of the report's ticket operations per payment type (cash, card, credit, tare, mobile),
// each payment signed by its operation: sales and purchase refunds count up, sale refunds and
// purchases down. Payment types outside the five are left out. Exact money, no doubles.
TPaymentSums ReportTotalPayments(const proto::report::TZXReport& report);

// The report's answer, as indented JSON text.
std::string BuildReportResponse(const TCashRegister& reg, std::uint8_t command_type,
                                const proto::report::TZXReport& report, std::uint8_t report_type);

}  // namespace korvane
