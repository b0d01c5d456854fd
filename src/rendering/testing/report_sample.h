// An X report for the report image tests: two sections, one VAT rate, payments spread over two
// ticket operations, non-nullable sums, a negative revenue.
#pragma once

#include "cashregister/proto/proto_convert.h"
#include "cashregister/proto/report.pb.h"
#include "rendering/documents/report_image.h"
#include "rendering/testing/receipt_tickets.h"

namespace korvane::render_test {

// Appends an operation count with a sum in whole units; the coins are always 0.
inline void AddOperation(google::protobuf::RepeatedPtrField<proto::report::TOperation>& to,
                         proto::common::TOperationTypeEnum operation, std::uint32_t count,
                         std::uint64_t bills) {
  auto& op = *to.Add();
  op.set_operation(operation);
  op.set_count(count);
  SetMoney(*op.mutable_sum(), bills, 0);
}

// Appends one payment type's count and sum to a ticket operation; the coins are always 0.
inline void AddPayment(proto::report::TTicketOperation& op, proto::common::TPaymentTypeEnum type,
                       std::uint32_t count, std::uint64_t bills) {
  auto& p = *op.add_payments();
  p.set_payment(type);
  p.set_count(count);
  SetMoney(*p.mutable_sum(), bills, 0);
}

inline proto::report::TZXReport XReport() {
  using namespace proto::common;
  proto::report::TZXReport r;
  SetProtoDateTime(*r.mutable_date_time(), EncodeDateTime({2024, 5, 1, 18, 5, 9, 0}));
  r.set_shift_number(12);
  auto& s1 = *r.add_sections();
  s1.set_section_code("7");
  // Section 7 sells 3 items for 1200 and section 3 buys 1 for 40. The total result at the end
  // repeats only the sale.
  AddOperation(*s1.mutable_operations(), OPERATION_SELL, 3, 1200);
  auto& s2 = *r.add_sections();
  s2.set_section_code("3");
  AddOperation(*s2.mutable_operations(), OPERATION_BUY, 1, 40);
  auto& tax = *r.add_taxes();
  tax.set_tax_type(100);
  tax.set_percent(12500);
  auto& top = *tax.add_operations();
  top.set_operation(OPERATION_SELL);
  SetMoney(*top.mutable_turnover(), 1200, 0);
  // The tax at percent 12500 on a turnover of 1200 is consistent with 12.5 in thousandths: 1200 ×
  // 12.5 / 112.5 = 133.33.
  SetMoney(*top.mutable_sum(), 133, 33);
  // Two sale operations whose card payments add up into one row; a purchase whose payment has
  // a sum but no count prints nothing.
  for (std::uint32_t n : {1u, 2u}) {
    // n = 1 gives a card payment of 1 for 100 and cash of 1 for 900. n = 2 gives a card payment of
    // 2 for 200. The card rows add up to 3 for 300. Each pass also adds a mobile payment with
    // count and sum 0.
    auto& op = *r.add_ticket_operations();
    op.set_operation(OPERATION_SELL);
    op.set_tickets_total_count(n);
    op.set_tickets_count(n);
    SetMoney(*op.mutable_tickets_sum(), 100 * n, 0);
    AddPayment(op, PAYMENT_CARD, n, 100 * n);
    if (n == 1) AddPayment(op, PAYMENT_CASH, 1, 900);
    AddPayment(op, PAYMENT_MOBILE, 0, 0);
  }
  auto& buy = *r.add_ticket_operations();
  buy.set_operation(OPERATION_BUY);
  buy.set_tickets_total_count(1);
  buy.set_tickets_count(1);
  SetMoney(*buy.mutable_tickets_sum(), 40, 0);
  // This is the purchase payment with a sum of 40 and a count of 0.
  AddPayment(buy, PAYMENT_CASH, 0, 40);
  auto& start = *r.add_start_shift_non_nullable_sums();
  start.set_operation(OPERATION_SELL);
  // The non-nullable sum grows from 10000 at shift start to 11200 now, the shift's 1200 of sales.
  SetMoney(*start.mutable_sum(), 10000, 0);
  auto& now = *r.add_non_nullable_sums();
  now.set_operation(OPERATION_SELL);
  SetMoney(*now.mutable_sum(), 11200, 0);
  AddOperation(*r.mutable_total_result(), OPERATION_SELL, 3, 1200);
  // The cash in the till is the 900 cash sale minus the 40 cash purchase, giving 860.
  SetMoney(*r.mutable_cash_sum(), 860, 0);
  SetMoney(*r.mutable_revenue()->mutable_sum(), 5, 0);
  r.mutable_revenue()->set_is_negative(true);
  return r;
}

// Reuses the sale's registration data and adds the register serial and id that SaleRequest
// carries.
inline TReportContext XReportContext() {
  TReportContext c;
  const TReceiptContext sale = SaleContext();
  c.reg_info = sale.reg_info;
  c.reg_info.kkm.serial_number = "TLMS1000000001000";
  c.reg_info.kkm.fns_kkm_id = "010102360128";
  return c;
}

}  // namespace korvane::render_test
