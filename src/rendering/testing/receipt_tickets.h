// Tickets and register data for the receipt tests.
#pragma once

#include <string>

#include "cashregister/proto/message.pb.h"
#include "cashregister/proto/proto_convert.h"
#include "rendering/documents/receipt.h"

namespace korvane::render_test {

// Stores an amount as whole units and hundredths separately, so 420.50 is passed as (420, 50).
inline void SetMoney(proto::common::TMoney& m, std::uint64_t bills, std::uint32_t coins) {
  m.set_bills(bills);
  m.set_coins(coins);
}

// Appends one commodity line under section code "1". The quantities here fit a scale of
// thousandths: 2000 × 150.00 / 1000 = 300.00, and 1500 × 420.50 / 1000 = 630.75.
inline void AddCommodity(proto::ticket::TTicketRequest& t, const std::string& name,
                         std::uint32_t quantity, const std::string& unit, std::uint64_t price,
                         std::uint32_t price_coins, std::uint64_t sum, std::uint32_t sum_coins) {
  auto& item = *t.add_items();
  item.set_type(proto::ticket::ITEM_TYPE_COMMODITY);
  auto& c = *item.mutable_commodity();
  c.set_name(name);
  c.set_section_code("1");
  c.set_quantity(quantity);
  c.set_measure_unit_code(unit);
  SetMoney(*c.mutable_price(), price, price_coins);
  SetMoney(*c.mutable_sum(), sum, sum_coins);
}

// Any type other than ITEM_TYPE_MARKUP fills the item's discount, so a wrong type still yields a
// discount.
inline void AddModifier(proto::ticket::TTicketRequest& t, proto::ticket::TItemTypeEnum type,
                        const std::string& name, std::uint64_t sum, std::uint32_t coins) {
  auto& item = *t.add_items();
  item.set_type(type);
  auto& m =
      type == proto::ticket::ITEM_TYPE_MARKUP ? *item.mutable_markup() : *item.mutable_discount();
  m.set_name(name);
  SetMoney(*m.mutable_sum(), sum, coins);
}

// A sale of two commodities with a line discount, one VAT rate, paid in cash with change.
inline proto::message::TRequest SaleRequest() {
  proto::message::TRequest r;
  r.set_command(proto::message::COMMAND_TICKET);
  auto& t = *r.mutable_ticket();
  t.set_operation(proto::common::OPERATION_SELL);
  SetProtoDateTime(*t.mutable_date_time(), EncodeDateTime({2024, 5, 1, 13, 45, 10, 0}));
  t.mutable_operator_()->set_code(7);
  t.mutable_operator_()->set_name("Айгүль");
  t.mutable_domain();
  AddCommodity(t, "Нан бородинский", 2000, "796", 150, 0, 300, 0);
  // The discount follows the bread line. The total is 300.00 − 30.00 + 630.75 = 900.75, which
  // matches the payment and amounts below.
  AddModifier(t, proto::ticket::ITEM_TYPE_DISCOUNT, "Жеңілдік 10%", 30, 0);
  AddCommodity(t, "Сүт / Молоко 2,5%", 1500, "112", 420, 50, 630, 75);
  // One tax over the whole total. A percent of 12000 fits thousandths, since 900.75 × 12 / 112 =
  // 96.508, which rounds to 96.51.
  auto& tax = *t.add_taxes();
  tax.set_tax_type(100);
  tax.set_taxation_type(100);
  tax.set_percent(12000);
  SetMoney(*tax.mutable_sum(), 96, 51);
  tax.set_is_in_total_sum(true);
  auto& pay = *t.add_payments();
  pay.set_type(proto::common::PAYMENT_CASH);
  SetMoney(*pay.mutable_sum(), 900, 75);
  auto& a = *t.mutable_amounts();
  SetMoney(*a.mutable_total(), 900, 75);
  SetMoney(*a.mutable_taken(), 1000, 0);
  // The change is what was taken minus the total: 1000.00 − 900.75 = 99.25.
  SetMoney(*a.mutable_change(), 99, 25);
  t.set_fr_shift_number(4);
  t.set_shift_document_number(17);
  t.set_printed_document_number_old("2468135790");
  // The query repeats the document number, the register id set below, the total 900.75 and the
  // ticket's date and time.
  t.set_printed_ticket(
      "http://consumer.ofd.invalid/?i=2468135790&f=010102360128&s=900.75&t=20240501T134510");
  auto& kkm = *r.mutable_service()->mutable_reg_info()->mutable_kkm();
  kkm.set_serial_number("TLMS1000000001000");
  kkm.set_fns_kkm_id("010102360128");
  return r;
}

// Registration, VAT certificate, advertisement and OFD data for rendering SaleRequest. The
// advertisement keeps its ${ticket_number} placeholder as written.
inline TReceiptContext SaleContext() {
  TReceiptContext c;
  c.reg_info.org.title = "ТОО «Береке Маркет»";
  c.reg_info.org.inn = "180740012345";
  c.reg_info.pos.address = "г. Алматы, пр. Абая, 150";
  c.vat_certificate = {"60001", "1234567", true};
  TSimpleTicketAD ad;
  ad.Text = "Рахмет! Спасибо за покупку! Чек ${ticket_number}";
  c.ads.push_back(ad);
  c.ofd.name = "АО «Казахтелеком»";
  c.ofd.consumerAddress = "http://consumer.ofd.invalid/";
  return c;
}

}  // namespace korvane::render_test
