/*
 * Tests ReportTotalPayments on a report built up operation by operation. It checks the sign each
 * operation kind gives, the zeros of an empty report, and that a sum too large for a double stays
 * exact.
 */
#include "service/models/extended_response.h"

#include <gtest/gtest.h>

#include "cashregister/proto/proto_convert.h"

namespace korvane {
namespace {

// Appends one ticket operation whose payments are given as (payment ordinal, raw TMoney value)
// pairs.
void AddOperation(proto::report::TZXReport& report, proto::common::TOperationTypeEnum operation,
                  std::initializer_list<std::pair<int, std::int64_t>> payments) {
  auto* op = report.add_ticket_operations();
  op->set_operation(operation);
  for (const auto& [type, sum] : payments) {
    auto* p = op->add_payments();
    p->set_payment(static_cast<proto::common::TPaymentTypeEnum>(type));
    SetProtoMoney(*p->mutable_sum(), TMoney{sum});
  }
}

TEST(ReportTotalPaymentsTest, SignedByOperationInExactMoney) {
  proto::report::TZXReport report;
  EXPECT_EQ(ReportTotalPayments(report), TPaymentSums{}) << "no ticket operations: five zeros";

  AddOperation(report, proto::common::OPERATION_SELL, {{0, 1000000}, {1, 7000000}});
  AddOperation(report, proto::common::OPERATION_SELL_RETURN, {{0, 300000}});
  AddOperation(report, proto::common::OPERATION_BUY, {{1, 400000}});
  AddOperation(report, proto::common::OPERATION_BUY_RETURN, {{4, 10000}});
  // Sums beyond a double's exact range stay exact. (No type outside the five can be set: the
  // enumeration is closed, and the setter asserts it.)
  AddOperation(report, proto::common::OPERATION_SELL, {{2, 1234567890123456700}});
  // Cash is 1000000 − 300000 = 700000, and card is 7000000 − 400000 = 6600000. Type 4 gets +10000
  // from the purchase refund, and type 3, never paid, stays 0.
  const TPaymentSums totals = ReportTotalPayments(report);
  EXPECT_EQ(totals[0].value, 700000);
  EXPECT_EQ(totals[1].value, 6600000);
  EXPECT_EQ(totals[2].value, 1234567890123456700);
  EXPECT_EQ(totals[3].value, 0);
  EXPECT_EQ(totals[4].value, 10000);
}

}  // namespace
}  // namespace korvane
