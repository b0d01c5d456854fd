// TradeOperation over real HTTP against the service in this process and the fake OFD.
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cashregister/proto/proto_codec.h"
#include "cashregister/proto/proto_convert.h"
#include "foundation/db/db_helpers.h"
#include "foundation/http/request_data.h"
#include "service/testing/endpoint_test.h"

namespace korvane::service_test {
namespace {

namespace json = boost::json;

// The register every helper and test addresses; the blocked register in the refusal test uses the
// next id, and the failure test expects this number in the service's log line.
constexpr std::int64_t kOfdId = 4001;

// Builds an item of type 1 carrying a commodity whose price is derived as sum / quantity, so
// Commodity("A", 50, 0.5) gives price 100 and the register sees 500 thousandths of quantity.
json::object Commodity(const std::string& name, double sum, double quantity = 1) {
  return {{"type", 1},
          {"commodity",
           {{"name", name},
            {"section_code", "1"},
            {"measure_unit_code", "796"},
            {"quantity", quantity},
            {"price", sum / quantity},
            {"sum", sum}}}};
}

// Builds a modifier item: type 5 carries its sum under "discount", any other type under "markup",
// so Modifier(0, 1) still yields a markup-shaped body with type 0.
json::object Modifier(int type, double sum) {
  return {{"type", type}, {type == 5 ? "discount" : "markup", {{"name", "m"}, {"sum", sum}}}};
}

// The baseline body: one register, operation 2, the given items and a single payment of type 0 for
// the given sum; tests mutate this object rather than writing bodies from scratch.
json::object Sale(json::array items, double cash) {
  return {{"kkm_ofd_id", kOfdId},
          {"operation", 2},
          {"items", std::move(items)},
          {"payments", json::array{json::object{{"type", 0}, {"sum", cash}}}}};
}

// Fixture that drives TradeOperation through the harness h_ and reads back what the service
// stored, journalled, sent to the fake OFD and logged.
class TradeEndpointTest : public EndpointTest {
 protected:
  void SetUp() override {
    // A 1 ms retry delay keeps database retries from slowing the many calls each test makes.
    SetDBRetryDelay(std::chrono::milliseconds(1));
    // SavedID gives the stored register's row id; a non-positive id means the register was not
    // saved, and every test after this depends on it.
    reg_id_ = SavedID(kOfdId);
    ASSERT_GT(reg_id_, 0);
    // The cashier is bound to this register only, so calls under kCashierPin pass the binding
    // check that the "operator not bound" row fails.
    cashier_id_ = SaveOperator(kCashierPin, lrCashier, {reg_id_});
  }

  // Calls the endpoint as the cashier unless another PIN is given, returning the harness's answer
  // with its result code, HTTP status and data.
  TAnswer Trade(const json::object& body, std::string_view pin = kCashierPin) {
    return h_.Call("TradeOperation", Body(body), pin);
  }

  // The register as the service stores it.
  json::object Stored() {
    // Loads every stored register and picks the one with kOfdId; an empty object comes back if it
    // is missing, so a later at() on it throws.
    auto c = NewFDConnection(kKorvaneDBConnection);
    for (const auto& v : DBObjectListLoad(c, CashRegisterTableName.Get(), true))
      if (v.at("ofd_id").to_number<std::int64_t>() == kOfdId) return v.as_object();
    return {};
  }

  // The journalled tickets, decoded, in order.
  std::vector<proto::message::TRequest> JournalledTickets() {
    // Reads the journal rows with command 1 in ID order and decodes each blob back into the
    // request the service built, so tests check what was committed rather than what was answered.
    auto c = NewFDConnection(kKorvaneDBConnection);
    const TDBResult r = QueryOpenSQL(
        *c, "SELECT `request_data` FROM `operations` WHERE `command` = 1 ORDER BY `ID`", {});
    std::vector<proto::message::TRequest> out;
    for (std::size_t i = 0; i < r.RowCount(); ++i) {
      out.emplace_back();
      Decode(out.back(), r.Row(i).AsBlob("request_data"));
    }
    return out;
  }

  // The last ticket the fake OFD received.
  proto::ticket::TTicketRequest LastSent() {
    // The fake OFD's frames in arrival order; with none received a default ticket is returned, so
    // checks on it fail on values rather than crash.
    const auto frames = h_.Ofd().Received();
    return frames.empty() ? proto::ticket::TTicketRequest{} : frames.back().request.ticket();
  }

  // Every line of the service's own log files.
  std::string ServiceLog() {
    std::string all;
    // All files under the service's log directory are concatenated, so a search finds a line
    // whichever file or rotation it landed in.
    const fs::path logs = h_.Dir() / "Omvela" / "LOGS";
    if (fs::exists(logs))
      for (const auto& e : fs::recursive_directory_iterator(logs))
        if (e.is_regular_file()) {
          std::ifstream in(e.path(), std::ios::binary);
          all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    return all;
  }

  // Serializing the four counters to one string lets a single equality show that a refused call
  // changed none of them.
  static std::string Counters(const json::object& reg) {
    return json::serialize(json::object{{"cash_sum", reg.at("cash_sum")},
                                        {"revenue", reg.at("revenue")},
                                        {"shift_document_number", reg.at("shift_document_number")},
                                        {"non_nullable_sums", reg.at("non_nullable_sums")}});
  }

  std::int64_t reg_id_ = 0;
  std::int64_t cashier_id_ = 0;
};

// Each row must be refused with its own code and status while the counters, the journal, the OFD's
// inbox and the busy list stay as they were.
TEST_F(TradeEndpointTest, EveryRefusalInOrderLeavesTheRegisterAndTheJournalAlone) {
  // A register with an owner and a cashier not bound to it.
  SaveOperator("3333", lrCashier);
  // A register announced blocked by the OFD.
  SavedID(kOfdId + 1);
  {
    // The register is taken directly from the service, marked blocked, and saved by Release(true),
    // the same save the endpoint's guard performs after an operation.
    TKKMHold held = h_.Service().GetKKM(1, kOfdId + 1);
    held->is_blocked = true;
    held.Release(true);
  }

  // Each row's body starts from a fresh valid sale, so a refusal is caused by its one change
  // alone; commodity() narrows that change to the first item's commodity.
  const auto change = [](std::function<void(json::object&)> f) {
    json::object body = Sale({Commodity("A", 100)}, 100);
    f(body);
    return Body(body);
  };
  const auto commodity = [&](std::function<void(json::object&)> f) {
    return change(
        [f](json::object& b) { f(b["items"].as_array()[0].as_object()["commodity"].as_object()); });
  };
  // One refusal case: its label for failure messages, a body built on demand, the PIN to call
  // with, and the result code and HTTP status it must produce.
  struct Row {
    const char* what;
    std::function<std::string()> body;
    std::string pin;
    int code;
    int status;
  };
  // The rows run in order against the same register, and the first refusals come from the PIN, the
  // body's shape and the register itself, before any ticket is built.
  const Row rows[] = {
      {"unknown PIN", [&] { return change([](auto&) {}); }, "9999", 5, 403},
      {"not JSON", [] { return std::string("{not json"); }, std::string(kCashierPin), 73, 500},
      {"JSON that does not fit",
       [&] { return change([](auto& b) {
               // The items become an object instead of an array; the endpoint turns any failure to
               // read the body into one result, so this row expects the same code as the body that
               // is not JSON.
               b["items"] = json::object{{"type", 1}};
             }); },
       std::string(kCashierPin), 73, 500},
      {"more lines than a request may hold",
       [&] { return change([](auto& b) {
               // One entry over kMaxRequestEntries, which the shape check before reading rejects
               // with its own code.
               b["items"] = json::array(kMaxRequestEntries + 1, Commodity("A", 100));
             }); },
       std::string(kCashierPin), 2, 400},
      {"nested deeper than a request may",
       [&] {
         return change([](auto& b) {
           json::value deep = json::array{};
           // Starting from one empty array, the loop wraps it kMaxJsonDepth - 2 times; with the
           // body and extension_options around it the tree goes past the bound, e.g. kMaxJsonDepth
           // 4 gives three arrays plus two objects, five levels.
           for (std::size_t d = 2; d < kMaxJsonDepth; ++d) deep = json::array{deep};
           b["extension_options"] = json::object{{"x", deep}};
         });
       },
       std::string(kCashierPin), 2, 400},
      {"unknown register", [&] { return change([](auto& b) { b["kkm_ofd_id"] = 9999; }); },
       std::string(kCashierPin), 17, 400},
      {"blocked", [&] { return change([](auto& b) { b["kkm_ofd_id"] = kOfdId + 1; }); },
       std::string(kAdminPin), 62, 500},
      {"operator not bound", [&] { return change([](auto&) {}); }, "3333", 72, 401},
      {"operation 4", [&] { return change([](auto& b) { b["operation"] = 4; }); },
       std::string(kCashierPin), 2, 400},
      {"domain type 6", [&] { return change([](auto& b) {
                                // A domain of type 6 is refused by reading the body, with the same
                                // code and status as the operation of type 4.
                                b["domain"] = {{"type", 6}};
                              }); },
       std::string(kCashierPin), 2, 400},
      {"no items", [&] { return change([](auto& b) { b["items"] = json::array{}; }); },
       std::string(kCashierPin), 45, 500},
      {"first line a markup",
       [&] {
         return change([](auto& b) {
           // A markup as the very first item has no commodity before it and is refused with its
           // own code.
           b["items"] = json::array{Modifier(3, 5), Commodity("A", 100)};
         });
       },
       std::string(kCashierPin), 46, 500},
      {"a line of type 0",
       [&] { return change([](auto& b) { b["items"].as_array().push_back(Modifier(0, 1)); }); },
       std::string(kCashierPin), 50, 500},
      {"no unit code", [&] { return commodity([](auto& c) { c["measure_unit_code"] = ""; }); },
       std::string(kCashierPin), 81, 500},
      {"no section", [&] { return commodity([](auto& c) { c["section_code"] = ""; }); },
       std::string(kCashierPin), 82, 500},
      {"quantity 0", [&] { return commodity([](auto& c) { c["quantity"] = 0; }); },
       std::string(kCashierPin), 47, 500},
      {"quantity rounds to 0 thousandths",
       [&] { return commodity([](auto& c) { c["quantity"] = 0.0004; }); }, std::string(kCashierPin),
       47, 500},
      {"quantity beyond 32 bits of thousandths",
       [&] { return commodity([](auto& c) { c["quantity"] = 4294968.0; }); },
       std::string(kCashierPin), 47, 500},
      {"price rounds to 0.00", [&] { return commodity([](auto& c) { c["price"] = 0.004; }); },
       std::string(kCashierPin), 94, 500},
      {"sum 0", [&] { return commodity([](auto& c) { c["sum"] = 0; }); }, std::string(kCashierPin),
       95, 500},
      {"sum rounds to 0.00", [&] { return commodity([](auto& c) { c["sum"] = 0.004; }); },
       std::string(kCashierPin), 95, 500},
      {"a card payment carried as 0.00",
       [&] {
         // A payment of 0.004 rounds to 0.00 and is refused, whereas the merge test shows a
         // payment given as exactly 0 being dropped instead.
         return change([](auto& b) {
           b["payments"].as_array().push_back(json::object{{"type", 1}, {"sum", 0.004}});
         });
       },
       std::string(kCashierPin), 2, 400},
      {"a markup line carried as 0.00",
       [&] { return change([](auto& b) { b["items"].as_array().push_back(Modifier(3, 0.004)); }); },
       std::string(kCashierPin), 2, 400},
      {"a ticket markup carried as 0.00",
       [&] {
         return change([](auto& b) {
           // The same 0.00 rounding applies to a ticket-level markup under amounts as to markup
           // lines and payments.
           b["amounts"] = json::object{{"markup", json::object{{"name", "tip"}, {"sum", 0.004}}}};
         });
       },
       std::string(kCashierPin), 2, 400},
      {"a rate above 100 %",
       [&] {
         return commodity([](auto& c) {
           // Rates are checked at line level too: 100.001 lies just above 100 and is refused.
           c["taxes"] = json::array{json::object{{"taxation_type", 100}, {"percent", 100.001}}};
         });
       },
       std::string(kCashierPin), 2, 400},
      {"a negative rate",
       [&] {
         return change([](auto& b) {
           b["taxes"] = json::array{json::object{{"taxation_type", 100}, {"percent", -1}}};
         });
       },
       std::string(kCashierPin), 2, 400},
      {"a repeated rate",
       [&] {
         return change([](auto& b) {
           // Two taxes at the same 12 % under different regimes count as a repeated rate.
           b["taxes"] = json::array{json::object{{"taxation_type", 100}, {"percent", 12}},
                                    json::object{{"taxation_type", 101}, {"percent", 12}}};
         });
       },
       std::string(kCashierPin), 89, 500},
      {"ticket and line taxes",
       [&] {
         return change([](auto& b) {
           // The same tax given on the ticket and on a line is refused, so a caller must choose
           // one level.
           const json::array taxes{json::object{{"taxation_type", 100}, {"percent", 12}}};
           b["taxes"] = taxes;
           b["items"].as_array()[0].as_object()["commodity"].as_object()["taxes"] = taxes;
         });
       },
       std::string(kCashierPin), 88, 500},
      {"a negative tax sum",
       [&] {
         return change([](auto& b) {
           // A negative explicit tax sum is refused by the register with its own code, as the last
           // row's short payment is.
           b["taxes"] =
               json::array{json::object{{"taxation_type", 100}, {"percent", 12}, {"sum", -1}}};
         });
       },
       std::string(kCashierPin), 53, 500},
      {"paid less than the total (the register's own refusal)",
       [&] { return Body(Sale({Commodity("A", 100)}, 50)); }, std::string(kCashierPin), 57, 500},
  };
  // The baseline is taken once, so every row is checked against the state from before the first
  // refusal, not the previous one.
  const std::string before = Counters(Stored());
  const std::size_t sent = h_.Ofd().Received().size();
  for (const Row& row : rows) {
    // Each body is built just before its call, so one row's changes cannot leak into the next.
    const TAnswer a = h_.Call("TradeOperation", row.body(), row.pin);
    EXPECT_EQ(a.code, row.code) << row.what << ": " << a;
    EXPECT_EQ(a.status, row.status) << row.what;
    EXPECT_EQ(Counters(Stored()), before) << row.what;
  }
  // No refusal may journal a ticket or reach the OFD, including the register's own refusals that
  // happen after the ticket was built.
  EXPECT_TRUE(JournalledTickets().empty());
  EXPECT_EQ(h_.Ofd().Received().size(), sent);
  // The register is free again after every refusal.
  EXPECT_TRUE(h_.Service().BusyListSnapshot().empty());
  // At least one of the refusals must be written to the service's log with this prefix.
  EXPECT_NE(ServiceLog().find("TKorvaneMain.TradeOperation exception: "), std::string::npos);
}

TEST_F(TradeEndpointTest, ClockBehindTheJournalAndABusyRegisterAreRefused) {
  // A journal row dated far ahead of the service's clock makes the sale's time fall behind the
  // journal, which must be refused with code 36; the row is deleted afterwards so the busy case
  // sees a clean journal.
  Exec(
      "INSERT INTO `operations` (`request_date`, `command`, `kkm_id`) VALUES "
      "('2999-01-01 00:00:00.000', 3, 1)");
  EXPECT_EQ(Trade(Sale({Commodity("A", 100)}, 100)).code, 36);
  Exec("DELETE FROM `operations`");

  // A one-second limit makes the sale give up quickly while the test holds the register.
  h_.Service().exclusive_use_limits.busy_limit = std::chrono::seconds(1);
  {
    // The hold lives until the closing brace, so the sale finds the register taken; neither case
    // may journal a ticket.
    TKKMHold held = h_.Service().GetKKM(1, kOfdId);
    EXPECT_EQ(Trade(Sale({Commodity("A", 100)}, 100)).code, 69);
  }
  EXPECT_TRUE(JournalledTickets().empty());
}

TEST_F(TradeEndpointTest, SaleOf1000PaidWith1500InCash) {
  // The scripted OFD answer carries the fiscal number, which the answer, the QR code and the
  // journal must all repeat.
  h_.Ofd().Push(TicketAnswer("811223344"));
  const std::string cash_before = json::serialize(Stored().at("cash_sum"));
  json::object body = Sale({Commodity("Kettle", 1000)}, 1500);
  // Whatever the caller names here is replaced by the service's time and the caller itself.
  body["operator"] = json::object{{"id", 77}, {"name", "Mallory"}};
  body["date_time"] = "2001-01-01T00:00:00.000";
  const TAnswer a = Trade(body);
  ASSERT_EQ(a.code, 0) << a;
  ASSERT_EQ(a.status, 200);
  const json::object& d = a.data.as_object();
  EXPECT_EQ(d.at("command_type").as_int64(), 1);
  EXPECT_FALSE(d.at("is_offline").as_bool());
  EXPECT_EQ(d.at("fiscal_id").as_string(), "811223344");
  EXPECT_EQ(d.at("qr_code").as_string(), "http://check.example/?i=811223344");
  EXPECT_EQ(d.at("operator_name").as_string(), "Op");
  EXPECT_EQ(d.at("shift_state").as_int64(), 1);
  EXPECT_EQ(d.at("ofd_name").as_string(), "Telmarin - test");
  const json::object& amounts = d.at("body").at("amounts").as_object();
  // Total 1000 and 1500 taken give change 1500 - 1000 = 500, and the single payment is reported at
  // the total, 1000, not at the cash taken.
  EXPECT_EQ(amounts.at("total").at("bills").as_int64(), 1000);
  EXPECT_EQ(amounts.at("taken").at("bills").as_int64(), 1500);
  EXPECT_EQ(amounts.at("change").at("bills").as_int64(), 500);
  EXPECT_EQ(d.at("body").at("paymentsList").as_array()[0].at("sum").at("bills").as_int64(), 1000);

  const proto::ticket::TTicketRequest sent = LastSent();
  EXPECT_EQ(sent.operator_().code(), static_cast<std::uint32_t>(cashier_id_));
  EXPECT_EQ(sent.operator_().name(), "Op");
  // The sent time must be a current one from the service, not the old one written in the body.
  EXPECT_GT(ProtoDateTimeToDateTime(sent.date_time()), EncodeDateTime({2024, 1, 1}));

  // The drawer grows by the total, 1000, not by the 1500 taken, as the 500 change goes back out.
  EXPECT_EQ(
      Stored().at("cash_sum").to_number<double>() - json::parse(cash_before).to_number<double>(),
      1000);
  const auto journal = JournalledTickets();
  ASSERT_EQ(journal.size(), 1u);
  // The journalled ticket keeps the fiscal number and the check text, which is what a
  // reconciliation would read.
  EXPECT_EQ(journal[0].ticket().printed_document_number_old(), "811223344");
  EXPECT_EQ(journal[0].ticket().printed_ticket(), "http://check.example/?i=811223344");
}

TEST_F(TradeEndpointTest, TheCallersLinesAreMergedFilteredAndPruned) {
  h_.Ofd().Push(TicketAnswer("1"));
  json::object body =
      Sale({Commodity("A", 50, 0.5), Modifier(3, 5), Modifier(3, 7), Commodity("B", 20)}, 200);
  body["payments"].as_array().push_back(json::object{{"type", 5}, {"sum", 10}});
  body["payments"].as_array().push_back(json::object{{"type", 1}, {"sum", 0}});
  body["taxes"] = json::array{json::object{{"taxation_type", 99}, {"percent", 12}}};
  const TAnswer a = Trade(body);
  ASSERT_EQ(a.code, 0) << a;

  const proto::ticket::TTicketRequest sent = LastSent();
  // Three items reach the OFD: the two markups merge into one of 7, the later one, placed after A,
  // and B follows.
  ASSERT_EQ(sent.items_size(), 3);
  EXPECT_EQ(sent.items(0).commodity().quantity(), 500u);
  EXPECT_EQ(sent.items(1).type(), proto::ticket::ITEM_TYPE_MARKUP);
  EXPECT_EQ(sent.items(1).markup().sum().bills(), 7u);
  EXPECT_EQ(sent.items(2).commodity().name(), "B");
  // Only the cash payment is sent; the zero card payment and the type 5 payment are pruned, and
  // the regime 99 tax is dropped.
  ASSERT_EQ(sent.payments_size(), 1);
  EXPECT_EQ(sent.payments(0).type(), proto::common::PAYMENT_CASH);
  EXPECT_EQ(sent.taxes_size(), 0);

  const json::object& items0 = a.data.at("body").at("itemsList").as_array()[0].as_object();
  // The answer's first item carries only its commodity, with no empty markup or storno fields, and
  // the domain has no services entry.
  EXPECT_TRUE(items0.contains("commodity"));
  EXPECT_FALSE(items0.contains("markup"));
  EXPECT_FALSE(items0.contains("storno_commodity"));
  EXPECT_FALSE(a.data.at("body").at("domain").as_object().contains("services"));

  // With a discount as well the commodity carries both, which the register refuses.
  const TAnswer both = Trade(Sale(
      {Commodity("A", 100), Modifier(3, 5), Modifier(3, 7), Modifier(5, 2), Commodity("B", 50)},
      200));
  // Markups and a discount on the same commodity leave it carrying both, which the register
  // refuses with code 65.
  EXPECT_EQ(both.code, 65) << both;
}

TEST_F(TradeEndpointTest, AcceptedTicketsCarryWhatTheirLinesSay) {
  using proto::ticket::TTicketRequest;
  // A commodity that brings its own markup of 3 is followed by a markup line of 4, which must
  // replace it.
  json::object own_markup = Commodity("A", 100);
  own_markup["markup"] = json::object{{"name", "own"}, {"sum", 3}};
  // Type 2 turns the commodity into a storno line, after which the markup of 4 follows.
  json::object storno = Commodity("S", 10);
  storno["type"] = 2;
  json::object taxed = Commodity("A", 100);
  taxed["commodity"].as_object()["taxes"] =
      json::array{json::object{{"taxation_type", 99}, {"percent", 12}}};
  struct Row {
    const char* what;
    json::array items;
    json::array taxes;
    std::function<void(const TTicketRequest&)> check;
  };
  // Each row is a separate sale on the same register; its check runs against the ticket the fake
  // OFD received for it.
  const Row rows[] = {
      {"a markup line replaces the commodity's own",
       {own_markup, Modifier(3, 4)},
       {},
       [](const TTicketRequest& t) {
         ASSERT_EQ(t.items_size(), 2);
         EXPECT_EQ(t.items(1).type(), proto::ticket::ITEM_TYPE_MARKUP);
         EXPECT_EQ(t.items(1).markup().sum().bills(), 4u);
       }},
      {"a markup line after a storno line is not sent",
       {Commodity("A", 100), storno, Modifier(3, 4)},
       {},
       [](const TTicketRequest& t) {
         // Only A reaches the OFD, so neither the storno line nor the markup after it is sent.
         ASSERT_EQ(t.items_size(), 1);
         EXPECT_EQ(t.items(0).commodity().name(), "A");
       }},
      {"a discount line follows its commodity",
       {Commodity("A", 100), Modifier(5, 2)},
       {},
       [](const TTicketRequest& t) {
         ASSERT_EQ(t.items_size(), 2);
         EXPECT_EQ(t.items(1).type(), proto::ticket::ITEM_TYPE_DISCOUNT);
         EXPECT_EQ(t.items(1).discount().sum().bills(), 2u);
         // A discount of 2 on a sum of 100 leaves a total of 100 - 2 = 98.
         EXPECT_EQ(t.amounts().total().bills(), 98u);
       }},
      {"a line tax of regime 99 is dropped",
       {taxed},
       {},
       [](const TTicketRequest& t) {
         ASSERT_EQ(t.items_size(), 1);
         EXPECT_EQ(t.items(0).commodity().taxes_size(), 0);
       }},
      {"a ticket tax of regime 99 beside one of 100 at the same rate",
       {Commodity("A", 100)},
       {json::object{{"taxation_type", 99}, {"percent", 12}},
        json::object{{"taxation_type", 100}, {"percent", 12}, {"sum", 10.71}}},
       [](const TTicketRequest& t) {
         // Of the two taxes at 12 %, only the regime 100 one is sent; percent travels in
         // thousandths (12 → 12000), and 10.71 splits into 10 bills and 71 coins.
         ASSERT_EQ(t.taxes_size(), 1);
         EXPECT_EQ(t.taxes(0).taxation_type(), 100u);
         EXPECT_EQ(t.taxes(0).percent(), 12000u);
         EXPECT_EQ(t.taxes(0).sum().bills(), 10u);
         EXPECT_EQ(t.taxes(0).sum().coins(), 71u);
       }},
  };
  int n = 0;
  for (const Row& row : rows) {
    // Each row gets its own scripted answer numbered 1, 2, 3…, and the final count shows every
    // row's ticket journalled.
    h_.Ofd().Push(TicketAnswer(std::to_string(++n)));
    json::object body = Sale(row.items, 200);
    body["taxes"] = row.taxes;
    const TAnswer a = Trade(body);
    ASSERT_EQ(a.code, 0) << row.what << ": " << a;
    SCOPED_TRACE(row.what);
    row.check(LastSent());
  }
  EXPECT_EQ(JournalledTickets().size(), std::size(rows));
}

TEST_F(TradeEndpointTest, AnAcceptedTicketWhoseAnswerFailsKeepsItsState) {
  h_.Ofd().Push(TicketAnswer("555000111"));
  const json::object before = Stored();
  // The hook throws inside the main-thread step where the answer is built, after the operation has
  // run and the register is marked to be saved.
  h_.Service().before_ticket_answer = [] { throw std::runtime_error("no answer"); };
  const TAnswer failed = Trade(Sale({Commodity("A", 100)}, 100));
  h_.Service().before_ticket_answer = nullptr;
  // Code 1 is what the endpoint gives when the answer cannot be built after the ticket was
  // accepted.
  EXPECT_EQ(failed.code, 1) << failed;

  // The ticket stands: journalled, counted in the stored register, and named in the log.
  const auto journal = JournalledTickets();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].ticket().printed_document_number_old(), "555000111");
  const json::object after = Stored();
  // The stored register counts the sale (cash up by 100, shift document number up by 1), showing
  // it was saved despite the failed answer.
  EXPECT_EQ(after.at("cash_sum").to_number<double>() - before.at("cash_sum").to_number<double>(),
            100);
  EXPECT_EQ(after.at("shift_document_number").to_number<std::int64_t>(),
            before.at("shift_document_number").to_number<std::int64_t>() + 1);
  // The endpoint's log names the fiscal number and kOfdId so the failed call can be reconciled.
  EXPECT_NE(ServiceLog().find("ticket 555000111 of register 4001 was accepted"), std::string::npos);
  EXPECT_TRUE(h_.Service().BusyListSnapshot().empty());

  // The next sale carries the next numbers.
  h_.Ofd().Push(TicketAnswer("555000112"));
  const TAnswer next = Trade(Sale({Commodity("A", 100)}, 100));
  ASSERT_EQ(next.code, 0) << next;
  // The next sale's answer carries the counter as stored after the failed call, so the failed
  // ticket's count stands rather than being reused.
  EXPECT_EQ(next.data.at("shift_document_number").to_number<std::int64_t>(),
            after.at("shift_document_number").to_number<std::int64_t>());
}

TEST_F(TradeEndpointTest, NoDirectoryEntryForTheRegistersOfdLeavesItsNamesEmpty) {
  h_.Ofd().Push(TicketAnswer("7"));
  // The directory loses the register's entry after the register was taken with it.
  h_.Service().before_ticket_answer = [this] {
    TOfdList others;
    for (const TOfdRecord& ofd : *h_.Service().ofdList.Snapshot())
      if (ofd.uid != kFakeOfdUid) others.push_back(ofd);
    h_.Service().ofdList.Replace(others);
  };
  const TAnswer a = Trade(Sale({Commodity("A", 100)}, 100));
  h_.Service().before_ticket_answer = nullptr;
  ASSERT_EQ(a.code, 0) << a;
  EXPECT_EQ(a.data.at("fiscal_id").as_string(), "7");
  // The ticket is still accepted and carries its fiscal number; only the OFD's name and address
  // come back empty.
  EXPECT_EQ(a.data.at("ofd_name").as_string(), "");
  EXPECT_EQ(a.data.at("ofd_url").as_string(), "");
}

TEST_F(TradeEndpointTest, OfflineSaleAnswersWithTheOfflineReceipt) {
  // The OFD closes the connection at once, so the sale is completed offline and journalled for
  // later upload.
  h_.Ofd().Push(fakes::TOfdScript::CloseAtOnce());
  const TAnswer a = Trade(Sale({Commodity("A", 100)}, 100));
  ASSERT_EQ(a.code, 0) << a;
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.data.at("is_offline").as_bool());
  EXPECT_EQ(a.data.at("fiscal_id").as_string(), "1001");
  const std::string qr(a.data.at("qr_code").as_string());
  // The offline QR code carries the offline document's number and the sum as 100.00, in the order
  // these checks expect.
  EXPECT_NE(qr.find("/?&i=1001&f="), std::string::npos) << qr;
  EXPECT_NE(qr.find("&s=100.00&t="), std::string::npos) << qr;
  ASSERT_EQ(JournalledTickets().size(), 1u);
}

// A long upload of the offline queue gives the register to a sale between two rows, once it has
// uploaded the rows and spent the time of its turn: the sale is answered while rows still wait,
// completed offline like any document of a register with a queue, and reaches the OFD after
// every row that was queued before it.
TEST_F(TradeEndpointTest, ASaleDuringALongUploadIsServedAfterTheTurnAndLeavesAfterTheRows) {
  // One way the upload gives way: after turn_rows rows or once its turn time is spent, whichever
  // the case sets, and the row from which the OFD must see the sale made.
  struct TCase {
    const char* name;
    std::size_t turn_rows;
    std::chrono::hours turn;
    std::size_t clock_past_turn_at;  // the row at whose exchange the turn's time is over
    std::size_t made_before;         // the first row sent after the sale was made
  };
  // With no rows and no time the upload yields after row 1, so the sale is made before row 2;
  // three rows make it row 4; one row and a 1 h turn, with the clock pushed past at row 2, make it
  // row 3.
  const TCase cases[] = {
      {"after the first row, the least", 0, 0h, 0, 2},
      {"after its rows", 3, 0h, 0, 4},
      {"after its time", 1, 1h, 2, 3},
  };
  TKorvaneMain& service = h_.Service();
  service.exclusive_use_limits.busy_limit = 5s;  // a sale left waiting fails soon with 69
  // The upload reads time only from this counter, so its turn ends exactly when a row's hook adds
  // the turn plus one millisecond, not by wall time.
  std::atomic<std::int64_t> clock_ms{0};
  service.monitor_timing.upload_clock = [&] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms.load()));
  };
  // Polls every millisecond for up to 15 s and answers the final state, so a slow machine waits
  // longer instead of failing at once.
  const auto wait_until = [](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return done();
  };
  // Counting all journal rows lets a row's hook see whether the sale has been journalled yet.
  const auto journalled = [] {
    auto c = NewFDConnection(kKorvaneDBConnection);
    return QueryOpenSQL(*c, "SELECT COUNT(*) FROM `operations`", {}).Row(0).AsInt64("COUNT(*)");
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.name);
    // Each case sets the turn before queuing; clock_past_turn_at 0 never matches, as rows are
    // numbered from 1.
    service.monitor_timing.upload_turn_rows = t.turn_rows;
    service.monitor_timing.upload_turn = t.turn;
    h_.Ofd().Push(fakes::TOfdScript::CloseAtOnce());
    // Five sales made while the OFD is closed form the queue and set the register offline.
    for (const char* name : {"Q1", "Q2", "Q3", "Q4", "Q5"})
      ASSERT_EQ(Trade(Sale({Commodity(name, 100)}, 100)).code, 0);
    ASSERT_TRUE(Stored().at("is_offline").as_bool());
    const std::size_t before = h_.Ofd().ReceivedCount();
    const std::int64_t queued = journalled();

    std::atomic<bool> waited_at_first{false};
    std::vector<std::size_t> made_at;  // the rows at whose exchange the sale had been made
    std::mutex made_mutex;
    std::promise<void> at_ofd;
    // Six answers: five for the queued rows and one for the sale; each hook records the rows at
    // which the sale already existed in the journal.
    for (std::size_t row = 1; row <= 6; ++row) {
      fakes::TOfdScript answer = TicketAnswer(std::to_string(10 + row));
      answer.on_request = [&, row] {
        // The first row stays at the OFD until the sale waits for the register.
        if (row == 1) {
          // Signalling at row 1 lets the test start the sale only once the upload holds the
          // register at the OFD, and the row then waits until the sale is waiting for it.
          at_ofd.set_value();
          waited_at_first = wait_until([&] { return service.IsKKMWaitedFor(kOfdId); });
        }
        if (row == t.clock_past_turn_at) clock_ms += std::chrono::milliseconds(t.turn).count() + 1;
        if (journalled() > queued) {
          std::lock_guard lock(made_mutex);
          made_at.push_back(row);
        }
      };
      h_.Ofd().Push(answer);
    }

    // The upload runs on its own thread so that the sale on this thread can compete with it for
    // the register.
    auto upload = std::async(std::launch::async, [&] { service.doKKMCheckOfflineQueue(kOfdId); });
    ASSERT_EQ(at_ofd.get_future().wait_for(15s), std::future_status::ready);
    const TAnswer sale = Trade(Sale({Commodity("NEW", 100)}, 100));
    // get() waits for the upload to finish and rethrows anything it threw.
    upload.get();

    ASSERT_EQ(sale.code, 0) << sale;
    EXPECT_TRUE(sale.data.at("is_offline").as_bool());  // completed behind the queue
    EXPECT_TRUE(waited_at_first);
    std::vector<std::size_t> expected;
    // The sale must appear in the journal from made_before through row 6, never earlier, e.g. rows
    // 2 to 6 in the first case.
    for (std::size_t row = t.made_before; row <= 6; ++row) expected.push_back(row);
    EXPECT_EQ(made_at, expected) << "the rows sent after the sale was made";
    const auto frames = h_.Ofd().Received();
    std::vector<std::string> sent;
    for (std::size_t i = before; i < frames.size(); ++i) {
      const auto& ticket = frames[i].request.ticket();
      sent.push_back(ticket.items_size() > 0 ? ticket.items(0).commodity().name() : "other");
    }
    // Whatever the moment the sale was made, the OFD sees it only after all five queued rows.
    EXPECT_EQ(sent, (std::vector<std::string>{"Q1", "Q2", "Q3", "Q4", "Q5", "NEW"}));
    // With the queue emptied, the stored register is online again.
    EXPECT_FALSE(Stored().at("is_offline").as_bool());
  }
}

// Callers that deposit on a register without a pause do not keep it offline: the upload keeps
// the register for its turn, gives it to one waiting caller at a time and takes it back ahead of
// the others, so it uploads more rows than the callers add; the queue empties, the next document
// is online, every document reaches the OFD in the order it was made, and no caller gets 69.
TEST_F(TradeEndpointTest, ARegisterUnderSteadyLoadComesBackOnlineInOrder) {
  constexpr int kQueued = 40, kCallers = 12;
  TKorvaneMain& service = h_.Service();
  // The queue is the test's to upload: on a slow machine the monitor's first cycle would empty it
  // while it is still being made.
  service.StopBackgroundMonitor();
  service.monitor_timing.upload_turn = 0ms;  // the turn in rows alone
  // Each deposit gets a sum one higher than the last, so a deposit can be found by its bills at
  // the OFD and in the journal.
  std::atomic<std::uint32_t> next_sum{1};
  const auto deposit = [&] {
    return h_.Call("MoneyPlacement", Body({{"kkm_ofd_id", kOfdId},
                                           {"operation", 0},
                                           {"sum", next_sum.fetch_add(1)}}));
  };
  h_.Ofd().Push(fakes::TOfdScript::CloseAtOnce());
  // Forty deposits made while the OFD is closed form the queue the upload must drain.
  for (int i = 0; i < kQueued; ++i) ASSERT_EQ(deposit().code, 0);
  ASSERT_TRUE(Stored().at("is_offline").as_bool());
  const std::size_t frames_before = h_.Ofd().ReceivedCount();

  std::atomic<bool> online{false}, uploading{false};
  std::atomic<int> offline_during_upload{0};
  std::mutex codes_mutex;
  std::map<int, int> codes;
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&] {
      // Each caller deposits until some caller gets an online answer or 20 s pass.
      while (!online && std::chrono::steady_clock::now() < until) {
        // Read before the call, so an offline answer is counted against the upload only if the
        // upload had started when the caller asked.
        const bool during = uploading;
        const TAnswer a = deposit();
        {
          std::lock_guard lock(codes_mutex);
          ++codes[a.code];
        }
        // A refused deposit is counted and retried; the check below requires there be none.
        if (a.code != 0) continue;
        if (!a.data.at("is_offline").as_bool())
          online = true;
        else if (during)
          ++offline_during_upload;
      }
    });
  std::this_thread::sleep_for(20ms);  // the callers are at it
  // The flag is raised before the upload starts on this thread, so offline answers after it count
  // as ones the upload let through.
  uploading = true;
  service.doKKMCheckOfflineQueue(kOfdId);
  for (auto& t : callers) t.join();

  EXPECT_TRUE(online) << "the register stayed offline under load";
  // The map may hold only key 0, so any refusal code at all fails the test and is printed.
  EXPECT_EQ(codes, (std::map<int, int>{{0, codes[0]}})) << ::testing::PrintToString(codes);
  // One caller between two turns (now and then a second, who came in before the upload asked
  // again); without the upload's turn first, about every caller that waits.
  const std::string log = ServiceLog();
  // Each log line with this phrase marks one time the upload gave the register to a waiting
  // caller.
  std::size_t given_way = 0;
  for (std::size_t at = 0;
       (at = log.find("[TCashRegister.CheckOfflineQueue] <break>: the register is wanted", at)) !=
       std::string::npos;
       ++at)
    ++given_way;
  // Up to one and a half offline answers per time given way, plus one for each caller, e.g. 10
  // times given way allow 15 + 12 = 27.
  EXPECT_LE(offline_during_upload, static_cast<int>(given_way + given_way / 2) + kCallers)
      << given_way << " times given way";

  // The OFD saw every document once, in the order of the journal.
  std::vector<std::uint64_t> at_ofd, journalled;
  // The OFD's request numbers must be distinct across every deposit it received.
  std::set<std::uint16_t> numbers;
  const auto frames = h_.Ofd().Received();
  for (std::size_t i = frames_before; i < frames.size(); ++i) {
    if (frames[i].request.command() != proto::message::COMMAND_MONEY_PLACEMENT) continue;
    at_ofd.push_back(frames[i].request.money_placement().sum().bills());
    EXPECT_TRUE(numbers.insert(frames[i].header.ReqNum).second) << frames[i].header.ReqNum;
  }
  auto c = NewFDConnection(kKorvaneDBConnection);
  const TDBResult r = QueryOpenSQL(
      *c, "SELECT `request_data` FROM `operations` WHERE `command` = 6 ORDER BY `ID`", {});
  // Journal rows are taken in ID order only as far as the OFD saw deposits, so both sequences
  // compare sum by sum.
  for (std::size_t i = 0; i < r.RowCount() && journalled.size() < at_ofd.size(); ++i) {
    proto::message::TRequest request;
    Decode(request, r.Row(i).AsBlob("request_data"));
    journalled.push_back(request.money_placement().sum().bills());
  }
  EXPECT_EQ(at_ofd, journalled);
}

TEST_F(TradeEndpointTest, ARefusalStoresItsNewTokenAndItsRequestNumber) {
  // The OFD refuses the ticket and hands over a new token with the refusal.
  h_.Ofd().Push(fakes::TOfdScript::Result(1, "no", 4242));
  const TAnswer refused = Trade(Sale({Commodity("A", 100)}, 100));
  EXPECT_EQ(refused.code, 61) << refused;
  // The request number the refused ticket consumed.
  const std::uint16_t refused_number = h_.Ofd().Received().back().header.ReqNum;

  h_.Ofd().Push(TicketAnswer("2"));
  const TAnswer sold = Trade(Sale({Commodity("A", 100)}, 100));
  ASSERT_EQ(sold.code, 0) << sold;
  // Received() answers a copy: the header is kept by value, not through a reference into it.
  const auto next = h_.Ofd().Received().back().header;
  EXPECT_EQ(next.token, 4242u);
  // The next sale must use the new token and the request number after the refused one, wrapping in
  // 16 bits as the cast does.
  EXPECT_EQ(next.ReqNum, static_cast<std::uint16_t>(refused_number + 1))
      << "request number " << refused_number << " reused after the OFD refused it";
  // Only the accepted sale is journalled; the refused ticket changed the register's token and
  // number but left no journal row.
  EXPECT_EQ(JournalledTickets().size(), 1u);
}

}  // namespace
}  // namespace korvane::service_test
