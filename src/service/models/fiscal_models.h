// The JSON shapes of the fiscal and document endpoints: what callers send (tickets, money
// placements, reports, reprints, transaction queries) and what they get back. Every record maps
// to JSON by its field names (foundation/core/json_mapper.h): the field lists below are the interface.
//
// Enumerations are the protocol's own, held as their ordinals. A request field keeps whatever
// number the caller sent, listed or not: the endpoint that reads it decides (refuses, drops or
// ignores) before any of it reaches a protocol message.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cashregister/journal/cash_register.h"
#include "cashregister/journal/cash_register_operator.h"
#include "cashregister/proto/common.pb.h"
#include "cashregister/proto/report.pb.h"
#include "cashregister/proto/ticket.pb.h"
#include "foundation/core/datetime.h"
#include "foundation/core/json_mapper.h"

namespace korvane {

using TOperationTypeEnum = proto::common::TOperationTypeEnum;
using TPaymentTypeEnum = proto::common::TPaymentTypeEnum;
using TDomainTypeEnum = proto::common::TDomainTypeEnum;
using TTicketAdTypeEnum = proto::common::TTicketAdTypeEnum;
using TItemTypeEnum = proto::ticket::TItemTypeEnum;
using TMoneyPlacementEnum = proto::report::TMoneyPlacementEnum;
using TReportTypeEnum = proto::report::TReportTypeEnum;

// ---- request records ----

struct TSimplePair {
  std::string key;
  std::string value;
};
BOOST_DESCRIBE_STRUCT(TSimplePair, (), (key, value))

struct TSimpleTax {
  std::uint32_t taxation_type = 0;  // 100..103; other values are dropped
  TMoney percent;                   // the rate in percent, e.g. 12
  TMoney sum;
  bool is_in_total_sum = false;
};
BOOST_DESCRIBE_STRUCT(TSimpleTax, (), (taxation_type, percent, sum, is_in_total_sum))

// A markup or a discount, of a line or of the whole ticket; used only when its sum is above 0.
struct TSimpleModifier {
  std::string name;
  TMoney sum;
  std::vector<TSimpleTax> taxes;
  std::vector<TSimplePair> auxiliary;
};
BOOST_DESCRIBE_STRUCT(TSimpleModifier, (), (name, sum, taxes, auxiliary))

struct TSimpleCommodity {
  std::string name;
  std::string section_code;
  double quantity = 0;  // in the unit of measure
  TMoney price;
  TMoney sum;
  std::vector<TSimpleTax> taxes;
  std::string excise_stamp;
  std::string physical_label;
  std::string product_id;
  std::string barcode;
  std::string measure_unit_code;
  std::vector<TSimplePair> auxiliary;
};
BOOST_DESCRIBE_STRUCT(TSimpleCommodity, (),
                      (name, section_code, quantity, price, sum, taxes, excise_stamp,
                       physical_label, product_id, barcode, measure_unit_code, auxiliary))

// One ticket line: a commodity (with its own markup and discount), or a markup or discount line
// that applies to the commodity before it.
struct TSimpleItem {
  TItemTypeEnum type = proto::ticket::item_type_unset;
  TSimpleCommodity commodity;
  TSimpleModifier markup;
  TSimpleModifier discount;
};
BOOST_DESCRIBE_STRUCT(TSimpleItem, (), (type, commodity, markup, discount))

struct TSimplePayment {
  TPaymentTypeEnum type = proto::common::PAYMENT_CASH;
  TMoney sum;
};
BOOST_DESCRIBE_STRUCT(TSimplePayment, (), (type, sum))

struct TSimpleAmounts {
  TMoney total;  // not used: the register computes it
  TMoney taken;
  TMoney change;  // not used
  TSimpleModifier markup;
  TSimpleModifier discount;
};
BOOST_DESCRIBE_STRUCT(TSimpleAmounts, (), (total, taken, change, markup, discount))

// Only the type is taken; the domain details of the protocol are never filled from a request.
struct TSimpleDomain {
  TDomainTypeEnum type = proto::common::DOMAIN_TRADING;
};
BOOST_DESCRIBE_STRUCT(TSimpleDomain, (), (type))

// The body of TradeOperation. The four image fields are accepted and not used; date_time and
// operator are replaced by the service's time and the authenticated operator.
struct TSimpleTicketRequest {
  std::uint32_t kkm_ofd_id = 0;
  bool is_printable = false;
  std::uint32_t image_width = 0;
  float image_scale = 0;
  std::uint8_t image_pixel_draw_threshold = 0;
  TOperationTypeEnum operation = proto::common::OPERATION_BUY;
  TDateTime date_time;
  TCashRegisterOperator operator_;
  TSimpleDomain domain;
  std::vector<TSimpleItem> items;
  std::vector<TSimplePayment> payments;
  std::vector<TSimpleTax> taxes;
  TSimpleAmounts amounts;
  std::string customer_iin_or_bin;
  std::vector<TSimplePair> auxiliary;
};
BOOST_DESCRIBE_STRUCT(TSimpleTicketRequest, (),
                      (kkm_ofd_id, is_printable, image_width, image_scale,
                       image_pixel_draw_threshold, operation, date_time, operator_, domain, items,
                       payments, taxes, amounts, customer_iin_or_bin, auxiliary))

// The body of MoneyPlacement.
struct TSimpleMoneyPlacementRequest {
  std::uint32_t kkm_ofd_id = 0;
  TMoneyPlacementEnum operation = proto::report::MONEY_PLACEMENT_DEPOSIT;
  TMoney sum;
};
BOOST_DESCRIBE_STRUCT(TSimpleMoneyPlacementRequest, (), (kkm_ofd_id, operation, sum))

// The body of ZXReport; the four image fields are accepted and not used.
struct TSimpleReportRequest {
  std::uint32_t kkm_ofd_id = 0;
  bool is_printable = false;
  std::uint32_t image_width = 0;
  float image_scale = 0;
  std::uint8_t image_pixel_draw_threshold = 0;
  TReportTypeEnum report_type = proto::report::REPORT_Z;
};
BOOST_DESCRIBE_STRUCT(TSimpleReportRequest, (),
                      (kkm_ofd_id, is_printable, image_width, image_scale,
                       image_pixel_draw_threshold, report_type))

// The body of GetDocument and GetDocumentImage.
struct TSimpleReprintRequest {
  std::uint32_t kkm_ofd_id = 0;
  bool is_printable = false;
  std::uint32_t image_width = 0;  // 0: the renderer chooses
  float image_scale = 0;
  std::uint8_t image_pixel_draw_threshold = 0;
  std::int32_t fr_shift_number = 0;
  std::int32_t shift_document_number = 0;
  bool is_original = false;  // false draws the image as a copy
};
BOOST_DESCRIBE_STRUCT(TSimpleReprintRequest, (),
                      (kkm_ofd_id, is_printable, image_width, image_scale,
                       image_pixel_draw_threshold, fr_shift_number, shift_document_number,
                       is_original))

// The body of GetTransactionList.
struct TTransactionListRequest {
  std::uint32_t kkm_ofd_id = 0;
  TDateTime period_start;
  TDateTime period_end;                         // zero or less: now
  std::vector<std::uint8_t> command_type_list;  // 1, 2, 3, 6; empty: all four
  std::int32_t transaction_id = 0;              // 1 or more selects that row
  std::int32_t shift_number = 0;                // above 0 selects that shift
  std::int32_t shift_document_number = 0;       // not used
  std::string fiscal_id;                        // non-empty: tickets with this number only
};
BOOST_DESCRIBE_STRUCT(TTransactionListRequest, (),
                      (kkm_ofd_id, period_start, period_end, command_type_list, transaction_id,
                       shift_number, shift_document_number, fiscal_id))

// The body of GetTransaction.
struct TTransactionRequest {
  std::uint32_t kkm_ofd_id = 0;
  std::int32_t transaction_id = 0;
};
BOOST_DESCRIBE_STRUCT(TTransactionRequest, (), (kkm_ofd_id, transaction_id))

// ---- answer records of the transaction endpoints ----

// One journal row. shift_state and is_invalid_token are the register's current ones.
struct TTransactionResponse {
  std::int32_t id = 0;
  TDateTime date;
  std::int32_t command = 0;
  std::int32_t fr_shift_number = 0;
  std::int32_t shift_document_number = 0;
  TShiftState shift_state = ssClosed;
  bool is_offline = false;
  bool is_invalid_token = false;
  boost::json::value body;  // null when none is built
};
BOOST_DESCRIBE_STRUCT(TTransactionResponse, (),
                      (id, date, command, fr_shift_number, shift_document_number, shift_state,
                       is_offline, is_invalid_token, body))

struct TSimpleTicketTransactionResponse {
  TOperationTypeEnum operation = proto::common::OPERATION_BUY;
  std::vector<TPaymentTypeEnum> payments;  // the type of each payment, in order
  TMoney sum;
  std::string fiscal_id;
};
BOOST_DESCRIBE_STRUCT(TSimpleTicketTransactionResponse, (), (operation, payments, sum, fiscal_id))

struct TSimpleMoneyPlacementTransactionResponse {
  TMoneyPlacementEnum operation = proto::report::MONEY_PLACEMENT_DEPOSIT;
  TMoney sum;
};
BOOST_DESCRIBE_STRUCT(TSimpleMoneyPlacementTransactionResponse, (), (operation, sum))

struct TSimpleReportNonNullableSum {
  TOperationTypeEnum operation = proto::common::OPERATION_BUY;
  TMoney sum;
};
BOOST_DESCRIBE_STRUCT(TSimpleReportNonNullableSum, (), (operation, sum))

struct TSimpleReportTransactionResponse {
  TReportTypeEnum type = proto::report::REPORT_Z;
  TMoney revenue;  // negative when the report marks its revenue negative
  std::vector<TSimpleReportNonNullableSum> non_nullable_sums;
};
BOOST_DESCRIBE_STRUCT(TSimpleReportTransactionResponse, (), (type, revenue, non_nullable_sums))

// ---- answer classes ----

// The answer of every fiscal operation and document. The answers are written indented.
struct TExtendedResponse {
  std::uint8_t command_type = 0;  // 1 ticket, 2 close shift, 3 report, 6 money placement
  bool is_offline = false;
  bool is_invalid_token = false;
  std::string kkm_local_name;
  std::string operator_name;
  std::int32_t fr_shift_number = 0;        // shift of the register's last document
  std::int32_t shift_document_number = 0;  // the register's last document in its shift
  TShiftState shift_state = ssClosed;
  TRegInfoRecord reg_info;
  TVATCertificate vat_certificate;
  boost::json::value body;  // the document as JSON; null when absent
  std::vector<TSimpleTicketAD> ads_info;

  std::string AsJSON(bool indent = true) const;
  boost::json::object AsJSONObject() const;
  // Fills the object from JSON text or a JSON object; fails (TJsonMapError) when it does not fit.
  void AssignFromJSON(std::string_view text);
  void AssignFromJSON(const boost::json::object& object);
};
BOOST_DESCRIBE_STRUCT(TExtendedResponse, (),
                      (command_type, is_offline, is_invalid_token, kkm_local_name, operator_name,
                       fr_shift_number, shift_document_number, shift_state, reg_info,
                       vat_certificate, body, ads_info))

struct TExtendedTicketResponse : TExtendedResponse {
  std::string fiscal_id;  // the ticket's fiscal number
  std::string qr_code;    // the receipt-check text of the receipt's QR code
  std::string ofd_name;
  std::string ofd_url;  // the OFD's consumer site

  std::string AsJSON(bool indent = true) const;
  boost::json::object AsJSONObject() const;
  void AssignFromJSON(std::string_view text);
  void AssignFromJSON(const boost::json::object& object);
};
BOOST_DESCRIBE_STRUCT(TExtendedTicketResponse, (TExtendedResponse),
                      (fiscal_id, qr_code, ofd_name, ofd_url))

// Sums per payment type, indexed by TPaymentTypeEnum: cash, card, credit, tare, mobile.
using TPaymentSums = std::array<TMoney, 5>;

struct TExtendedReportResponse : TExtendedResponse {
  std::uint8_t report_type = 0;  // a TReportTypeEnum value
  TPaymentSums total_payments{};

  std::string AsJSON(bool indent = true) const;
  boost::json::object AsJSONObject() const;
  void AssignFromJSON(std::string_view text);
  void AssignFromJSON(const boost::json::object& object);
};
BOOST_DESCRIBE_STRUCT(TExtendedReportResponse, (TExtendedResponse), (report_type, total_payments))

}  // namespace korvane
