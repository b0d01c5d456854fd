/*
 * Tests how the request records read from JSON and how the answer records write to it. Keys match
 * in any letter case, unknown keys are ignored and missing ones keep their defaults. Enumeration
 * ordinals outside the lists are kept, and a value of the wrong JSON type fails the whole body
 * with TJsonMapError. Money reads and writes as a decimal held as an integer count of
 * ten-thousandths.
 */
#include "service/models/fiscal_models.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// The body mixes key spellings ("KKM_OFD_ID", "Is_Printable", "TYPE"), fills every nesting level
// and carries one unknown key that must be ignored.
TEST(FiscalModels, TicketRequestReadsEveryLevelWithKeysInAnyCase) {
  // The JSON key "operator" fills the field operator_.
  const auto r = FromJson<TSimpleTicketRequest>(R"({
    "KKM_OFD_ID": 4001, "Is_Printable": true, "image_scale": 1.5, "operation": 2,
    "date_time": "2024-05-01T10:20:30.123",
    "operator": {"id": 9, "name": "Someone", "role": 3},
    "domain": {"type": 4},
    "items": [
      {"type": 1, "commodity": {"name": "Bread", "section_code": "2", "quantity": 0.5,
        "price": 150.25, "sum": 75.13, "measure_unit_code": "796",
        "taxes": [{"taxation_type": 100, "percent": 12.5, "sum": 8.05, "is_in_total_sum": true}],
        "auxiliary": [{"key": "k", "value": "v"}]}},
      {"TYPE": 3, "markup": {"name": "tip", "sum": 5}}
    ],
    "payments": [{"type": 1, "sum": 100}],
    "amounts": {"taken": 200, "discount": {"name": "d", "sum": 1.5}},
    "customer_iin_or_bin": "123456789012",
    "auxiliary": [{"key": "a", "value": ""}],
    "unknown_key": {"ignored": true}
  })");
  EXPECT_EQ(r.kkm_ofd_id, 4001u);
  EXPECT_TRUE(r.is_printable);
  EXPECT_FLOAT_EQ(r.image_scale, 1.5f);
  EXPECT_EQ(r.operation, proto::common::OPERATION_SELL);
  // A date text with milliseconds reads as the same value EncodeDateTime gives for its parts.
  EXPECT_EQ(r.date_time, EncodeDateTime({2024, 5, 1, 10, 20, 30, 123}));
  EXPECT_EQ(r.operator_.id, 9);
  EXPECT_EQ(r.operator_.name, "Someone");
  EXPECT_EQ(r.domain.type, proto::common::DOMAIN_TAXI);
  ASSERT_EQ(r.items.size(), 2u);
  const auto& c = r.items[0].commodity;
  EXPECT_EQ(r.items[0].type, proto::ticket::ITEM_TYPE_COMMODITY);
  EXPECT_EQ(c.name, "Bread");
  EXPECT_DOUBLE_EQ(c.quantity, 0.5);
  // Money is scaled by 10000: 150.25 reads as 1502500, 75.13 as 751300 and 12.5 as 125000.
  EXPECT_EQ(c.price.value, 1502500);
  EXPECT_EQ(c.sum.value, 751300);
  ASSERT_EQ(c.taxes.size(), 1u);
  EXPECT_EQ(c.taxes[0].taxation_type, 100u);
  EXPECT_EQ(c.taxes[0].percent.value, 125000);
  EXPECT_TRUE(c.taxes[0].is_in_total_sum);
  EXPECT_EQ(c.auxiliary[0].value, "v");
  // The second item used the key "TYPE" and still reads its type.
  EXPECT_EQ(r.items[1].type, proto::ticket::ITEM_TYPE_MARKUP);
  EXPECT_EQ(r.items[1].markup.sum.value, 50000);
  EXPECT_EQ(r.payments[0].type, proto::common::PAYMENT_CARD);
  EXPECT_EQ(r.amounts.taken.value, 2000000);
  EXPECT_EQ(r.amounts.discount.sum.value, 15000);
  EXPECT_EQ(r.customer_iin_or_bin, "123456789012");
  EXPECT_EQ(r.auxiliary[0].key, "a");
}

TEST(FiscalModels, EmptyObjectGivesZeroRecordAndUnlistedOrdinalsAreKept) {
  // An empty object gives each field its declared default, including nested records and an
  // all-zero date.
  const auto zero = FromJson<TSimpleTicketRequest>("{}");
  EXPECT_EQ(zero.kkm_ofd_id, 0u);
  EXPECT_EQ(zero.operation, proto::common::OPERATION_BUY);
  EXPECT_TRUE(zero.items.empty());
  EXPECT_TRUE(zero.date_time.IsZero());
  EXPECT_EQ(zero.amounts.markup.sum.value, 0);

  // The endpoint refuses or drops numbers outside the enumerations; the model must carry them
  // there instead of failing the whole body.
  const auto odd = FromJson<TSimpleTicketRequest>(
      R"({"operation": 7, "domain": {"type": 6}, "items": [{"type": 9}],
          "payments": [{"type": 5, "sum": 1}]})");
  // The ordinals 7, 6, 9 and 5 are outside their enumerations yet are held as those numbers rather
  // than failing the body.
  EXPECT_EQ(static_cast<int>(odd.operation), 7);
  EXPECT_EQ(static_cast<int>(odd.domain.type), 6);
  EXPECT_EQ(static_cast<int>(odd.items[0].type), 9);
  EXPECT_EQ(static_cast<int>(odd.payments[0].type), 5);
  // An unlisted ordinal is also written back unchanged.
  EXPECT_EQ(ToJson(odd.payments[0]), R"({"type":5,"sum":1})");
}

// The bodies cover these failures: text that is not JSON, a top-level array, a negative or string
// value for an unsigned field, and an object where an array is expected. They also cover a string
// quantity, a fractional or over-32-bit enumeration, a bool for money, and 256 for an 8-bit field.
TEST(FiscalModels, BodiesThatDoNotFitTheModelFail) {
  const char* bodies[] = {
      "not json",
      "[1, 2]",
      R"({"kkm_ofd_id": -1})",
      R"({"kkm_ofd_id": "4001"})",
      R"({"items": {"type": 1}})",
      R"({"items": [{"commodity": {"quantity": "2"}}]})",
      R"({"operation": 2.5})",
      R"({"operation": 4294967296})",
      R"({"amounts": {"taken": true}})",
      R"({"image_pixel_draw_threshold": 256})",
  };
  for (const char* body : bodies)
    EXPECT_THROW(FromJson<TSimpleTicketRequest>(body), TJsonMapError) << body;
}

TEST(FiscalModels, OtherRequestRecordsRead) {
  const auto mp =
      FromJson<TSimpleMoneyPlacementRequest>(R"({"kkm_ofd_id": 5, "operation": 1, "sum": 250.5})");
  EXPECT_EQ(mp.operation, proto::report::MONEY_PLACEMENT_WITHDRAWAL);
  EXPECT_EQ(mp.sum.value, 2505000);
  EXPECT_EQ(FromJson<TSimpleReportRequest>(R"({"report_type": 3})").report_type,
            proto::report::REPORT_OPERATORS);
  const auto rp = FromJson<TSimpleReprintRequest>(
      R"({"kkm_ofd_id": 5, "fr_shift_number": 2, "shift_document_number": 14,
          "is_original": true, "image_width": 576})");
  EXPECT_EQ(rp.shift_document_number, 14);
  EXPECT_TRUE(rp.is_original);
  EXPECT_EQ(rp.image_width, 576u);
  const auto list = FromJson<TTransactionListRequest>(
      R"({"period_start": "2024-05-01", "command_type_list": [1, 6], "fiscal_id": "F-1"})");
  // A date with no time part reads the same as EncodeDateTime given only the date.
  EXPECT_EQ(list.period_start, EncodeDateTime({2024, 5, 1}));
  EXPECT_EQ(list.command_type_list, (std::vector<std::uint8_t>{1, 6}));
  EXPECT_EQ(FromJson<TTransactionRequest>(R"({"transaction_id": 77})").transaction_id, 77);
}

TEST(FiscalModels, TicketAnswerWritesBaseThenOwnFields) {
  TExtendedTicketResponse a;
  a.command_type = 1;
  a.kkm_local_name = "Till 1";
  a.shift_state = ssOpened;
  a.fr_shift_number = 3;
  a.fiscal_id = "123";
  a.qr_code = "http://c/?&i=123";
  const std::string json = a.AsJSON(false);
  // A find result of 0 shows the text begins with the base fields, in their declared order.
  EXPECT_EQ(json.find(R"({"command_type":1,"is_offline":false,"is_invalid_token":false,)"
                      R"("kkm_local_name":"Till 1","operator_name":"","fr_shift_number":3,)"
                      R"("shift_document_number":0,"shift_state":1,"reg_info":{)"),
            0u)
      << json;
  // The derived fields follow the base's last field, ads_info; an unset body writes null.
  EXPECT_NE(json.find(R"("vat_certificate":{"series":"","number":"","is_printable":false},)"
                      R"("body":null,"ads_info":[],"fiscal_id":"123",)"
                      R"("qr_code":"http://c/?&i=123","ofd_name":"","ofd_url":""})"),
            std::string::npos)
      << json;
  // Indented by default, as the service answers.
  EXPECT_EQ(a.AsJSON().rfind("{\n  \"command_type\": 1,", 0), 0u);

  // Reading the written text and writing it again must give the same text.
  TExtendedTicketResponse back;
  back.AssignFromJSON(json);
  EXPECT_EQ(back.AsJSON(false), json);
  EXPECT_EQ(a.AsJSONObject().at("fiscal_id").as_string(), "123");
  // A string where a number belongs makes AssignFromJSON throw.
  EXPECT_THROW(back.AssignFromJSON(R"({"fr_shift_number": "x"})"), TJsonMapError);
}

// Report totals write as decimals: 15005000 becomes 1500.5 and 1 becomes 0.0001.
TEST(FiscalModels, AnswerBodyAndAdsAndReportSums) {
  TExtendedReportResponse r;
  r.report_type = proto::report::REPORT_X;
  r.total_payments[0].value = 15005000;
  r.total_payments[4].value = 1;
  r.body = boost::json::parse(R"({"shift_number": 2, "sectionsList": []})");
  r.ads_info.push_back({{proto::common::TICKET_AD_POS, 7}, "Welcome"});
  const std::string json = r.AsJSON(false);
  EXPECT_NE(json.find(R"("body":{"shift_number":2,"sectionsList":[]},)"
                      R"("ads_info":[{"info":{"type":2,"version":7},"Text":"Welcome"}],)"
                      R"("report_type":1,"total_payments":[1500.5,0,0,0,0.0001]})"),
            std::string::npos)
      << json;

  // An array shorter than five fills the leading sums, so 2 becomes 20000, and leaves the rest at
  // zero.
  TExtendedReportResponse short_sums;
  short_sums.AssignFromJSON(R"({"total_payments": [1, 2]})");
  EXPECT_EQ(short_sums.total_payments[1].value, 20000);
  EXPECT_EQ(short_sums.total_payments[4].value, 0);
}

// Dates are written with milliseconds and no zone suffix.
TEST(FiscalModels, TransactionAnswersWriteDatesWithoutZone) {
  TTransactionResponse t;
  t.id = 12;
  t.date = EncodeDateTime({2024, 5, 1, 10, 20, 30, 123});
  t.command = 1;
  t.shift_state = ssOpened;
  EXPECT_EQ(ToJson(t), R"({"id":12,"date":"2024-05-01T10:20:30.123","command":1,)"
                       R"("fr_shift_number":0,"shift_document_number":0,"shift_state":1,)"
                       R"("is_offline":false,"is_invalid_token":false,"body":null})");

  TSimpleTicketTransactionResponse ticket;
  ticket.operation = proto::common::OPERATION_SELL_RETURN;
  ticket.payments = {proto::common::PAYMENT_CASH, proto::common::PAYMENT_CASH,
                     proto::common::PAYMENT_MOBILE};
  ticket.sum.value = 10000000;
  ticket.fiscal_id = "F";
  EXPECT_EQ(ToJson(ticket), R"({"operation":3,"payments":[0,0,4],"sum":1000,"fiscal_id":"F"})");

  TSimpleReportTransactionResponse report;
  // A negative money value writes as a negative decimal: −25000 becomes −2.5.
  report.revenue.value = -25000;
  report.non_nullable_sums.push_back({proto::common::OPERATION_SELL, TMoney{10000}});
  EXPECT_EQ(ToJson(report),
            R"({"type":0,"revenue":-2.5,"non_nullable_sums":[{"operation":2,"sum":1}]})");
  EXPECT_EQ(ToJson(TSimpleMoneyPlacementTransactionResponse{
                proto::report::MONEY_PLACEMENT_WITHDRAWAL, TMoney{5000}}),
            R"({"operation":1,"sum":0.5})");
}

}  // namespace
}  // namespace korvane
