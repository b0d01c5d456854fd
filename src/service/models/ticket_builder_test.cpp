/*
 * Tests of BuildTicketRequest built on small helpers: Sale gives a valid one-line cash sale, and
 * each test changes a fresh copy, then checks either the protocol ticket it yields or the result
 * code it raises. Kinds prints the item list in a short form so that merge results compare as one
 * string. The cases cover merging modifier lines into the commodity before them, each refusal and
 * its code, exact conversion of quantities, rates and money, entries dropped without an error, and
 * every part of a filled ticket.
 */
#include "service/models/ticket_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cashregister/proto/proto_codec.h"
#include "cashregister/proto/proto_convert.h"
#include "foundation/core/result_codes.h"
#include "foundation/testing/result_code_of.h"

namespace korvane {
namespace {

using proto::ticket::TTicketRequest;

// Tenge to ten-thousandths, rounded half away from zero: M(12) is 120000, M(0.004) is 40, M(-1) is
// -10000. Rates use the same scale, so BuildTicketTax turns M(12.5) into 12500 thousandths of a
// percent.
TMoney M(double tenge) {
  return TMoney{static_cast<std::int64_t>(tenge * 10000 + (tenge < 0 ? -0.5 : 0.5))};
}

// Price equals sum and quantity is 1, so the line passes every check in BuildTicketItemCommodity;
// the name is what Kinds prints for it.
TSimpleItem Commodity(const std::string& name, double sum) {
  TSimpleItem i;
  i.type = proto::ticket::ITEM_TYPE_COMMODITY;
  i.commodity.name = name;
  i.commodity.section_code = "1";
  i.commodity.measure_unit_code = "796";
  i.commodity.quantity = 1;
  i.commodity.price = M(sum);
  i.commodity.sum = M(sum);
  return i;
}

// Only a discount type fills the discount; every other type, storno and unlisted ones included,
// fills the markup.
TSimpleItem Modifier(proto::ticket::TItemTypeEnum type, double sum) {
  TSimpleItem i;
  i.type = type;
  TSimpleModifier& m = type == proto::ticket::ITEM_TYPE_DISCOUNT ? i.discount : i.markup;
  m.name = "m";
  m.sum = M(sum);
  return i;
}

// is_in_total_sum is always true; the sum defaults to 1 tenge, which is above 0.00.
TSimpleTax Tax(std::uint32_t taxation_type, double percent, double sum = 1) {
  return TSimpleTax{taxation_type, M(percent), M(sum), true};
}

// The baseline every test starts from: one commodity of 100 paid in full in cash, with the domain
// left at its default.
TSimpleTicketRequest Sale() {
  TSimpleTicketRequest r;
  r.operation = proto::common::OPERATION_SELL;
  r.operator_.id = 5;
  r.operator_.name = "Anna";
  r.date_time = EncodeDateTime({2024, 5, 1, 10, 20, 30, 123});
  r.items = {Commodity("A", 100)};
  r.payments = {{proto::common::PAYMENT_CASH, M(100)}};
  return r;
}

// The request is taken by value because BuildTicketRequest rewrites its items when it merges
// modifier lines.
TTicketRequest Build(TSimpleTicketRequest r) {
  TTicketRequest t;
  BuildTicketRequest(t, r);
  return t;
}

// A commodity shows as its name, a markup as "+bills" and a discount as "-bills", space separated;
// for example "A +7 -2 B".
std::string Kinds(const TTicketRequest& t) {
  std::string out;
  for (const auto& item : t.items()) {
    if (!out.empty()) out += " ";
    switch (item.type()) {
      case proto::ticket::ITEM_TYPE_COMMODITY:
        out += item.commodity().name();
        break;
      case proto::ticket::ITEM_TYPE_MARKUP:
        out += "+" + std::to_string(item.markup().sum().bills());
        break;
      case proto::ticket::ITEM_TYPE_DISCOUNT:
        out += "-" + std::to_string(item.discount().sum().bills());
        break;
      default:
        out += "?";
    }
  }
  return out;
}

TEST(TicketBuilder, ModifierLinesMergeIntoTheCommodityBefore) {
  struct Case {
    const char* what;
    std::vector<TSimpleItem> items;
    const char* sent;
  };
  // The commodity's own markup of 3 is replaced by the markup line of 4 that follows it.
  TSimpleItem own = Commodity("A", 100);
  own.markup.sum = M(3);
  const Case cases[] = {
      {"the last markup and the discount stay",
       {Commodity("A", 100), Modifier(proto::ticket::ITEM_TYPE_MARKUP, 5),
        Modifier(proto::ticket::ITEM_TYPE_MARKUP, 7),
        Modifier(proto::ticket::ITEM_TYPE_DISCOUNT, 2), Commodity("B", 50)},
       "A +7 -2 B"},
      {"a line replaces the commodity's own markup",
       {own, Modifier(proto::ticket::ITEM_TYPE_MARKUP, 4)},
       "A +4"},
      {"a markup after a storno line is not sent",
       {Commodity("A", 100), Modifier(proto::ticket::ITEM_TYPE_STORNO_COMMODITY, 1),
        Modifier(proto::ticket::ITEM_TYPE_MARKUP, 4)},
       "A"},
      {"storno and unlisted types add nothing",
       {Commodity("A", 100), Modifier(proto::ticket::ITEM_TYPE_STORNO_DISCOUNT, 1),
        Modifier(static_cast<proto::ticket::TItemTypeEnum>(9), 1), Commodity("B", 50)},
       "A B"},
      {"a modifier of 0 is not sent",
       {Commodity("A", 100), Modifier(proto::ticket::ITEM_TYPE_DISCOUNT, 0)},
       "A"},
  };
  for (const Case& c : cases) {
    TSimpleTicketRequest r = Sale();
    r.items = c.items;
    TTicketRequest t;
    BuildTicketRequest(t, r);
    EXPECT_EQ(Kinds(t), c.sent) << c.what;
  }
  // The merge rewrites the caller's record.
  TSimpleTicketRequest r = Sale();
  // The first case run again to read back the caller's items: the second markup line (7) replaced
  // the first (5), and the discount of 2 was copied in.
  r.items = cases[0].items;
  TTicketRequest t;
  BuildTicketRequest(t, r);
  EXPECT_EQ(r.items[0].markup.sum, M(7));
  EXPECT_EQ(r.items[0].discount.sum, M(2));
}

TEST(TicketBuilder, RefusalsCarryTheirCodes) {
  struct Case {
    const char* what;
    std::function<void(TSimpleTicketRequest&)> change;
    int code;
  };
  // Wraps a change to the first commodity as a change to the whole request.
  const auto commodity = [](auto f) {
    return [f](TSimpleTicketRequest& r) { f(r.items[0].commodity); };
  };
  // TMoney{n} is n ten-thousandths, so TMoney{50} is 0.005 and TMoney{40} is 0.004. A quantity of
  // 0.0005 is 0.5 thousandths, which rounds to the even 0; 4294968 units are 4294968000
  // thousandths, one unit past the uint32 limit.
  const Case cases[] = {
      {"operation 4", [](auto& r) { r.operation = static_cast<TOperationTypeEnum>(4); }, 2},
      {"operation -1", [](auto& r) { r.operation = static_cast<TOperationTypeEnum>(-1); }, 2},
      {"no items", [](auto& r) { r.items.clear(); }, 45},
      {"first line a markup",
       [](auto& r) {
         r.items.insert(r.items.begin(), Modifier(proto::ticket::ITEM_TYPE_MARKUP, 1));
       },
       46},
      {"a later line of type 0",
       [](auto& r) { r.items.push_back(Modifier(proto::ticket::item_type_unset, 1)); }, 50},
      {"domain type 6", [](auto& r) { r.domain.type = static_cast<TDomainTypeEnum>(6); }, 2},
      {"no name", commodity([](auto& c) { c.name.clear(); }), 46},
      {"no unit code", commodity([](auto& c) { c.measure_unit_code.clear(); }), 81},
      {"no section", commodity([](auto& c) { c.section_code.clear(); }), 82},
      {"quantity 0", commodity([](auto& c) { c.quantity = 0; }), 47},
      {"quantity -1", commodity([](auto& c) { c.quantity = -1; }), 47},
      {"quantity rounds to 0", commodity([](auto& c) { c.quantity = 0.0005; }), 47},
      {"quantity beyond 32 bits", commodity([](auto& c) { c.quantity = 4294968; }), 47},
      {"price 0", commodity([](auto& c) { c.price = TMoney{}; }), 94},
      {"price rounds to 0.00", commodity([](auto& c) { c.price = TMoney{50}; }), 94},
      {"sum negative", commodity([](auto& c) { c.sum = M(-1); }), 95},
      {"sum rounds to 0.00", commodity([](auto& c) { c.sum = TMoney{40}; }), 95},
      {"a card payment carried as 0.00",
       [](auto& r) { r.payments.push_back({proto::common::PAYMENT_CARD, TMoney{40}}); }, 2},
      {"a markup line carried as 0.00",
       [](auto& r) { r.items.push_back(Modifier(proto::ticket::ITEM_TYPE_MARKUP, 0.004)); }, 2},
      {"a discount line carried as 0.00 (0.005 is even 0.00)",
       [](auto& r) { r.items.push_back(Modifier(proto::ticket::ITEM_TYPE_DISCOUNT, 0.005)); }, 2},
      {"a ticket markup carried as 0.00",
       [](auto& r) { r.amounts.markup = {"tip", TMoney{40}, {}, {}}; }, 2},
      {"a ticket discount carried as 0.00",
       [](auto& r) { r.amounts.discount = {"loyal", TMoney{1}, {}, {}}; }, 2},
      {"an amount taken carried as 0.00",
       [](auto& r) { r.amounts.taken = M(0.004); }, 2},
      {"a ticket tax sum carried as 0.00", [](auto& r) { r.taxes = {Tax(100, 12, 0.004)}; }, 2},
      {"a line tax sum carried as 0.00",
       commodity([](auto& c) { c.taxes = {Tax(102, 12, 0.005)}; }), 2},
      {"a ticket discount's tax sum carried as 0.00",
       [](auto& r) { r.amounts.discount = {"loyal", M(1), {Tax(101, 8, 0.0001)}, {}}; }, 2},
      {"two ticket taxes of 12 %",
       [](auto& r) {
         // Uniqueness goes by rate only: two regimes at 12 % still clash.
         r.taxes = {Tax(100, 12), Tax(101, 12)};
       },
       89},
      {"12 % and 12.0005 % are one rate",
       [](auto& r) {
         // M(12.0005) is 120005; truncated to thousandths it is 12000, the same as 12 %.
         r.taxes = {Tax(100, 12), Tax(100, 12.0005)};
       },
       89},
      {"a repeated rate on a line", commodity([](auto& c) {
         c.taxes = {Tax(100, 12), Tax(102, 12)};
       }),
       89},
      {"ticket taxes with line taxes",
       [](auto& r) {
         // A ticket tax and a line tax together break the rule that items and ticket carry taxes
         // exclusively.
         r.taxes = {Tax(100, 12)};
         r.items[0].commodity.taxes = {Tax(100, 12)};
       },
       88},
      {"ticket taxes with a markup item's taxes",
       [](auto& r) {
         // Taxes on a merged markup item count as item taxes for that rule too.
         r.taxes = {Tax(100, 12)};
         r.items.push_back(Modifier(proto::ticket::ITEM_TYPE_MARKUP, 1));
         r.items.back().markup.taxes = {Tax(103, 5)};
       },
       88},
      {"a rate above 100 %", [](auto& r) { r.taxes = {Tax(100, 100.001)}; }, 2},
      {"a negative rate", [](auto& r) { r.taxes = {Tax(100, -1)}; }, 2},
      {"a negative tax sum", [](auto& r) { r.taxes = {Tax(100, 12, -1)}; }, 53},
  };
  // Each case gets its own fresh sale; CodeOf gives the result code the build raised.
  for (const Case& c : cases) {
    TSimpleTicketRequest r = Sale();
    c.change(r);
    EXPECT_EQ(CodeOf([&] { Build(r); }), c.code) << c.what;
  }
}

// Quantities go to thousandths with ties to even: 1.5 becomes 2 and 2.5 becomes 2, while
// 4294967.295 lands exactly on the uint32 maximum.
TEST(TicketBuilder, NumbersAreCarriedExactly) {
  struct Case {
    double quantity;
    std::uint32_t thousandths;
  };
  for (const Case c : {Case{0.5, 500}, Case{2.5, 2500}, Case{0.0015, 2}, Case{0.0025, 2},
                       Case{1.0005, 1000}, Case{4294967.295, 4294967295u}}) {
    TSimpleTicketRequest r = Sale();
    r.items[0].commodity.quantity = c.quantity;
    EXPECT_EQ(Build(r).items(0).commodity().quantity(), c.thousandths) << c.quantity;
  }
  TSimpleTicketRequest r = Sale();
  // 51 ten-thousandths is expected to be carried as one coin.
  r.items[0].commodity.price = TMoney{51};  // 0.0051 is 0.01
  // The limits of the rate check, 100 % and 0 %, are both accepted; a tax sum of 0 is still sent.
  r.taxes = {Tax(100, 12.5, 10.7), Tax(100, 100), Tax(101, 0), Tax(103, 5, 0)};
  const TTicketRequest t = Build(r);
  EXPECT_EQ(t.items(0).commodity().price().coins(), 1u);
  ASSERT_EQ(t.taxes_size(), 4);
  EXPECT_EQ(t.taxes(0).tax_type(), proto::common::TAX_TYPE_VAT);
  EXPECT_EQ(t.taxes(0).taxation_type(), 100u);
  EXPECT_EQ(t.taxes(0).percent(), 12500u);
  // 10.7 tenge splits into 10 bills and 70 coins.
  EXPECT_EQ(t.taxes(0).sum().bills(), 10u);
  EXPECT_EQ(t.taxes(0).sum().coins(), 70u);
  EXPECT_TRUE(t.taxes(0).is_in_total_sum());
  EXPECT_EQ(t.taxes(1).percent(), 100000u);
  EXPECT_EQ(t.taxes(2).percent(), 0u);
  EXPECT_TRUE(t.taxes(3).has_sum());  // a tax sum of 0 is sent as 0.00
  EXPECT_EQ(t.taxes(3).sum().bills() + t.taxes(3).sum().coins(), 0u);
}

// Every entry here is dropped, none refused: payment types 5 and -1 are outside the enumeration, a
// cash payment of 0 is not sent, taxation types 99 and 104 are outside 100..103, and a ticket
// markup of 0 is left out along with its tax.
TEST(TicketBuilder, DroppedEntriesRaiseNothing) {
  TSimpleTicketRequest r = Sale();
  r.payments = {{proto::common::PAYMENT_CARD, M(30)},
                {static_cast<TPaymentTypeEnum>(5), M(10)},
                {static_cast<TPaymentTypeEnum>(-1), M(10)},
                {proto::common::PAYMENT_CASH, TMoney{}},
                {proto::common::PAYMENT_MOBILE, M(70)}};
  // The tax of regime 99 on the line is dropped before the exclusivity check, so the ticket tax of
  // 100 raises nothing.
  r.taxes = {Tax(99, 12), Tax(100, 12)};
  r.items[0].commodity.taxes = {Tax(99, 5)};
  r.items.push_back(Modifier(proto::ticket::ITEM_TYPE_DISCOUNT, 2));
  r.items.back().discount.taxes = {Tax(104, 5)};
  r.amounts.markup = {"tip", M(0), {Tax(100, 5)}, {}};
  const TTicketRequest t = Build(r);
  ASSERT_EQ(t.payments_size(), 2);
  EXPECT_EQ(t.payments(0).type(), proto::common::PAYMENT_CARD);
  EXPECT_EQ(t.payments(1).type(), proto::common::PAYMENT_MOBILE);
  EXPECT_EQ(t.payments(1).sum().bills(), 70u);
  // A tax of an unknown regime counts for nothing, not even for the 88 rule.
  ASSERT_EQ(t.taxes_size(), 1);
  EXPECT_EQ(t.taxes(0).taxation_type(), 100u);
  EXPECT_EQ(t.items(0).commodity().taxes_size(), 0);
  EXPECT_EQ(t.items(1).discount().taxes_size(), 0);
  EXPECT_FALSE(t.amounts().has_markup());
}

TEST(TicketBuilder, FillsEveryPartOfTheTicket) {
  TSimpleTicketRequest r = Sale();
  r.domain.type = proto::common::DOMAIN_PARKING;
  r.customer_iin_or_bin = "880101300123";
  // Ticket-level pairs go as given, empty key or value included, so all three are expected.
  r.auxiliary = {{"order", "17"}, {"", "kept"}, {"also", ""}};
  auto& c = r.items[0].commodity;
  c.barcode = "4870001";
  c.excise_stamp = "EX";
  c.quantity = 2;
  c.price = M(50);
  c.taxes = {Tax(102, 12, 10.71)};
  // Line pairs with an empty key or value are dropped, leaving only "lot".
  c.auxiliary = {{"lot", "9"}, {"", "x"}, {"y", ""}};
  // Set on the commodity's own discount rather than as a line, so it is sent as the item after the
  // commodity.
  r.items[0].discount = {"card", M(5), {Tax(102, 12, 0.54)}, {{"why", "card"}, {"", "z"}}};
  r.amounts.taken = M(200);
  // Of the ticket discount's taxes only the known regime 101 survives, and its pairs are not sent
  // at all.
  r.amounts.discount = {"loyal", M(1.5), {Tax(101, 8), Tax(99, 1)}, {{"k", "v"}}};
  r.amounts.total = M(999);  // the register computes the total itself

  TTicketRequest t = Build(r);
  EXPECT_EQ(t.operation(), proto::common::OPERATION_SELL);
  // The expected time has no milliseconds, although the request held 123 of them.
  EXPECT_EQ(ProtoDateTimeToDateTime(t.date_time()), EncodeDateTime({2024, 5, 1, 10, 20, 30}));
  EXPECT_EQ(t.operator_().code(), 5u);
  EXPECT_EQ(t.operator_().name(), "Anna");
  EXPECT_EQ(t.domain().type(), proto::common::DOMAIN_PARKING);
  // Only the domain type is set; no parking data is built.
  EXPECT_FALSE(t.domain().has_parking());
  EXPECT_EQ(t.extension_options().customer_iin_or_bin(), "880101300123");
  ASSERT_EQ(t.extension_options().auxiliary_size(), 3);
  EXPECT_EQ(t.extension_options().auxiliary(1).key(), "");
  EXPECT_TRUE(t.extension_options().auxiliary(2).has_value());

  ASSERT_EQ(t.items_size(), 2);
  const auto& m = t.items(0).commodity();
  // The builder never sets the commodity code.
  EXPECT_FALSE(m.has_code());
  EXPECT_EQ(m.name(), "A");
  EXPECT_EQ(m.section_code(), "1");
  EXPECT_EQ(m.measure_unit_code(), "796");
  EXPECT_EQ(m.barcode(), "4870001");
  EXPECT_EQ(m.excise_stamp(), "EX");
  EXPECT_FALSE(m.has_physical_label());
  EXPECT_FALSE(m.has_product_id());
  EXPECT_EQ(m.quantity(), 2000u);
  EXPECT_EQ(m.price().bills(), 50u);
  EXPECT_EQ(m.sum().bills(), 100u);
  ASSERT_EQ(m.taxes_size(), 1);
  EXPECT_EQ(m.taxes(0).taxation_type(), 102u);
  ASSERT_EQ(m.auxiliary_size(), 1);
  EXPECT_EQ(m.auxiliary(0).key(), "lot");
  const auto& d = t.items(1);
  EXPECT_EQ(d.type(), proto::ticket::ITEM_TYPE_DISCOUNT);
  EXPECT_FALSE(d.has_commodity());
  EXPECT_EQ(d.discount().name(), "card");
  EXPECT_EQ(d.discount().sum().bills(), 5u);
  EXPECT_EQ(d.discount().taxes_size(), 1);
  ASSERT_EQ(d.discount().auxiliary_size(), 1);

  EXPECT_EQ(t.amounts().taken().bills(), 200u);
  // The total from the request is not sent; the register supplies it.
  EXPECT_FALSE(t.amounts().has_total());
  EXPECT_FALSE(t.amounts().has_markup());
  EXPECT_EQ(t.amounts().discount().name(), "loyal");
  EXPECT_EQ(t.amounts().discount().taxes_size(), 1);
  EXPECT_EQ(t.amounts().discount().auxiliary_size(), 0);

  // With the total the register adds, the ticket encodes: every required field is there.
  SetProtoMoney(*t.mutable_amounts()->mutable_total(), M(95));
  EXPECT_NO_THROW(Encode(t));
}

// With no customer, no pairs, no amount taken and no taxes, none of these parts of the message is
// created.
TEST(TicketBuilder, NoCustomerAndNoPairsLeaveNoExtensionOptions) {
  const TTicketRequest t = Build(Sale());
  EXPECT_FALSE(t.has_extension_options());
  EXPECT_FALSE(t.amounts().has_taken());
  EXPECT_EQ(t.taxes_size(), 0);
}

}  // namespace
}  // namespace korvane
