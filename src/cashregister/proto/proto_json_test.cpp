/*
 * Pins the exact JSON of protocol messages. The first case is a ticket with one commodity, one
 * tax, one key-value entry and one payment, compared with a golden string. The second is a
 * response whose QR text holds broken UTF-8. The ticket goes through Encode and Decode first, so
 * the golden string checks what is written for a decoded message, not only for a freshly built
 * one.
 */
#include "cashregister/proto/proto_json.h"

#include <gtest/gtest.h>

#include "cashregister/proto/message.pb.h"
#include "cashregister/proto/proto_codec.h"
#include "cashregister/proto/proto_convert.h"
#include "foundation/core/json_writer.h"

namespace korvane {
namespace {

using proto::ticket::TTicketRequest;

// Money is given in ten-thousandths: 15000 writes 1 bill and 50 coins, 3214 writes 32 coins, and
// 50000 taken against a 30000 total leaves 20000 as change.
TTicketRequest SampleTicket() {
  TTicketRequest t;
  t.set_operation(proto::common::OPERATION_SELL);
  SetProtoDateTime(*t.mutable_date_time(), EncodeDateTime({2024, 5, 1, 10, 20, 30, 0}));
  t.mutable_operator_()->set_code(7);
  t.mutable_operator_()->set_name("Айгуль");
  t.mutable_domain()->set_type(proto::common::DOMAIN_TRADING);
  auto* item = t.add_items();
  item->set_type(proto::ticket::ITEM_TYPE_COMMODITY);
  auto* c = item->mutable_commodity();
  c->set_name("Tea");
  c->set_section_code("1");
  c->set_quantity(2000);
  SetProtoMoney(*c->mutable_price(), TMoney{15000});
  SetProtoMoney(*c->mutable_sum(), TMoney{30000});
  auto* tax = c->add_taxes();
  // Both type fields are set so that the golden string proves they are left out.
  tax->set_tax_type(proto::common::TAX_TYPE_VAT);
  tax->set_taxation_type(100);
  tax->set_percent(12000);
  SetProtoMoney(*tax->mutable_sum(), TMoney{3214});
  tax->set_is_in_total_sum(true);
  // A key-value entry, checked for the capitalized Value key.
  auto* aux = c->add_auxiliary();
  aux->set_key("k");
  aux->set_value("v");
  c->set_measure_unit_code("796");
  auto* pay = t.add_payments();
  pay->set_type(proto::common::PAYMENT_CASH);
  SetProtoMoney(*pay->mutable_sum(), TMoney{50000});
  SetProtoMoney(*t.mutable_amounts()->mutable_total(), TMoney{30000});
  SetProtoMoney(*t.mutable_amounts()->mutable_taken(), TMoney{50000});
  SetProtoMoney(*t.mutable_amounts()->mutable_change(), TMoney{20000});
  t.set_fr_shift_number(3);
  t.set_shift_document_number(12);
  return t;
}

// Every field is written whether set or not. The unset parking times show as zero dates, absent
// lists as [], and enumerations as numbers, such as the sale as 2.
TEST(ProtoJson, TicketGolden) {
  // Decoded from its encoding, as the document endpoints read a journalled ticket.
  TTicketRequest t;
  Decode(t, Encode(SampleTicket()));
  // Every field written, set or not; the ticket tax without its tax and taxation types.
  const std::string golden =
      R"({"operation":2,"date_time":{"date":{"year":2024,"month":5,"day":1},)"
      R"("time":{"hour":10,"minute":20,"second":30}},"operator":{"code":7,"name":"Айгуль"},)"
      R"("domain":{"type":0,"services":{"account_number":""},)"
      R"("gasoil":{"correction_number":"","correction_sum":{"bills":0,"coins":0},"card_number":""},)"
      R"("taxi":{"car_number":"","is_order":false,"current_fee":{"bills":0,"coins":0}},)"
      R"("parking":{"begin_time":{"date":{"year":0,"month":0,"day":0},)"
      R"("time":{"hour":0,"minute":0,"second":0}},"end_time":{"date":{"year":0,"month":0,"day":0},)"
      R"("time":{"hour":0,"minute":0,"second":0}}}},)"
      R"("itemsList":[{"type":1,"commodity":{"code":0,"name":"Tea","section_code":"1","quantity":2000,)"
      R"("price":{"bills":1,"coins":50},"sum":{"bills":3,"coins":0},)"
      R"("taxesList":[{"percent":12000,"sum":{"bills":0,"coins":32},"is_in_total_sum":true}],)"
      R"("excise_stamp":"","auxiliaryList":[{"key":"k","Value":"v"}],"physical_label":"",)"
      R"("product_id":"","barcode":"","measure_unit_code":"796"},)"
      R"("storno_commodity":{"name":"","section_code":"","quantity":0,"price":{"bills":0,"coins":0},)"
      R"("sum":{"bills":0,"coins":0},"taxesList":[],"excise_stamp":"","auxiliaryList":[],)"
      R"("physical_label":"","product_id":"","barcode":"","measure_unit_code":""},)"
      R"("markup":{"name":"","sum":{"bills":0,"coins":0},"taxesList":[],"auxiliaryList":[]},)"
      R"("storno_markup":{"name":"","sum":{"bills":0,"coins":0},"taxesList":[],"auxiliaryList":[]},)"
      R"("discount":{"name":"","sum":{"bills":0,"coins":0},"taxesList":[],"auxiliaryList":[]},)"
      R"("storno_discount":{"name":"","sum":{"bills":0,"coins":0},"taxesList":[],"auxiliaryList":[]}}],)"
      R"("paymentsList":[{"type":0,"sum":{"bills":5,"coins":0}}],"taxesList":[],)"
      R"("amounts":{"total":{"bills":3,"coins":0},"taken":{"bills":5,"coins":0},)"
      R"("change":{"bills":2,"coins":0},)"
      R"("markup":{"name":"","sum":{"bills":0,"coins":0},"taxesList":[],"auxiliaryList":[]},)"
      R"("discount":{"name":"","sum":{"bills":0,"coins":0},"taxesList":[],"auxiliaryList":[]}},)"
      R"("extension_options":{"customer_email":"","customer_phone":"","auxiliaryList":[],)"
      R"("customer_iin_or_bin":""},"offline_ticket_number":0,"printed_document_number_old":"",)"
      R"("printed_ticket":"","ad_infosList":[],"fr_shift_number":3,"shift_document_number":12,)"
      R"("printed_document_number":0})";
  // The default indent gives compact output without spaces.
  EXPECT_EQ(ProtoToJson(t), golden);
}

// 0xFF can never start a UTF-8 sequence, and 0xC3 starts one that the string ends before
// finishing. Each is replaced by U+FFFD (bytes EF BF BD), and the result must still parse as JSON.
TEST(ProtoJson, InvalidUtf8IsReplacedNotRefused) {
  proto::ticket::TTicketResponse r;
  r.set_ticket_number("123");
  r.set_qr_code(std::string("ok\xFF\xC3", 4));
  const std::string json = ProtoToJson(r);
  EXPECT_EQ(json, "{\"ticket_number\":\"123\",\"qr_code\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  EXPECT_TRUE(TryParseJson(json).has_value());
}

}  // namespace
}  // namespace korvane
