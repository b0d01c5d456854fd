#include "service/models/ticket_builder.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "cashregister/proto/proto_codec.h"
#include "cashregister/proto/proto_convert.h"
#include "foundation/core/result_codes.h"

namespace korvane {
namespace {

using proto::ticket::TItem;
using proto::ticket::TModifier;
using proto::ticket::TTax;
using proto::ticket::TTicketRequest;

constexpr std::int64_t kMaxPercentThousandths = 100'000;  // 100 %

[[noreturn]] void Fail(int code) {
  throw CreateResultError(code);
}

bool IsKnownTaxationType(std::uint32_t t) {
  return t >= 100 && t <= 103;
}

// An amount given (above zero) that the protocol's hundredths would carry as 0.00 is refused
// rather than sent as a zero entry; an amount of 0 or less leaves the entry out, as before.
bool GivenAmountIsSent(TMoney m) {
  if (m.value <= 0) return false;
  if (!AboveZeroAtHundredths(m)) Fail(rc::invalid_fields);
  return true;
}

// The quantity in thousandths of the unit, halves to the even neighbour; 0 when it does not make
// a count the protocol's uint32 can carry.
std::uint32_t QuantityThousandths(double quantity) {
  if (!(quantity > 0)) return 0;
  const double t = std::nearbyint(quantity * 1000.0);  // the default mode rounds ties to even
  if (!(t >= 1) || t > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return 0;
  return static_cast<std::uint32_t>(t);
}

// The taxes of the list with a known regime, in order; the list counts as present when it holds
// one.
void AppendTaxes(const std::vector<TSimpleTax>& source, TTicketTaxes& out) {
  for (const TSimpleTax& tax : source)
    if (IsKnownTaxationType(tax.taxation_type)) *out.Add() = BuildTicketTax(tax);
}

void AppendKeyValue(google::protobuf::RepeatedPtrField<proto::common::TKeyValuePair>& out,
                    const TSimplePair& pair) {
  auto& kv = *out.Add();
  kv.set_key(pair.key);
  kv.set_value(pair.value);
}

// Pairs of a line or a line modifier: those with an empty key or value are dropped.
void AppendFilledPairs(const std::vector<TSimplePair>& source,
                       google::protobuf::RepeatedPtrField<proto::common::TKeyValuePair>& out) {
  for (const TSimplePair& pair : source)
    if (!pair.key.empty() && !pair.value.empty()) AppendKeyValue(out, pair);
}

void FillModifier(TModifier& m, const TSimpleModifier& source) {
  m.set_name(source.name);
  SetProtoMoney(*m.mutable_sum(), source.sum);
  AppendTaxes(source.taxes, *m.mutable_taxes());
  CheckTaxPercentUnique(m.taxes());
  AppendFilledPairs(source.auxiliary, *m.mutable_auxiliary());
}

void AppendModifierItem(const TSimpleModifier& source, proto::ticket::TItemTypeEnum type,
                        TTicketItems& items) {
  TItem item;
  item.set_type(type);
  FillModifier(
      type == proto::ticket::ITEM_TYPE_MARKUP ? *item.mutable_markup() : *item.mutable_discount(),
      source);
  items.Add(std::move(item));
}

// A ticket-level markup or discount: its taxes are not checked for repeated rates, and its
// pairs are not sent.
void FillAmountsModifier(TModifier& m, const TSimpleModifier& source) {
  m.set_name(source.name);
  SetProtoMoney(*m.mutable_sum(), source.sum);
  AppendTaxes(source.taxes, *m.mutable_taxes());
}

bool ItemCarriesTaxes(const TItem& item) {
  switch (item.type()) {
    case proto::ticket::ITEM_TYPE_COMMODITY:
      return item.commodity().taxes_size() > 0;
    case proto::ticket::ITEM_TYPE_MARKUP:
      return item.markup().taxes_size() > 0;
    case proto::ticket::ITEM_TYPE_DISCOUNT:
      return item.discount().taxes_size() > 0;
    default:
      return false;
  }
}

// Every markup or discount line that follows a commodity line is folded into that commodity's
// own markup or discount; a later line of the same kind replaces an earlier one.
void MergeModifierLines(std::vector<TSimpleItem>& items) {
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    if (items[i].type != proto::ticket::ITEM_TYPE_COMMODITY) continue;
    for (std::size_t j = i + 1; j < items.size(); ++j) {
      if (items[j].type == proto::ticket::ITEM_TYPE_MARKUP)
        items[i].markup = items[j].markup;
      else if (items[j].type == proto::ticket::ITEM_TYPE_DISCOUNT)
        items[i].discount = items[j].discount;
      else
        break;
    }
  }
}

}  // namespace

TTax BuildTicketTax(const TSimpleTax& tax) {
  // Ten-thousandths of a percent to thousandths, truncated toward zero: 12.0005 % is 12 %.
  const std::int64_t percent = tax.percent.value / 10;
  if (percent < 0 || percent > kMaxPercentThousandths) Fail(rc::invalid_fields);
  TTax out;
  out.set_tax_type(proto::common::TAX_TYPE_VAT);
  out.set_taxation_type(tax.taxation_type);
  out.set_percent(static_cast<std::uint32_t>(percent));
  // A sum of 0 is sent (a 0 % tax has one); a sum above 0 that hundredths carry as 0.00 is not.
  if (tax.sum.value > 0 && !AboveZeroAtHundredths(tax.sum)) Fail(rc::invalid_fields);
  SetProtoMoney(*out.mutable_sum(), tax.sum);
  out.set_is_in_total_sum(tax.is_in_total_sum);
  return out;
}

void CheckTaxPercentUnique(const TTicketTaxes& taxes) {
  std::set<std::uint32_t> seen;
  for (const TTax& tax : taxes)
    if (!seen.insert(tax.percent()).second) Fail(rc::tax_percentage_is_already_present);
}

void BuildTicketItemCommodity(const TSimpleCommodity& c, TTicketItems& items) {
  if (c.name.empty()) Fail(rc::item_commodity_undefined);
  if (c.measure_unit_code.empty()) Fail(rc::measure_unit_code_is_empty);
  if (c.section_code.empty()) Fail(rc::section_code_is_empty);
  const std::uint32_t quantity = QuantityThousandths(c.quantity);
  if (quantity == 0) Fail(rc::item_quantity_is_incorrect);
  if (!AboveZeroAtHundredths(c.price)) Fail(rc::item_price_is_incorrect);
  if (!AboveZeroAtHundredths(c.sum)) Fail(rc::item_sum_is_incorrect);

  TItem item;
  item.set_type(proto::ticket::ITEM_TYPE_COMMODITY);
  auto& m = *item.mutable_commodity();
  m.set_measure_unit_code(c.measure_unit_code);
  m.set_section_code(c.section_code);
  if (!c.excise_stamp.empty()) m.set_excise_stamp(c.excise_stamp);
  if (!c.physical_label.empty()) m.set_physical_label(c.physical_label);
  if (!c.product_id.empty()) m.set_product_id(c.product_id);
  if (!c.barcode.empty()) m.set_barcode(c.barcode);
  m.set_name(c.name);
  SetProtoMoney(*m.mutable_price(), c.price);
  m.set_quantity(quantity);
  SetProtoMoney(*m.mutable_sum(), c.sum);
  AppendTaxes(c.taxes, *m.mutable_taxes());
  CheckTaxPercentUnique(m.taxes());
  AppendFilledPairs(c.auxiliary, *m.mutable_auxiliary());
  items.Add(std::move(item));
}

void BuildTicketItemMarkup(const TSimpleModifier& modifier, TTicketItems& items) {
  AppendModifierItem(modifier, proto::ticket::ITEM_TYPE_MARKUP, items);
}

void BuildTicketItemDiscount(const TSimpleModifier& modifier, TTicketItems& items) {
  AppendModifierItem(modifier, proto::ticket::ITEM_TYPE_DISCOUNT, items);
}

void BuildTicketRequest(TTicketRequest& t, TSimpleTicketRequest& r) {
  const auto operation = ProtoEnumFromNumber<proto::common::TOperationTypeEnum>(r.operation);
  if (!operation) Fail(rc::invalid_fields);
  if (r.items.empty()) Fail(rc::items_list_is_empty);
  if (r.items.front().type != proto::ticket::ITEM_TYPE_COMMODITY) Fail(rc::item_commodity_undefined);
  t.set_operation(*operation);

  if (!r.customer_iin_or_bin.empty())
    t.mutable_extension_options()->set_customer_iin_or_bin(r.customer_iin_or_bin);
  // The ticket's own pairs go as they are, empty keys and values included.
  for (const TSimplePair& pair : r.auxiliary)
    AppendKeyValue(*t.mutable_extension_options()->mutable_auxiliary(), pair);

  SetProtoDateTime(*t.mutable_date_time(), r.date_time);
  t.mutable_operator_()->set_code(static_cast<std::uint32_t>(r.operator_.id));
  t.mutable_operator_()->set_name(r.operator_.name);

  const auto domain = ProtoEnumFromNumber<proto::common::TDomainTypeEnum>(r.domain.type);
  if (!domain) Fail(rc::invalid_fields);
  t.mutable_domain()->set_type(*domain);

  MergeModifierLines(r.items);
  auto& items = *t.mutable_items();
  for (const TSimpleItem& line : r.items) {
    if (line.type == proto::ticket::item_type_unset) Fail(rc::unknown_item_type);
    if (line.type != proto::ticket::ITEM_TYPE_COMMODITY) continue;
    BuildTicketItemCommodity(line.commodity, items);
    if (GivenAmountIsSent(line.markup.sum)) BuildTicketItemMarkup(line.markup, items);
    if (GivenAmountIsSent(line.discount.sum)) BuildTicketItemDiscount(line.discount, items);
  }
  bool items_taxed = false;
  for (const TItem& item : items) items_taxed = items_taxed || ItemCarriesTaxes(item);

  for (const TSimplePayment& p : r.payments) {
    const auto type = ProtoEnumFromNumber<proto::common::TPaymentTypeEnum>(p.type);
    if (!type || !GivenAmountIsSent(p.sum)) continue;
    auto& payment = *t.add_payments();
    payment.set_type(*type);
    SetProtoMoney(*payment.mutable_sum(), p.sum);
  }

  AppendTaxes(r.taxes, *t.mutable_taxes());
  CheckTaxPercentUnique(t.taxes());
  if (t.taxes_size() > 0 && items_taxed) Fail(rc::items_taxes_and_ticket_taxes_are_mutually_exclusive);

  // The register computes the total and marks the amounts present with it.
  auto& amounts = *t.mutable_amounts();
  if (GivenAmountIsSent(r.amounts.taken)) SetProtoMoney(*amounts.mutable_taken(), r.amounts.taken);
  if (GivenAmountIsSent(r.amounts.markup.sum))
    FillAmountsModifier(*amounts.mutable_markup(), r.amounts.markup);
  if (GivenAmountIsSent(r.amounts.discount.sum))
    FillAmountsModifier(*amounts.mutable_discount(), r.amounts.discount);
}

}  // namespace korvane
