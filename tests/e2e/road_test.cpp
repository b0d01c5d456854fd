// The road a shop takes, over the built binary and real HTTP, once per database driver: the
// default administrator sets up a register and a cashier, the shift sees cash moved, sales, a
// refund and reports, the OFD goes away and comes back while the background upload empties the
// queue, the shift is closed and every document is read back, and the register is deleted. After
// each step the figures are checked against values computed here and against what the fake OFD
// received: request numbers in sequence, offline documents uploaded in order, each request
// carrying the token the previous answer handed out.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "rendering/testing/png_reading.h"
#include "tests/e2e/e2e_service.h"

namespace korvane::e2e {
namespace {

namespace json = boost::json;
using fakes::TReceivedFrame;
using proto::message::TOfdCommand;

constexpr std::uint32_t kOfdId = 700123;
constexpr std::uint32_t kFirstToken = 777;  // given with SaveKKM
constexpr std::string_view kCashierPin = "4321";
// The consumer site of the test OFD entry, where buyers check receipts; offline QR codes name it.
constexpr std::string_view kConsumerSite = "http://check.road.test";

std::int64_t Int(const json::value& v) {
  return v.is_null() ? 0 : v.to_number<std::int64_t>();
}
std::string Str(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : std::string();
}
bool Bool(const json::value& v) {
  return v.is_bool() && v.get_bool();
}
// A key of an object; null when the value is no object or lacks the key.
const json::value& At(const json::value& v, std::string_view key) {
  static const json::value null;
  if (!v.is_object()) return null;
  const auto* found = v.as_object().if_contains(key);
  return found ? *found : null;
}
// Protocol money as the OFD received it, in hundredths.
std::int64_t Hundredths(const proto::common::TMoney& m) {
  return static_cast<std::int64_t>(m.bills()) * 100 + m.coins();
}

// Money of an answer: a JSON number, or a message's {"bills", "coins"}; in hundredths.
std::int64_t Cents(const json::value& v) {
  if (v.is_number()) return std::llround(v.to_number<double>() * 100);
  return Int(At(v, "bills")) * 100 + Int(At(v, "coins"));
}
// The elements of a list of a message written as JSON ("sections" is "sectionsList").
const json::array& List(const json::value& message, const std::string& name) {
  static const json::array none;
  const json::value& v = At(message, name + "List");
  return v.is_array() ? v.as_array() : none;
}

// What the test expects of one journalled document, in the order of the shift.
struct TExpectedDocument {
  int command;  // 1, 2, 3, 6
  int shift;
  int number;  // shift_document_number
  bool offline;
};

// One receipt line and one receipt as the test makes them; money in hundredths.
struct TLine {
  std::string name, section;
  std::int64_t sum;
};
struct TReceipt {
  int operation;  // 2 sale, 3 refund of a sale
  std::vector<TLine> lines;
  std::int64_t cash = 0, card = 0;
  std::int64_t Total() const {
    std::int64_t t = 0;
    for (const auto& l : lines) t += l.sum;
    return t;
  }
  std::int64_t Change() const { return std::max<std::int64_t>(0, cash + card - Total()); }
  std::int64_t NetCash() const { return cash - Change(); }
  json::object Body() const {
    json::array items, payments;
    for (const auto& l : lines)
      items.push_back({{"type", 1},
                       {"commodity",
                        {{"name", l.name},
                         {"section_code", l.section},
                         {"measure_unit_code", "796"},
                         {"quantity", 1},
                         {"price", l.sum / 100.0},
                         {"sum", l.sum / 100.0}}}});
    if (card) payments.push_back({{"type", 1}, {"sum", card / 100.0}});
    if (cash) payments.push_back({{"type", 0}, {"sum", cash / 100.0}});
    return {{"kkm_ofd_id", kOfdId},
            {"operation", operation},
            {"items", std::move(items)},
            {"payments", std::move(payments)}};
  }
};

// The shift as the test computes it from what it did, for the reports to be checked against.
struct TShiftModel {
  struct TPay {
    std::int64_t count = 0, sum = 0;
  };
  struct TTickets {
    std::int64_t count = 0, sum = 0, change = 0, offline = 0;
    std::map<int, TPay> payments;  // by payment type: 0 cash, 1 card
  };
  struct TGroup {
    std::string key;
    int operation;
    std::int64_t count = 0, sum = 0;
  };
  std::int64_t cash = 0;
  std::map<int, TTickets> tickets;  // by operation
  std::map<int, TPay> placements;   // by operation: count, sum
  std::map<int, std::int64_t> offline_placements;
  std::vector<TGroup> sections, cashiers;  // in the order of first occurrence

  static void Add(std::vector<TGroup>& groups, const std::string& key, int op, std::int64_t sum) {
    for (auto& g : groups)
      if (g.key == key && g.operation == op) {
        ++g.count;
        g.sum += sum;
        return;
      }
    groups.push_back({key, op, 1, sum});
  }
  void Receipt(const TReceipt& r, const std::string& cashier, bool offline) {
    TTickets& t = tickets[r.operation];
    ++t.count;
    t.sum += r.Total();
    t.change += r.Change();
    t.offline += offline;
    if (r.card) t.payments[1].count++, t.payments[1].sum += r.card;
    if (r.cash) t.payments[0].count++, t.payments[0].sum += r.NetCash();
    cash += r.operation == 2 ? r.NetCash() : -r.NetCash();
    for (const auto& l : r.lines) {
      Add(sections, l.section, r.operation, l.sum);
      Add(cashiers, cashier, r.operation, l.sum);
    }
  }
  void Placement(int op, std::int64_t sum, bool offline) {
    placements[op].count++;
    placements[op].sum += sum;
    offline_placements[op] += offline;
    cash += op == 0 ? sum : -sum;
  }
  // The payment totals of a report answer: sales add, refunds of sales take away.
  std::vector<std::int64_t> TotalPayments() const {
    std::vector<std::int64_t> totals(5, 0);
    for (const auto& [op, t] : tickets)
      for (const auto& [type, p] : t.payments) totals[type] += op == 2 ? p.sum : -p.sum;
    return totals;
  }
};

class Road : public ::testing::TestWithParam<TDbKind> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TE2eDatabase>(GetParam(), "road");
    ASSERT_TRUE(db_->Ready()) << db_->Error();
    svc_ = std::make_unique<TE2eService>(std::string("road_") + DbKindName(GetParam()), *db_,
                                         ofd_.Port());
    // Upload cycles one second apart, so the background upload comes soon after the OFD does.
    svc_->Process().SetEnv("KORVANE_UPLOAD_PERIOD_S", "1");
    svc_->Process().SetEnv("KORVANE_OFD2_CONSUMER_ADDRESS", std::string(kConsumerSite));
    ASSERT_TRUE(svc_->Start()) << svc_->Process().Stdout();
  }
  void TearDown() override {
    if (svc_ && HasFailure()) std::cerr << svc_->Process().Stdout().substr(0, 20000);
  }

  TAnswer Call(std::string_view name, const json::object& body, std::string_view pin = kAdminPin) {
    return svc_->Call(name, Body(body), pin);
  }
  // The register as GetKKMList shows it to the administrator.
  json::value Kkm() {
    const TAnswer a = Call("GetKKMList", {{"ofd_id", kOfdId}});
    EXPECT_EQ(a.code, 0) << a;
    if (!a.data.is_array() || a.data.as_array().size() != 1) return {};
    return a.data.as_array()[0];
  }

  // The frames of the register that arrived since the last call, checked as a chain: a new
  // request takes the number after the last one taken, an upload carries the number its
  // document took offline, uploads come in the order the documents were made, and each request
  // carries the token the OFD's previous answer handed out.
  std::vector<TReceivedFrame> NewFrames(std::size_t expected_count) {
    std::vector<TReceivedFrame> all = ofd_.FramesOf(kOfdId);
    std::vector<TReceivedFrame> fresh(all.begin() + std::min(seen_, all.size()), all.end());
    EXPECT_EQ(fresh.size(), expected_count) << "frames since the last step";
    for (const auto& f : fresh) {
      EXPECT_TRUE(f.decoded);
      if (IsUpload(f.request)) {
        EXPECT_FALSE(offline_numbers_.empty()) << "an upload nobody made offline";
        if (!offline_numbers_.empty()) {
          EXPECT_EQ(f.header.ReqNum, offline_numbers_.front()) << "uploaded out of order";
          offline_numbers_.erase(offline_numbers_.begin());
        }
      } else {
        EXPECT_EQ(f.header.ReqNum, ++req_num_) << "command " << f.request.command();
      }
      EXPECT_EQ(f.header.token, token_) << "command " << f.request.command();
      EXPECT_TRUE(f.answered);
      token_ = f.answer_token;
    }
    seen_ = all.size();
    return fresh;
  }
  // A document completed offline takes the next request number; the OFD sees it at the upload.
  void MadeOffline() { offline_numbers_.push_back(++req_num_); }
  static bool IsUpload(const proto::message::TRequest& r) {
    switch (r.command()) {
      case proto::message::COMMAND_TICKET:
        return r.ticket().has_offline_ticket_number();
      case proto::message::COMMAND_CLOSE_SHIFT:
        return r.close_shift().is_offline();
      case proto::message::COMMAND_REPORT:
        return r.report().is_offline();
      case proto::message::COMMAND_MONEY_PLACEMENT:
        return r.money_placement().is_offline();
      default:
        return false;
    }
  }

  void ExpectRegister(int shift_state, bool offline) {
    const json::value k = Kkm();
    ASSERT_TRUE(k.is_object());
    EXPECT_EQ(Cents(At(k, "cash_sum")), model_.cash);
    EXPECT_EQ(Int(At(k, "fr_shift_number")), shift_);
    EXPECT_EQ(Int(At(k, "shift_document_number")), next_document_);
    EXPECT_EQ(Bool(At(k, "is_offline")), offline);
    EXPECT_EQ(Int(At(k, "shift_state")), shift_state);
  }

  // A money placement by the cashier, checked in its answer and, online, in the frame sent.
  void Placement(int op, std::int64_t sum, bool offline) {
    SCOPED_TRACE("money placement " + std::to_string(op) + " of " + std::to_string(sum));
    const TAnswer a =
        Call("MoneyPlacement", {{"kkm_ofd_id", kOfdId}, {"operation", op}, {"sum", sum / 100.0}},
             kCashierPin);
    ASSERT_EQ(a.code, 0) << a;
    EXPECT_EQ(Int(At(a.data, "command_type")), 6);
    EXPECT_EQ(At(a.data, "operator_name"), "Anna");
    EXPECT_EQ(Int(At(a.data, "fr_shift_number")), shift_);
    EXPECT_EQ(Int(At(a.data, "shift_document_number")), next_document_);
    EXPECT_EQ(Bool(At(a.data, "is_offline")), offline);
    EXPECT_EQ(Bool(At(At(a.data, "body"), "is_offline")), offline);
    EXPECT_EQ(Cents(At(At(a.data, "body"), "sum")), sum);
    model_.Placement(op, sum, offline);
    journal_.push_back({6, shift_, next_document_++, offline});
    if (offline) {
      MadeOffline();
      EXPECT_EQ(NewFrames(0).size(), 0u);
      return;
    }
    const auto frames = NewFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    ExpectPlacementFrame(frames[0], op, sum, journal_.back().number, "Anna");
  }
  void ExpectPlacementFrame(const TReceivedFrame& f, int op, std::int64_t sum, int number,
                            const std::string& who) {
    ASSERT_EQ(f.request.command(), proto::message::COMMAND_MONEY_PLACEMENT);
    const auto& mp = f.request.money_placement();
    EXPECT_EQ(mp.operation(), op);
    EXPECT_EQ(Hundredths(mp.sum()), sum);
    EXPECT_EQ(mp.fr_shift_number(), static_cast<std::uint32_t>(shift_));
    EXPECT_EQ(mp.printed_document_number(), static_cast<std::uint64_t>(number));
    EXPECT_EQ(mp.operator_().name(), who);
  }

  // A receipt by the cashier, checked in its answer and, online, in the frame sent.
  void Sell(const TReceipt& r, bool offline) {
    SCOPED_TRACE("receipt of " + std::to_string(r.Total()));
    const TAnswer a = Call("TradeOperation", r.Body(), kCashierPin);
    ASSERT_EQ(a.code, 0) << a;
    EXPECT_EQ(Int(At(a.data, "command_type")), 1);
    EXPECT_EQ(Int(At(a.data, "fr_shift_number")), shift_);
    EXPECT_EQ(Int(At(a.data, "shift_document_number")), next_document_);
    EXPECT_EQ(Bool(At(a.data, "is_offline")), offline);
    EXPECT_EQ(At(a.data, "operator_name"), "Anna");
    const std::string fiscal_id = Str(At(a.data, "fiscal_id"));
    const std::string qr = Str(At(a.data, "qr_code"));
    const json::value& ticket = At(a.data, "body");
    EXPECT_EQ(Cents(At(At(ticket, "amounts"), "total")), r.Total()) << a;
    model_.Receipt(r, "[" + std::to_string(cashier_id_) + "] Anna", offline);
    journal_.push_back({1, shift_, next_document_++, offline});
    receipts_.push_back({r, fiscal_id, qr, journal_.back().number, offline});
    if (offline) {
      EXPECT_EQ(fiscal_id, std::to_string(++offline_ticket_number_)) << a;
      EXPECT_NE(qr.find("i=" + fiscal_id), std::string::npos) << qr;
      MadeOffline();
      EXPECT_EQ(NewFrames(0).size(), 0u);
      return;
    }
    const auto frames = NewFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    ExpectTicketFrame(frames[0], r, journal_.back().number);
    ASSERT_TRUE(frames[0].answer.has_ticket());
    EXPECT_EQ(fiscal_id, frames[0].answer.ticket().ticket_number()) << "the OFD's fiscal number";
    EXPECT_EQ(qr, frames[0].answer.ticket().qr_code());
  }
  void ExpectTicketFrame(const TReceivedFrame& f, const TReceipt& r, int number) {
    ASSERT_EQ(f.request.command(), proto::message::COMMAND_TICKET);
    const auto& t = f.request.ticket();
    EXPECT_EQ(static_cast<int>(t.operation()), r.operation);
    EXPECT_EQ(t.fr_shift_number(), static_cast<std::uint32_t>(shift_));
    EXPECT_EQ(t.shift_document_number(), static_cast<std::uint32_t>(number));
    EXPECT_EQ(Hundredths(t.amounts().total()), r.Total());
    EXPECT_EQ(t.amounts().has_change() ? Hundredths(t.amounts().change()) : 0, r.Change());
    EXPECT_EQ(t.amounts().has_taken() ? Hundredths(t.amounts().taken()) : 0, r.cash);
    ASSERT_EQ(t.items_size(), static_cast<int>(r.lines.size()));
    for (int i = 0; i < t.items_size(); ++i) {
      EXPECT_EQ(t.items(i).commodity().name(), r.lines[i].name);
      EXPECT_EQ(Hundredths(t.items(i).commodity().sum()), r.lines[i].sum);
    }
    std::int64_t cash = 0, card = 0;
    for (const auto& p : t.payments())
      (p.type() == proto::common::PAYMENT_CASH ? cash : card) += Hundredths(p.sum());
    EXPECT_EQ(cash, r.NetCash()) << "the cash payment is what stays in the drawer";
    EXPECT_EQ(card, r.card);
    EXPECT_EQ(static_cast<std::int64_t>(t.operator_().code()), cashier_id_);
  }

  // A report body against the model: the drawer, the placements, the receipts by operation
  // and payment, and (for type 2 and 3) the groups by section or by cashier.
  void ExpectReport(const json::value& body, int type) {
    SCOPED_TRACE("report type " + std::to_string(type));
    EXPECT_EQ(Int(At(body, "shift_number")), shift_);
    EXPECT_EQ(Cents(At(body, "cash_sum")), model_.cash);
    std::map<int, std::array<std::int64_t, 3>> placements;
    for (const auto& m : List(body, "money_placements"))
      placements[static_cast<int>(Int(At(m, "operation")))] = {Int(At(m, "operations_count")),
                                                               Cents(At(m, "operations_sum")),
                                                               Int(At(m, "offline_count"))};
    for (const auto& [op, p] : model_.placements)
      EXPECT_EQ(placements[op],
                (std::array<std::int64_t, 3>{p.count, p.sum, model_.offline_placements[op]}))
          << "placements " << op;
    std::size_t ticket_ops = 0;
    for (const auto& t : List(body, "ticket_operations")) {
      const int op = static_cast<int>(Int(At(t, "operation")));
      ASSERT_TRUE(model_.tickets.contains(op)) << t;
      const auto& m = model_.tickets.at(op);
      ++ticket_ops;
      EXPECT_EQ(Int(At(t, "tickets_count")), m.count) << t;
      EXPECT_EQ(Int(At(t, "tickets_total_count")), m.count) << t;
      EXPECT_EQ(Cents(At(t, "tickets_sum")), m.sum) << t;
      EXPECT_EQ(Cents(At(t, "change_sum")), m.change) << t;
      EXPECT_EQ(Int(At(t, "offline_count")), m.offline) << t;
      std::map<int, TShiftModel::TPay> pays;
      for (const auto& p : List(t, "payments"))
        pays[static_cast<int>(Int(At(p, "payment")))] = {Int(At(p, "count")), Cents(At(p, "sum"))};
      EXPECT_EQ(pays.size(), m.payments.size()) << t;
      for (const auto& [type_, p] : m.payments) {
        EXPECT_EQ(pays[type_].count, p.count) << t;
        EXPECT_EQ(pays[type_].sum, p.sum) << t;
      }
    }
    EXPECT_EQ(ticket_ops, model_.tickets.size());
    if (type == 2 || type == 3) {
      // One entry per group and operation; their order is the order the database gave the
      // shift's rows in, so it is not compared.
      std::map<std::pair<std::string, int>, std::pair<std::int64_t, std::int64_t>> want, got;
      for (const auto& g : type == 2 ? model_.sections : model_.cashiers)
        want[{g.key, g.operation}] = {g.count, g.sum};
      for (const auto& section : List(body, "sections")) {
        const json::array& ops = List(section, "operations");
        ASSERT_EQ(ops.size(), 1u) << section;
        const auto key = std::pair{Str(At(section, "section_code")),
                                   static_cast<int>(Int(At(ops[0], "operation")))};
        EXPECT_FALSE(got.contains(key)) << section;
        got[key] = {Int(At(ops[0], "count")), Cents(At(ops[0], "sum"))};
      }
      EXPECT_EQ(got, want) << body;
    }
  }
  std::vector<std::int64_t> TotalPayments(const TAnswer& a) {
    std::vector<std::int64_t> out;
    if (const json::value& v = At(a.data, "total_payments"); v.is_array())
      for (const auto& e : v.as_array()) out.push_back(Cents(e));
    return out;
  }

  struct TMadeReceipt {
    TReceipt receipt;
    std::string fiscal_id, qr;
    int number;  // shift_document_number
    bool offline;
  };

  // A journalled document of shift 6 as the PNG GetDocumentImage draws; checked to be a PNG
  // of the default width and a receipt's or report's height.
  std::string Image(int number) {
    SCOPED_TRACE("image of document " + std::to_string(number));
    const TAnswer a = svc_->Call("GetDocumentImage", Body({{"kkm_ofd_id", kOfdId},
                                                           {"fr_shift_number", 6},
                                                           {"shift_document_number", number},
                                                           {"is_original", true}}));
    EXPECT_EQ(a.status, 200) << a;
    EXPECT_NE(a.head.find("image/png"), std::string::npos) << a.head;
    EXPECT_EQ(a.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << a;
    const auto [width, height] = render_test::PngSize(a.body);
    EXPECT_EQ(width, 384);
    EXPECT_GT(height, 300);
    EXPECT_LT(height, 8192);
    return a.body;
  }

  TE2eOfd ofd_;
  std::unique_ptr<TE2eDatabase> db_;
  std::unique_ptr<TE2eService> svc_;
  std::size_t seen_ = 0;
  std::uint32_t req_num_ = 0;
  std::vector<std::uint32_t> offline_numbers_;
  std::uint32_t token_ = kFirstToken;
  std::vector<TExpectedDocument> journal_;
  std::vector<TMadeReceipt> receipts_;
  TShiftModel model_;
  std::int64_t cashier_id_ = 0;
  int shift_ = 0;
  int next_document_ = 1;
  int offline_ticket_number_ = 1000;
};

TEST_P(Road, AShopsDayOnEveryDatabase) {
  // 1. The default administrator exists and is the only operator.
  {
    const TAnswer a = Call("GetOperatorList", {});
    ASSERT_EQ(a.code, 0) << a;
    ASSERT_EQ(a.data.as_array().size(), 1u) << a;
    EXPECT_EQ(At(a.data.as_array().at(0), "name"), "Administrator");
    EXPECT_EQ(Int(At(a.data.as_array().at(0), "role")), 1);
    EXPECT_EQ(Call("GetOperatorList", {}, "9999").code, 5) << "an unknown PIN is refused";
  }

  // 2. A register against the fake OFD: one COMMAND_INFO exchange, carrying the token given.
  std::int64_t reg_id = 0;
  {
    const TAnswer a = Call("SaveKKM", {{"ofd_id", kOfdId},
                                       {"ofd_uid", kFakeOfdUid},
                                       {"ofd_token", kFirstToken},
                                       {"local_name", "Till 1"}});
    ASSERT_EQ(a.code, 0) << a;
    reg_id = Int(At(a.data, "ID"));
    EXPECT_GT(reg_id, 0);
    EXPECT_EQ(At(a.data, "local_name"), "Till 1");
    EXPECT_TRUE(Bool(At(a.data, "auto_withdraw_money"))) << "a new register withdraws at Z";
    EXPECT_EQ(At(At(At(a.data, "reg_info"), "kkm"), "serial_number"), "TLMS1000000000042");
    EXPECT_FALSE(a.data.as_object().contains("ofd_token")) << "the token is not shown";
    const auto frames = NewFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].request.command(), proto::message::COMMAND_INFO);
    // The OFD reported shift 5 as closed: the register counts shift 6 from document 1.
    shift_ = 6;
    ExpectRegister(0, false);
  }

  // 3. A cashier bound to the register sees it.
  {
    const TAnswer a = Call("SaveOperator", {{"name", "Anna"},
                                            {"access_pin", kCashierPin},
                                            {"role", 3},
                                            {"bindings", json::array{reg_id}}});
    ASSERT_EQ(a.code, 0) << a;
    cashier_id_ = Int(At(a.data, "id"));
    const TAnswer list = Call("GetKKMList", {}, kCashierPin);
    ASSERT_EQ(list.code, 0) << list;
    ASSERT_EQ(list.data.as_array().size(), 1u) << list;
    EXPECT_EQ(Int(At(list.data.as_array().at(0), "ofd_id")), kOfdId);
    EXPECT_EQ(NewFrames(0).size(), 0u);
  }

  // 4. The cashier deposits 5,000.00.
  Placement(0, 500000, false);
  ExpectRegister(0, false);

  // 5. Sales: cash with change, card, card and cash together; the first opens the shift.
  Sell({2, {{"Bread", "1", 30000}}, 50000, 0}, false);
  ExpectRegister(1, false);
  Sell({2, {{"Milk", "2", 45000}}, 0, 45000}, false);
  Sell({2, {{"Cheese", "1", 100000}, {"Butter", "2", 20000}}, 100000, 70000}, false);
  // 6. A refund of a sale, in cash.
  Sell({3, {{"Bread", "1", 15000}}, 15000, 0}, false);
  ExpectRegister(1, false);

  // 7. An X report by the administrator: sent and journalled.
  {
    EXPECT_EQ(Call("ZXReport", {{"kkm_ofd_id", kOfdId}, {"report_type", 1}}, kCashierPin).code, 5)
        << "a cashier takes no reports";
    const TAnswer a = Call("ZXReport", {{"kkm_ofd_id", kOfdId}, {"report_type", 1}});
    ASSERT_EQ(a.code, 0) << a;
    EXPECT_EQ(Int(At(a.data, "command_type")), 3);
    EXPECT_EQ(Int(At(a.data, "report_type")), 1);
    EXPECT_EQ(Int(At(a.data, "shift_document_number")), next_document_);
    ExpectReport(At(a.data, "body"), 1);
    EXPECT_EQ(TotalPayments(a), model_.TotalPayments());
    const auto frames = NewFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].request.command(), proto::message::COMMAND_REPORT);
    EXPECT_EQ(frames[0].request.report().report(), proto::report::REPORT_X);
    EXPECT_EQ(frames[0].request.report().zx_report().shift_number(), 6u);
    EXPECT_EQ(Hundredths(frames[0].request.report().zx_report().cash_sum()), model_.cash);
    journal_.push_back({3, shift_, next_document_++, false});
    ExpectRegister(1, false);
  }

  // 8. The OFD goes away: two sales and a deposit complete offline, with numbers of their own.
  ofd_.Server().SetRefusing(true);
  Sell({2, {{"Water", "2", 10000}}, 10000, 0}, true);
  Sell({2, {{"Juice", "1", 25000}}, 0, 25000}, true);
  Placement(0, 100000, true);
  ExpectRegister(1, true);
  if (db_->Kind() != TDbKind::kSQLite) {
    EXPECT_EQ(
        db_->Query("SELECT count(*) FROM operations WHERE is_offline = 1 AND is_processed = 0"),
        "3\n");
  }

  // 9. The OFD comes back: the background upload sends the queue in the order it was made,
  //    with the numbers the documents took, and the register is online again without a caller.
  ofd_.Server().SetRefusing(false);
  {
    ASSERT_TRUE(WaitUntil([&] { return !Bool(At(Kkm(), "is_offline")); }))
        << "the queue was not uploaded";
    const auto frames = NewFrames(3);
    ASSERT_EQ(frames.size(), 3u);
    const std::size_t first = journal_.size() - 3;
    ExpectTicketFrame(frames[0], receipts_[receipts_.size() - 2].receipt, journal_[first].number);
    ExpectTicketFrame(frames[1], receipts_.back().receipt, journal_[first + 1].number);
    EXPECT_EQ(frames[0].request.ticket().offline_ticket_number(), 1001u);
    EXPECT_EQ(frames[1].request.ticket().offline_ticket_number(), 1002u);
    ExpectPlacementFrame(frames[2], 0, 100000, journal_[first + 2].number, "Anna");
    for (const auto& f : frames) {
      const auto& period = f.request.service().offline_period();
      EXPECT_TRUE(period.has_begin_time() && period.has_end_time());
    }
    ExpectRegister(1, false);
    if (db_->Kind() != TDbKind::kSQLite) {
      EXPECT_EQ(
          db_->Query("SELECT count(*) FROM operations WHERE is_offline = 1 AND is_processed = 0"),
          "0\n");
    }
  }

  // 10. A withdrawal of 2,000.00, online; more than the drawer holds is refused.
  EXPECT_EQ(Call("MoneyPlacement",
                 {{"kkm_ofd_id", kOfdId}, {"operation", 1}, {"sum", (model_.cash + 1) / 100.0}},
                 kCashierPin)
                .code,
            58);
  Placement(1, 200000, false);
  ExpectRegister(1, false);

  // 11. Section and cashier reports: built here, neither sent nor journalled.
  for (const int type : {2, 3}) {
    const TAnswer a = Call("ZXReport", {{"kkm_ofd_id", kOfdId}, {"report_type", type}});
    ASSERT_EQ(a.code, 0) << a;
    EXPECT_EQ(Int(At(a.data, "report_type")), type);
    EXPECT_EQ(Int(At(a.data, "shift_document_number")), next_document_++);
    ExpectReport(At(a.data, "body"), type);
    EXPECT_EQ(TotalPayments(a), model_.TotalPayments());
    EXPECT_EQ(NewFrames(0).size(), 0u);
  }
  ExpectRegister(1, false);

  // 12. The Z report: the drawer is emptied first, then the shift closes; the next is shift 7.
  {
    const std::int64_t drawer = model_.cash;
    const int withdrawal_number = next_document_;
    model_.Placement(1, drawer, false);
    journal_.push_back({6, shift_, next_document_++, false});
    const TAnswer a = Call("ZXReport", {{"kkm_ofd_id", kOfdId}, {"report_type", 0}});
    ASSERT_EQ(a.code, 0) << a;
    EXPECT_EQ(Int(At(a.data, "report_type")), 0);
    ExpectReport(At(a.data, "body"), 0);
    EXPECT_EQ(TotalPayments(a), model_.TotalPayments());
    const auto frames = NewFrames(2);
    ASSERT_EQ(frames.size(), 2u);
    ExpectPlacementFrame(frames[0], 1, drawer, withdrawal_number, "Administrator");
    ASSERT_EQ(frames[1].request.command(), proto::message::COMMAND_CLOSE_SHIFT);
    const auto& close = frames[1].request.close_shift();
    EXPECT_TRUE(close.withdraw_money());
    EXPECT_EQ(close.fr_shift_number(), 6u);
    EXPECT_EQ(close.printed_document_number(), static_cast<std::uint64_t>(next_document_));
    EXPECT_EQ(Hundredths(close.z_report().cash_sum()), 0);
    journal_.push_back({2, shift_, next_document_, false});
    shift_ = 7;
    next_document_ = 1;
    ExpectRegister(0, false);
  }

  // 13. The journal: every document listed newest first, each read back as a row and as the
  //     document its endpoint answered; receipts with the fiscal number they were given.
  {
    const TAnswer list = Call("GetTransactionList", {{"kkm_ofd_id", kOfdId}});
    ASSERT_EQ(list.code, 0) << list;
    const auto& rows = list.data.as_array();
    ASSERT_EQ(rows.size(), journal_.size()) << list;
    std::size_t receipt = receipts_.size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const TExpectedDocument& e = journal_[journal_.size() - 1 - i];
      const auto& row = rows[i];
      SCOPED_TRACE("document " + std::to_string(e.number) + " of shift " + std::to_string(e.shift));
      EXPECT_EQ(Int(At(row, "command")), e.command);
      EXPECT_EQ(Int(At(row, "fr_shift_number")), e.shift);
      EXPECT_EQ(Int(At(row, "shift_document_number")), e.number);
      EXPECT_EQ(Bool(At(row, "is_offline")), e.offline);
      if (i > 0) {
        EXPECT_LT(Int(At(row, "id")), Int(At(rows[i - 1], "id")));
      }
      const TMadeReceipt* made = e.command == 1 ? &receipts_[--receipt] : nullptr;
      if (made) {
        EXPECT_EQ(Str(At(At(row, "body"), "fiscal_id")), made->fiscal_id) << row;
        EXPECT_EQ(Cents(At(At(row, "body"), "sum")), made->receipt.Total()) << row;
      }

      const TAnswer one =
          Call("GetTransaction", {{"kkm_ofd_id", kOfdId}, {"transaction_id", At(row, "id")}});
      ASSERT_EQ(one.code, 0) << one;
      EXPECT_EQ(Int(At(one.data, "command")), e.command);
      EXPECT_TRUE(At(one.data, "body").is_object()) << one;

      const TAnswer doc = Call("GetDocument", {{"kkm_ofd_id", kOfdId},
                                               {"fr_shift_number", e.shift},
                                               {"shift_document_number", e.number}});
      ASSERT_EQ(doc.code, 0) << doc;
      EXPECT_EQ(Int(At(doc.data, "command_type")), e.command) << doc;
      const json::value& body = At(doc.data, "body");
      if (made) {
        EXPECT_EQ(Str(At(doc.data, "fiscal_id")), made->fiscal_id) << doc;
        EXPECT_EQ(Str(At(doc.data, "qr_code")), made->qr) << doc;
        EXPECT_EQ(Int(At(body, "shift_document_number")), e.number) << doc;
      } else if (e.command == 6) {
        EXPECT_EQ(Int(At(body, "printed_document_number")), e.number) << doc;
        EXPECT_EQ(Int(At(body, "fr_shift_number")), e.shift) << doc;
      } else {
        EXPECT_EQ(Int(At(body, "shift_number")), e.shift) << doc;
      }
    }
    EXPECT_EQ(NewFrames(0).size(), 0u) << "reading the journal sends nothing";
  }

  // 14. The first offline sale and the Z report as PNG images. The receipt's QR code, read back
  //     by zbar, carries the receipt-check text made offline: the consumer site, the offline
  //     number, the register's fiscal id as the OFD registered it, the total and the sale's
  //     moment as the OFD received it at the upload.
  {
    const auto made = std::find_if(receipts_.begin(), receipts_.end(),
                                   [](const TMadeReceipt& m) { return m.offline; });
    ASSERT_NE(made, receipts_.end());
    const auto frames = ofd_.FramesOf(kOfdId);
    const auto sent = std::find_if(frames.begin(), frames.end(), [&](const TReceivedFrame& f) {
      return f.request.command() == proto::message::COMMAND_TICKET &&
             f.request.ticket().offline_ticket_number() == 1001;
    });
    ASSERT_NE(sent, frames.end());
    const auto& when = sent->request.ticket().date_time();
    const std::string expected_qr =
        fmt::format("{}/?&i=1001&f=0100{}&s={}.{:02}&t={:04}{:02}{:02}T{:02}{:02}{:02}",
                    kConsumerSite, kOfdId, made->receipt.Total() / 100, made->receipt.Total() % 100,
                    when.date().year(), when.date().month(), when.date().day(), when.time().hour(),
                    when.time().minute(), when.time().second());
    EXPECT_EQ(made->qr, expected_qr);

    EXPECT_EQ(render_test::DecodeQR(Image(made->number)), expected_qr);

    Image(journal_.back().number);  // the Z report, the last document of shift 6
    EXPECT_EQ(journal_.back().command, 2);
    EXPECT_EQ(NewFrames(0).size(), 0u) << "drawing sends nothing";
  }

  // 15. The register's log as a ZIP archive.
  {
    const TAnswer zip = Call("GetLogFile", {{"prefix", "kkm_" + std::to_string(kOfdId)}});
    EXPECT_EQ(zip.status, 200) << zip.body.substr(0, 200);
    EXPECT_EQ(zip.body.substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_NE(zip.body.find("_kkm_" + std::to_string(kOfdId) + ".log"), std::string::npos);
    EXPECT_EQ(Call("GetLogFile", {{"prefix", "../Korvane"}}).status, 404);
  }

  // 16. The register is deleted: nobody lists it, the cashier is no longer bound to it, its
  //     journal stays.
  {
    const TAnswer a = Call("DeleteKKM", {{"ofd_id", kOfdId}});
    ASSERT_EQ(a.code, 0) << a;
    const TAnswer list = Call("GetKKMList", {});
    ASSERT_EQ(list.code, 0) << list;
    EXPECT_TRUE(list.data.as_array().empty()) << list;
    const TAnswer ops = Call("GetOperatorList", {});
    for (const auto& o : ops.data.as_array()) {
      if (Int(At(o, "id")) == cashier_id_) {
        EXPECT_TRUE(At(o, "bindings").as_array().empty()) << o;
      }
    }
    EXPECT_EQ(Call("GetTransactionList", {{"kkm_ofd_id", kOfdId}}).code, 17);
    if (db_->Kind() != TDbKind::kSQLite) {
      EXPECT_EQ(db_->Query("SELECT count(*) FROM operations"),
                std::to_string(journal_.size()) + "\n");
    }
    EXPECT_EQ(NewFrames(0).size(), 0u);
  }
  EXPECT_EQ(svc_->Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Drivers, Road,
                         ::testing::Values(TDbKind::kSQLite, TDbKind::kPostgreSQL, TDbKind::kMySQL),
                         [](const auto& info) { return std::string(DbKindName(info.param)); });

}  // namespace
}  // namespace korvane::e2e
