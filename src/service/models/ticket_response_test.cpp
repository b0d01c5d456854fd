/*
 * Tests the ticket answer. The first test checks that the body keeps only the domain detail and
 * the item sub-messages its types select, and what a line tax shows. The second checks that the
 * answer carries the register's state, the ticket's fiscal number and QR text, and the OFD of the
 * last matching directory entry. Both tests start from one builder's sale ticket, and the first
 * also checks a copy of it with another domain type.
 */
#include "service/models/ticket_response.h"

#include <gtest/gtest.h>

#include "cashregister/proto/proto_convert.h"
#include "foundation/core/json_writer.h"

namespace korvane {
namespace {

using proto::ticket::TTicketRequest;

// A sale in the trading domain with two items: a commodity with one tax included in its sum, and a
// markup. It also carries the fiscal number and QR text that the answer copies.
TTicketRequest Ticket() {
  TTicketRequest t;
  t.set_operation(proto::common::OPERATION_SELL);
  SetProtoDateTime(*t.mutable_date_time(), EncodeDateTime({2024, 5, 1, 10, 20, 30}));
  t.mutable_operator_()->set_code(5);
  t.mutable_operator_()->set_name("Anna");
  t.mutable_domain()->set_type(proto::common::DOMAIN_TRADING);
  auto& item = *t.add_items();
  item.set_type(proto::ticket::ITEM_TYPE_COMMODITY);
  auto& c = *item.mutable_commodity();
  c.set_name("Bread");
  c.set_section_code("1");
  c.set_quantity(500);
  SetProtoMoney(*c.mutable_price(), TMoney{2000000});
  SetProtoMoney(*c.mutable_sum(), TMoney{1000000});
  auto& tax = *c.add_taxes();
  tax.set_tax_type(100);
  tax.set_taxation_type(101);
  tax.set_percent(12000);
  SetProtoMoney(*tax.mutable_sum(), TMoney{107100});
  tax.set_is_in_total_sum(true);
  auto& markup = *t.add_items();
  markup.set_type(proto::ticket::ITEM_TYPE_MARKUP);
  SetProtoMoney(*markup.mutable_markup()->mutable_sum(), TMoney{50000});
  SetProtoMoney(*t.mutable_amounts()->mutable_total(), TMoney{1050000});
  t.set_printed_document_number_old("811223344");
  t.set_printed_ticket("http://check.example/?&i=811223344");
  return t;
}

TEST(TicketResponse, BodyKeepsOnlyTheVariantsItsTypesSelect) {
  const auto body = PruneTicketRequestJSON(Ticket());
  const auto& items = body.at("itemsList").as_array();
  ASSERT_EQ(items.size(), 2u);
  // The commodity item's type selects "commodity", so KeepOnlyVariant erases every other item
  // variant name from this object.
  const auto& first = items[0].as_object();
  EXPECT_TRUE(first.contains("commodity"));
  for (const char* k :
       {"storno_commodity", "markup", "storno_markup", "discount", "storno_discount"})
    EXPECT_FALSE(first.contains(k)) << k;
  const auto& second = items[1].as_object();
  EXPECT_TRUE(second.contains("markup"));
  EXPECT_FALSE(second.contains("commodity"));
  EXPECT_FALSE(second.contains("discount"));

  const auto& domain = body.at("domain").as_object();
  // The trading type comes out as 0, and kDomainDetail[0] is empty, so every detail name is erased
  // and none is kept.
  EXPECT_EQ(domain.at("type").as_int64(), 0);
  for (const char* k : {"services", "gasoil", "taxi", "parking"})
    EXPECT_FALSE(domain.contains(k)) << k;

  // A line tax shows its rate, sum and inclusion, not its type or regime.
  const auto& tax = first.at("commodity").at("taxesList").as_array()[0].as_object();
  // The tax keeps its percent as stored, while tax_type and taxation_type are absent from the JSON
  // form of messages.
  EXPECT_EQ(tax.at("percent").as_int64(), 12000);
  EXPECT_EQ(tax.at("sum").at("coins").as_int64(), 71);
  EXPECT_TRUE(tax.at("is_in_total_sum").as_bool());
  EXPECT_FALSE(tax.contains("tax_type"));
  EXPECT_FALSE(tax.contains("taxation_type"));
  EXPECT_EQ(first.at("commodity").at("quantity").as_int64(), 500);

  // Only the domain type changes here, so the items prune as above and just the domain detail
  // differs.
  TTicketRequest taxi = Ticket();
  taxi.mutable_domain()->set_type(proto::common::DOMAIN_TAXI);
  const auto taxi_body = PruneTicketRequestJSON(taxi);
  const auto& kept = taxi_body.at("domain").as_object();
  // IntOf reads the taxi type and selects the "taxi" entry of kDomainDetail, so only that detail
  // name escapes erasure.
  EXPECT_TRUE(kept.contains("taxi"));
  EXPECT_FALSE(kept.contains("gasoil"));
  EXPECT_FALSE(kept.contains("services"));
  EXPECT_FALSE(kept.contains("parking"));
}

TEST(TicketResponse, CarriesTheRegisterAndTheAcceptedTicket) {
  TCashRegister reg;
  reg.ofd_id = 4001;
  reg.ofd_uid = "76a41602f148468ea85fa0ecba8b4bbb";
  reg.local_name = "Till 1";
  reg.is_offline = true;
  reg.shift_state = ssOpened;
  reg.fr_shift_number = 3;
  reg.shift_document_number = 8;  // the next document
  reg.SetLastShiftNumber(3);
  reg.SetLastDocumentNumber(7);
  reg.reg_info.org.inn = "123456789012";
  reg.vat_certificate.series = "A";
  reg.ads_info.push_back({{proto::common::TICKET_AD_INFO, 2}, "Hello"});
  // The first and last entries match the register's uid once letter case is ignored. The loop
  // overwrites on each match, so "Later" wins over "First".
  const TOfdList list = {
      {"76A41602F148468EA85FA0ECBA8B4BBB", "First", "", 0, "", "http://first", {}},
      {"other", "Other", "", 0, "", "http://other", {}},
      {"76A41602F148468EA85FA0ECBA8B4BBB", "Later", "", 0, "", "http://later", {}},
  };
  const auto a = BuildTicketResponse(reg, Ticket(), list);
  EXPECT_EQ(a.command_type, 1);
  EXPECT_TRUE(a.is_offline);
  EXPECT_EQ(a.kkm_local_name, "Till 1");
  EXPECT_EQ(a.operator_name, "Anna");
  EXPECT_EQ(a.fr_shift_number, 3);
  // The answer shows the last document, set to 7, not the register's next one, 8.
  EXPECT_EQ(a.shift_document_number, 7);
  EXPECT_EQ(a.shift_state, ssOpened);
  EXPECT_EQ(a.reg_info.org.inn, "123456789012");
  EXPECT_EQ(a.vat_certificate.series, "A");
  ASSERT_EQ(a.ads_info.size(), 1u);
  EXPECT_EQ(a.ads_info[0].Text, "Hello");
  EXPECT_EQ(a.fiscal_id, "811223344");
  EXPECT_EQ(a.qr_code, "http://check.example/?&i=811223344");
  EXPECT_EQ(a.ofd_name, "Later");
  EXPECT_EQ(a.ofd_url, "http://later");
  ASSERT_TRUE(a.body.is_object());
  EXPECT_EQ(a.body.at("printed_document_number_old").as_string(), "811223344");

  // With no entry matching, the loop assigns nothing, so both OFD fields stay empty and AsJSON
  // still writes both keys.
  const auto none = BuildTicketResponse(reg, Ticket(), {list[1]});
  EXPECT_EQ(none.ofd_name, "");
  EXPECT_EQ(none.ofd_url, "");
  EXPECT_NE(none.AsJSON(false).find(R"("ofd_name":"","ofd_url":"")"), std::string::npos);
}

}  // namespace
}  // namespace korvane
