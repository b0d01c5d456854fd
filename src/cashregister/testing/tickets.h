// Tickets and register set-up shared by the receipt, shift and report tests.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cashregister/engine/document_journal.h"
#include "cashregister/journal/lifetime_totals.h"
#include "cashregister/proto/message.pb.h"
#include "cashregister/proto/proto_convert.h"
#include "cashregister/testing/ofd_register.h"

namespace korvane::kkm_test {

// Whole units to ten-thousandths.
constexpr std::int64_t U(double units) {
  // Scales by 10000 and rounds half away from zero before truncating. U(10.71) gives 107099.99...
  // + 0.5, which truncates to 107100; U(-50) gives -500000.
  return static_cast<std::int64_t>(units * 10000 + (units >= 0 ? 0.5 : -0.5));
}

// percent 12000 is 12%. sum is in whole units, and SetTax converts it with U.
struct TTaxSpec {
  std::uint32_t percent;  // thousandths of a percent
  double sum;
};

// type decides which branch of the proto item Ticket fills. section is used only for commodity and
// storno lines; taxes are used for those lines and for discount and markup items.
struct TItemSpec {
  proto::ticket::TItemTypeEnum type;
  double sum;
  std::string section = "1";
  std::vector<TTaxSpec> taxes = {};
};

// The defaults give a sale by operator 5 "Anna" with no items or payments, so a designated
// initializer only needs to name what a test changes.
struct TTicketSpec {
  proto::common::TOperationTypeEnum op = proto::common::OPERATION_SELL;
  std::vector<TItemSpec> items = {};
  std::vector<std::pair<proto::common::TPaymentTypeEnum, double>> payments = {};
  std::optional<double> taken = {};
  std::optional<double> discount = {};  // ticket level
  std::optional<double> markup = {};
  std::vector<TTaxSpec> discount_taxes = {};
  std::string customer = {};
  std::uint32_t operator_code = 5;
  std::string operator_name = "Anna";
};

// Every tax gets the same fixed tax type and is flagged as included in the total. Only the percent
// and the sum come from the spec.
inline void SetTax(proto::ticket::TTax& t, const TTaxSpec& spec) {
  t.set_tax_type(100);
  t.set_percent(spec.percent);
  SetProtoMoney(*t.mutable_sum(), TMoney{U(spec.sum)});
  t.set_is_in_total_sum(true);
}

inline proto::message::TRequest Ticket(const TTicketSpec& spec) {
  proto::message::TRequest r;
  r.set_command(proto::message::COMMAND_TICKET);
  auto& t = *r.mutable_ticket();
  t.set_operation(spec.op);
  t.mutable_operator_()->set_code(spec.operator_code);
  t.mutable_operator_()->set_name(spec.operator_name);
  // Calling mutable_domain creates an empty domain message, so the request carries one even though
  // no field is set.
  t.mutable_domain();
  for (const auto& item : spec.items) {
    auto& i = *t.add_items();
    i.set_type(item.type);
    const TMoney sum{U(item.sum)};
    proto::ticket::TModifier* modifier = nullptr;
    switch (item.type) {
      case proto::ticket::ITEM_TYPE_COMMODITY:
      case proto::ticket::ITEM_TYPE_STORNO_COMMODITY: {
        // One generic lambda fills either the commodity or the storno_commodity message, since
        // both take the same fields.
        auto fill = [&](auto& c) {
          c.set_section_code(item.section);
          // Price and sum are both set to the line's sum at a fixed quantity, so the line's sum is
          // exactly what the test gave.
          c.set_quantity(1000);
          SetProtoMoney(*c.mutable_price(), sum);
          SetProtoMoney(*c.mutable_sum(), sum);
          for (const auto& tax : item.taxes) SetTax(*c.add_taxes(), tax);
        };
        if (item.type == proto::ticket::ITEM_TYPE_COMMODITY)
          fill(*i.mutable_commodity());
        else
          fill(*i.mutable_storno_commodity());
        break;
      }
      case proto::ticket::ITEM_TYPE_MARKUP:
        modifier = i.mutable_markup();
        break;
      case proto::ticket::ITEM_TYPE_DISCOUNT:
        modifier = i.mutable_discount();
        break;
      // Any other item type gets only its type set.
      default:
        break;
    }
    // Discount and markup items carry a sum and taxes but never a section.
    if (modifier) {
      SetProtoMoney(*modifier->mutable_sum(), sum);
      for (const auto& tax : item.taxes) SetTax(*modifier->add_taxes(), tax);
    }
  }
  for (const auto& [type, sum] : spec.payments) {
    auto& p = *t.add_payments();
    p.set_type(type);
    SetProtoMoney(*p.mutable_sum(), TMoney{U(sum)});
  }
  auto& a = *t.mutable_amounts();
  // The total is always sent as zero. Taken, discount and markup are set only when the spec gives
  // them.
  SetProtoMoney(*a.mutable_total(), TMoney{});
  if (spec.taken) SetProtoMoney(*a.mutable_taken(), TMoney{U(*spec.taken)});
  if (spec.discount) {
    SetProtoMoney(*a.mutable_discount()->mutable_sum(), TMoney{U(*spec.discount)});
    for (const auto& tax : spec.discount_taxes) SetTax(*a.mutable_discount()->add_taxes(), tax);
  }
  if (spec.markup) SetProtoMoney(*a.mutable_markup()->mutable_sum(), TMoney{U(*spec.markup)});
  // The customer field is written only for a non-empty string, so the extension options stay
  // absent by default.
  if (!spec.customer.empty()) t.mutable_extension_options()->set_customer_iin_or_bin(spec.customer);
  return r;
}

// A sale of one commodity paid in cash.
inline proto::message::TRequest Sale(double sum, std::string section = "1") {
  // One commodity line with no taxes, paid in cash for exactly its sum.
  return Ticket({.items = {{proto::ticket::ITEM_TYPE_COMMODITY, sum, std::move(section)}},
                 .payments = {{proto::common::PAYMENT_CASH, sum}}});
}

// The raw ten-thousandths value, so a test can compare it directly with U().
inline std::int64_t Units(const proto::common::TMoney& m) {
  return ProtoMoneyToCurrency(m).value;
}

class FiscalTest : public OfdRegisterTest {
 protected:
  void SetUp() override {
    OfdRegisterTest::SetUp();
    reg_.ID = 0;  // stored first, so every journalled document can store it again
    reg_.reg_info.kkm.fns_kkm_id = "FNS-77";
    TOfdRecord ofd = reg_.GetOFD();
    ofd.consumerAddress = "http://check.example";
    reg_.SetOFD(ofd);
    // Copies the OFD record after the consumer address is set, so Reload later puts back this
    // version.
    KeepContext();
    ASSERT_TRUE(StoreRegister(reg_));
    ASSERT_GT(reg_.ID, 0);
  }

  // The register as the next request would load it.
  TCashRegister Stored() {
    auto connection = NewFDConnection(def_);  // the load gives its connection back
    const auto rows = DBObjectListLoad(connection, CashRegisterTableName.Get(), true);
    TCashRegister r;
    // Every row is parsed just to read its ID. If several rows match, the last one wins; if none
    // match, a default TCashRegister is returned.
    for (const auto& row : rows) {
      TCashRegister candidate;
      candidate.FromJSON(row);
      if (candidate.ID == reg_.ID) r.FromJSON(row);
    }
    return r;
  }

  // Puts the stored state back into reg_, as a new request would see it.
  void Reload() {
    TCashRegister stored = Stored();
    // A JSON round trip leaves reg_ holding only the stored state. The logger, OFD record and
    // connection are not part of the row and are attached again afterwards, along with a fixed
    // event timestamp.
    reg_.FromJSON(boost::json::value(stored.AsJSONObject()));
    reg_.SetLogger(logger_copy_);
    reg_.SetEventTimestamp(99);
    reg_.SetOFD(ofd_copy_);
    reg_.SetDBConnectionName(def_);
  }
  // The totals the register keeps, in memory and in its row, against a fresh count of its
  // journal rows.
  void ExpectKeptTotalsMatchTheJournal() {
    // The journal is counted afresh through conn_. Comparing JSON text makes any differing field
    // fail, and each message says which copy differs.
    const std::string journal = ToJson(CountLifetimeTotals(*conn_, reg_.ID));
    EXPECT_EQ(ToJson(reg_.lifetime_totals), journal) << "in memory";
    EXPECT_EQ(ToJson(Stored().lifetime_totals), journal) << "in the register's row";
  }
  // Saves what Reload must restore: the OFD record, and a logger that writes everything under
  // dir_/logs.
  void KeepContext() {
    ofd_copy_ = reg_.GetOFD();
    logger_copy_.LogDirectory = (dir_ / "logs").string();
    logger_copy_.log_level_to_file = llAll;
  }

  TOfdRecord ofd_copy_;
  TLogger logger_copy_;
};

// (command, shift, number in the shift) of a document as the request carries it; X reports carry
// no document number.
inline std::optional<std::tuple<int, std::uint32_t, std::uint32_t>> NumberOf(
    const proto::message::TRequest& r) {
  // Each journalled command gets its own numeric tag. Tickets carry their number in
  // shift_document_number, the other two commands in printed_document_number.
  switch (r.command()) {
    case proto::message::COMMAND_TICKET:
      return std::tuple{1, r.ticket().fr_shift_number(), r.ticket().shift_document_number()};
    case proto::message::COMMAND_MONEY_PLACEMENT:
      return std::tuple{6, r.money_placement().fr_shift_number(),
                        r.money_placement().printed_document_number()};
    case proto::message::COMMAND_CLOSE_SHIFT:
      return std::tuple{2, r.close_shift().fr_shift_number(),
                        r.close_shift().printed_document_number()};
    default:
      return std::nullopt;
  }
}

}  // namespace korvane::kkm_test
