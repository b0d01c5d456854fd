// Cash in and out, reports, the journal and log files over real HTTP against the service in this
// process and the fake OFD.
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "service/testing/endpoint_test.h"
#include "service/testing/transaction_period_cases.h"

namespace korvane::service_test {
namespace {

namespace json = boost::json;

using fakes::HeaderOf;

// Fixture whose helpers all address register kOfd unless told otherwise, so each test reads as a
// sequence of endpoint calls on one till with the administrator's PIN by default.
class DocumentEndpointsTest : public EndpointTest {
 protected:
  // Every test needs the register to exist; a non-positive ID stops the test before any call that
  // would fail for an unrelated reason.
  void SetUp() override {
    reg_id_ = SavedID(kOfd);
    ASSERT_GT(reg_id_, 0);
  }
  // Operation 0 deposits and 1 withdraws, as the tests below use it; a PIN is passed only to check
  // refusals.
  TAnswer Money(int operation, double sum, std::string_view pin = kAdminPin) {
    return h_.Call("MoneyPlacement",
                   Body({{"kkm_ofd_id", kOfd}, {"operation", operation}, {"sum", sum}}), pin);
  }
  // Report types as the tests use them: 0 closes the shift (Z), 1 is the X report, 2 the sections
  // and 3 the cashiers.
  TAnswer Report(int type, std::string_view pin = kAdminPin) {
    return h_.Call("ZXReport", Body({{"kkm_ofd_id", kOfd}, {"report_type", type}}), pin);
  }
  // The register number is set last, so it overrides any kkm_ofd_id a caller put in the filter.
  TAnswer List(json::object filter = {}) {
    filter["kkm_ofd_id"] = kOfd;
    return h_.Call("GetTransactionList", Body(filter));
  }
  // Ids come back in the answer's order, newest first; a failed call records a failure but still
  // returns, with an empty vector when the data are not an array.
  std::vector<std::int64_t> ListedIds(json::object filter = {}) {
    const TAnswer a = List(std::move(filter));
    EXPECT_EQ(a.code, 0) << a;
    std::vector<std::int64_t> ids;
    if (a.data.is_array())
      for (const auto& r : a.data.as_array()) ids.push_back(r.at("id").to_number<std::int64_t>());
    return ids;
  }
  // Counts rows of every register, over a connection of its own, so it sees what the service has
  // committed.
  std::int64_t JournalCount() {
    auto c = NewFDConnection(kKorvaneDBConnection);
    return QueryOpenSQL(*c, "SELECT COUNT(*) AS n FROM `operations`").Row(0).AsInt64("n");
  }

  // The register number the fixture saves; reg_id_ holds the database ID that saving returned.
  static constexpr std::int64_t kOfd = 3001;
  std::int64_t reg_id_ = 0;
};

TEST_F(DocumentEndpointsTest, ShiftOfPlacementsAndReportsThenTheJournal) {
  // Command type 6 is the money placement, deposit or withdrawal alike.
  const TAnswer deposit = Money(0, 5000);
  ASSERT_EQ(deposit.code, 0) << deposit;
  EXPECT_EQ(deposit.data.at("command_type"), 6);
  EXPECT_EQ(deposit.data.at("body").at("operation"), 0);
  const TAnswer withdrawal = Money(1, 2000, kAdminPin);
  ASSERT_EQ(withdrawal.code, 0) << withdrawal;

  const TAnswer x = Report(1);
  ASSERT_EQ(x.code, 0) << x;
  EXPECT_EQ(x.data.at("command_type"), 3);
  EXPECT_EQ(x.data.at("report_type"), 1);
  // No sale was made, so all five payment totals are zero.
  EXPECT_EQ(x.data.at("total_payments"), json::array({0, 0, 0, 0, 0}));
  EXPECT_TRUE(x.data.at("body").at("shift_number").is_number());

  // Newest first; [6] lists the placements only, [5, 7] everything.
  const std::vector<std::int64_t> all = ListedIds();
  // Three rows, newest first: all[0] the X report, all[1] the withdrawal, all[2] the deposit.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_GT(all[0], all[1]);
  EXPECT_GT(all[1], all[2]);
  EXPECT_EQ(ListedIds({{"command_type_list", json::array({6})}}),
            (std::vector<std::int64_t>{all[1], all[2]}));
  EXPECT_EQ(ListedIds({{"command_type_list", json::array({5, 7})}}), all);
  EXPECT_EQ(ListedIds({{"transaction_id", all[2]}}), (std::vector<std::int64_t>{all[2]}));
  // Transaction ID 0 filters nothing, unlike a real ID, which narrows the list to that one row.
  EXPECT_EQ(ListedIds({{"transaction_id", 0}}), all);
  const TAnswer listed = List({{"command_type_list", json::array({6})}});
  // Listed rows carry the request body as sent, with the sum as a plain number, while
  // GetTransaction below gives it as an object.
  EXPECT_EQ(listed.data.at(0).at("body"), json::parse(R"({"operation":1,"sum":2000})"));
  EXPECT_EQ(listed.data.at(1).at("body"), json::parse(R"({"operation":0,"sum":5000})"));
  // A fiscal number carrying SQL text is a value, never SQL: no ticket matches, the rest stays.
  EXPECT_EQ(ListedIds({{"fiscal_id", "x' OR '1'='1'; DROP TABLE operations; --"}}), all);
  // The table still holds all three rows after the filter above.
  EXPECT_EQ(JournalCount(), 3);

  // One row with its whole message; another register's row is not this register's.
  const TAnswer one =
      h_.Call("GetTransaction", Body({{"kkm_ofd_id", kOfd}, {"transaction_id", all[2]}}));
  ASSERT_EQ(one.code, 0) << one;
  EXPECT_EQ(one.data.at("command"), 6);
  EXPECT_TRUE(one.data.at("body").at("sum").is_object()) << "the stored message as JSON";
  // A second register is saved so the deposit's ID can be asked for under a number that exists but
  // does not own it; 43 is the same code as for a row that does not exist.
  SavedID(3002);
  const TAnswer foreign =
      h_.Call("GetTransaction", Body({{"kkm_ofd_id", 3002}, {"transaction_id", all[2]}}));
  EXPECT_EQ(foreign.code, 43) << foreign;

  // The deposit again, answered as MoneyPlacement answers it; the X report from its row.
  const TAnswer rows = List();
  // The oldest row, index 2, is the deposit; index 0 is the X report.
  const auto& deposit_row = rows.data.at(2);
  const TAnswer again = h_.Call(
      "GetDocument", Body({{"kkm_ofd_id", kOfd},
                           {"fr_shift_number", deposit_row.at("fr_shift_number")},
                           {"shift_document_number", deposit_row.at("shift_document_number")}}));
  ASSERT_EQ(again.code, 0) << again;
  EXPECT_EQ(again.data.at("command_type"), 6);
  EXPECT_EQ(again.data.at("body").at("operation"), 0);
  const auto& x_row = rows.data.at(0);
  const TAnswer x_again =
      h_.Call("GetDocument", Body({{"kkm_ofd_id", kOfd},
                                   {"fr_shift_number", x_row.at("fr_shift_number")},
                                   {"shift_document_number", x_row.at("shift_document_number")}}));
  ASSERT_EQ(x_again.code, 0) << x_again;
  EXPECT_EQ(x_again.data.at("command_type"), 3);

  // A damaged stored row is left out and the rest is listed.
  Exec("UPDATE `operations` SET `request_data` = NULL WHERE `ID` = " + std::to_string(all[1]));
  EXPECT_EQ(ListedIds(), (std::vector<std::int64_t>{all[0], all[2]}));
}

TEST_F(DocumentEndpointsTest, AWholeShiftWithSalesThenTheJournal) {
  // The register withdraws its cash before a close.
  ASSERT_EQ(SaveKKM(kOfd, kAdminPin, {{"auto_withdraw_money", true}}).code, 0);
  // Each sale queues the fake OFD's answer with its fiscal number first, so the answers line up
  // with the calls; one item of section 7 at the given sum, paid with the given payment type and
  // amount.
  const auto sale = [&](int operation, double sum, int payment_type, double paid,
                        const std::string& fiscal) {
    h_.Ofd().Push(TicketAnswer(fiscal));
    return h_.Call(
        "TradeOperation",
        Body({{"kkm_ofd_id", kOfd},
              {"operation", operation},
              {"items", json::array{json::object{{"type", 1},
                                                 {"commodity",
                                                  {{"name", "Tea"},
                                                   {"section_code", "7"},
                                                   {"measure_unit_code", "796"},
                                                   {"quantity", 1},
                                                   {"price", sum},
                                                   {"sum", sum}}}}}},
              {"payments", json::array{json::object{{"type", payment_type}, {"sum", paid}}}}}));
  };
  // The drawer's cash in whole bills from a report's body.
  const auto cash = [](const TAnswer& a) {
    return a.data.at("body").at("cash_sum").at("bills").to_number<std::int64_t>();
  };
  // The report the service last sent to the fake OFD, to compare with what it answered over HTTP.
  const auto sent_report = [&] {
    const auto frames = h_.Ofd().Received();
    return frames.back().request.report().zx_report();
  };

  ASSERT_EQ(Money(0, 5000).code, 0);
  const TAnswer sold = sale(2, 1000, 0, 1500, "F-1000");
  ASSERT_EQ(sold.code, 0) << sold;
  // 1500 paid for 1000 leaves 500 change.
  EXPECT_EQ(sold.data.at("body").at("amounts").at("change").at("bills"), 500);
  ASSERT_EQ(sale(3, 300, 0, 300, "F-300").code, 0);  // a refund of a sale, paid out in cash
  ASSERT_EQ(sale(2, 700, 1, 700, "F-700").code, 0);  // by card: the drawer does not move

  // X report: 5000 + 1000 - 300 in the drawer; revenue 1000 - 300 + 700.
  fakes::TOfdScript echo = fakes::TOfdScript::Result(0);
  echo.echo_report = true;
  h_.Ofd().Push(echo);
  const TAnswer x = Report(1);
  ASSERT_EQ(x.code, 0) << x;
  EXPECT_EQ(cash(x), 5700);
  EXPECT_EQ(x.data.at("body").at("revenue").at("sum").at("bills"), 1400);
  // 700 in cash (1000 sold minus 300 refunded) and 700 by card.
  EXPECT_EQ(x.data.at("total_payments"), json::array({700, 700, 0, 0, 0}));
  {
    const auto report = sent_report();
    ASSERT_EQ(report.ticket_operations_size(), 2);
    const auto& sells = report.ticket_operations(0);
    EXPECT_EQ(sells.operation(), proto::common::OPERATION_SELL);
    EXPECT_EQ(sells.tickets_count(), 2u);
    // Two sales, 1000 in cash and 700 by card, make 1700; the 300 refund is counted apart.
    EXPECT_EQ(sells.tickets_sum().bills(), 1700u);
    EXPECT_EQ(sells.change_sum().bills(), 500u);
    const auto& refunds = report.ticket_operations(1);
    EXPECT_EQ(refunds.operation(), proto::common::OPERATION_SELL_RETURN);
    EXPECT_EQ(refunds.tickets_count(), 1u);
    EXPECT_EQ(refunds.tickets_sum().bills(), 300u);
    ASSERT_EQ(report.money_placements_size(), 1);
    // Only the 5000 deposit, since the withdrawal comes after this report.
    EXPECT_EQ(report.money_placements(0).operations_sum().bills(), 5000u);
  }

  // The drawer goes from 5700 to 3700.
  ASSERT_EQ(Money(1, 2000).code, 0);
  const TAnswer sections = Report(2);
  ASSERT_EQ(sections.code, 0) << sections;
  const json::array& by_section = sections.data.at("body").at("sectionsList").as_array();
  ASSERT_EQ(by_section.size(), 2u) << "sales and refunds of section 7, once per operation";
  EXPECT_EQ(by_section[0].at("section_code"), "7");
  EXPECT_EQ(by_section[0].at("operationsList").at(0).at("sum").at("bills"), 1700);
  EXPECT_EQ(by_section[1].at("operationsList").at(0).at("sum").at("bills"), 300);
  const TAnswer cashiers = Report(3);
  ASSERT_EQ(cashiers.code, 0) << cashiers;
  EXPECT_EQ(cashiers.data.at("body").at("sectionsList").at(0).at("section_code"),
            "[1] Administrator");

  // Z report: the 3700 left are withdrawn first, then the shift closes.
  h_.Ofd().Push(fakes::TOfdScript::Result(0));
  h_.Ofd().Push(echo);
  const TAnswer z = Report(0);
  ASSERT_EQ(z.code, 0) << z;
  EXPECT_EQ(z.data.at("command_type"), 3);
  EXPECT_EQ(z.data.at("report_type"), 0);
  EXPECT_EQ(z.data.at("total_payments"), json::array({700, 700, 0, 0, 0}));
  const auto frames = h_.Ofd().Received();
  ASSERT_GE(frames.size(), 2u);
  const auto& withdrawal = frames[frames.size() - 2].request;
  EXPECT_EQ(withdrawal.command(), proto::message::COMMAND_MONEY_PLACEMENT);
  // 5700 minus the 2000 withdrawn leaves 3700, all taken out before the close.
  EXPECT_EQ(withdrawal.money_placement().sum().bills(), 3700u);
  const auto& close = frames.back().request.close_shift();
  EXPECT_TRUE(close.withdraw_money());
  EXPECT_EQ(close.z_report().cash_sum().bills(), 0u);
  // A deposit after the close opens the next shift: its number is one higher and its document
  // counter restarts at 1.
  const TAnswer next = Money(0, 100);
  ASSERT_EQ(next.code, 0) << next;
  EXPECT_EQ(next.data.at("fr_shift_number").to_number<std::int64_t>(),
            z.data.at("fr_shift_number").to_number<std::int64_t>() + 1);
  EXPECT_EQ(next.data.at("shift_document_number"), 1);

  // The journal: eight documents of the first shift and the next shift's deposit.
  const TAnswer listed = List();
  ASSERT_EQ(listed.code, 0) << listed;
  const json::array& rows = listed.data.as_array();
  ASSERT_EQ(rows.size(), 9u);
  std::vector<std::int64_t> commands;
  for (const auto& r : rows) commands.push_back(r.at("command").to_number<std::int64_t>());
  // Newest first: next shift's deposit, close, automatic withdrawal, withdrawal, X report, the
  // three tickets, first deposit; the sections and cashiers reports leave no row, which is why
  // there are eight for the first shift.
  EXPECT_EQ(commands, (std::vector<std::int64_t>{6, 2, 6, 6, 3, 1, 1, 1, 6}));
  EXPECT_EQ(ListedIds({{"command_type_list", json::array({5, 7})}}), ListedIds());
  EXPECT_EQ(ListedIds({{"command_type_list", json::array({6})}}).size(), 4u);
  const std::vector<std::int64_t> by_fiscal =
      ListedIds({{"fiscal_id", "F-300"}, {"command_type_list", json::array({2})}});
  ASSERT_EQ(by_fiscal.size(), 2u) << "the close and the one ticket with that number";
  EXPECT_EQ(by_fiscal[0], rows[1].at("id").to_number<std::int64_t>());
  EXPECT_EQ(by_fiscal[1], rows[6].at("id").to_number<std::int64_t>());
  // A period ending long before today lists nothing; one starting then lists everything.
  EXPECT_EQ(ListedIds({{"period_end", "2000-01-01T00:00:00.000"}}).size(), 0u);
  EXPECT_EQ(ListedIds({{"period_start", "2000-01-01T00:00:00.000"}, {"transaction_id", 0}}),
            ListedIds());
  // Every listed row can be fetched by its ID and keeps its command.
  for (const auto& r : rows) {
    const TAnswer one =
        h_.Call("GetTransaction", Body({{"kkm_ofd_id", kOfd}, {"transaction_id", r.at("id")}}));
    ASSERT_EQ(one.code, 0) << one;
    EXPECT_EQ(one.data.at("command"), r.at("command"));
  }

  const auto document = [&](const json::value& row) {
    return h_.Call("GetDocument",
                   Body({{"kkm_ofd_id", kOfd},
                         {"fr_shift_number", row.at("fr_shift_number")},
                         {"shift_document_number", row.at("shift_document_number")}}));
  };
  // Row 7 is the 1000 sale, returned with its fiscal number and the fake OFD's QR text.
  const TAnswer again = document(rows[7]);
  ASSERT_EQ(again.code, 0) << again;
  EXPECT_EQ(again.data.at("command_type"), 1);
  EXPECT_EQ(again.data.at("fiscal_id"), "F-1000");
  EXPECT_EQ(again.data.at("qr_code"), "http://check.example/?i=F-1000");
  const TAnswer z_again = document(rows[1]);
  ASSERT_EQ(z_again.code, 0) << z_again;
  EXPECT_EQ(z_again.data.at("command_type"), 2);
  const TAnswer deposit_again = document(rows[8]);
  ASSERT_EQ(deposit_again.code, 0) << deposit_again;
  EXPECT_EQ(deposit_again.data.at("command_type"), 6);
  EXPECT_EQ(deposit_again.data.at("body").at("sum").at("bills"), 5000);
}

TEST_F(DocumentEndpointsTest, FailureCodes) {
  // A cashier bound to this register, to check that reports and lists are refused by role rather
  // than binding.
  SaveOperator(kCashierPin, lrCashier, {reg_id_});
  struct Case {
    const char* what;
    TAnswer answer;
    std::int64_t code;
  };
  // Every call is made while the array is built, in order, before any code is checked; 0.004
  // rounds to a zero sum, and 1000000 exceeds an empty drawer.
  const Case cases[] = {
      {"no PIN", Money(0, 100, ""), 5},
      {"operation 2", Money(2, 100), 2},
      {"sum 0", Money(0, 0), 2},
      {"a deposit carried as 0.00", Money(0, 0.004), 2},
      {"a withdrawal carried as 0.00", Money(1, 0.004), 2},
      {"more than the drawer holds", Money(1, 1000000), 58},
      {"a cashier's report", Report(1, kCashierPin), 5},
      {"report type 4", Report(4), 2},
      {"unknown register", h_.Call("ZXReport", Body({{"kkm_ofd_id", 9999}, {"report_type", 1}})),
       17},
      {"misfit body", h_.Call("MoneyPlacement", R"({"kkm_ofd_id": "many"})"), 73},
      {"a cashier's list", h_.Call("GetTransactionList", Body({{"kkm_ofd_id", kOfd}}), kCashierPin),
       5},
      {"shift 0",
       h_.Call("GetDocument",
               Body({{"kkm_ofd_id", kOfd}, {"fr_shift_number", 0}, {"shift_document_number", 1}})),
       2},
      {"no such document",
       h_.Call("GetDocument",
               Body({{"kkm_ofd_id", kOfd}, {"fr_shift_number", 77}, {"shift_document_number", 1}})),
       37},
      {"no such row",
       h_.Call("GetTransaction", Body({{"kkm_ofd_id", kOfd}, {"transaction_id", 12345}})), 43},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer.code, c.code) << c.what << ": " << c.answer;
  // None of the refused calls left a journal row.
  EXPECT_EQ(JournalCount(), 0) << "a refused withdrawal journals nothing";
}

// The shared period cases run here against SQLite; the PostgreSQL and MySQL instances are in the
// dbtest file.
INSTANTIATE_TEST_SUITE_P(SQLite, TransactionPeriodTest, ::testing::Values(TPeriodBackend{"SQLite", ""}),
                         [](const auto& info) { return info.param.name; });

TEST_F(DocumentEndpointsTest, LogFileAsZipAndRefusedNames) {
  const std::string day = FormatDate(Now());
  // Posts raw so the status and headers are seen; an empty PIN sends no Authorization header.
  auto get = [&](const std::string& body, std::string_view pin = kAdminPin) {
    std::string headers;
    if (!pin.empty()) headers = "Authorization: Bearer " + std::string(pin) + "\r\n";
    return fakes::Http(h_.Port(), "POST", "/GetLogFile", body, headers);
  };
  // "CC" yields the service's own log for today, zipped under a name built from the date.
  const auto zip = get(R"({"p": "CC"})");
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->status, 200) << zip->body;
  EXPECT_EQ(HeaderOf(zip->head, "Content-Type"), "application/save");
  EXPECT_EQ(HeaderOf(zip->head, "Content-Disposition"),
            "attachment; filename=\"" + day + "_Korvane.zip\"");
  zip_error_t error;
  zip_error_init(&error);
  // The last-but-one argument 0 keeps libzip from freeing the response body it reads from.
  zip_source_t* source = zip_source_buffer_create(zip->body.data(), zip->body.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(archive, 0, 0, &st), 0);
  EXPECT_EQ(std::string(st.name), day + "_Korvane.log");
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  EXPECT_GT(st.size, 0u);
  zip_close(archive);

  // "prefix" wins over "p"; a register's own log.
  const auto own = get(R"({"p": "nothing", "prefix": "kkm_3001"})");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200) << own->body;

  // Links planted in the log directory: a day's file and a whole day's folder that lead out.
  const fs::path logs = h_.Dir() / "Omvela" / "LOGS";
  fs::create_symlink(h_.Dir() / "Korvane.conf", logs / day / (day + "_planted.log"));
  fs::create_directories(h_.Dir() / "outside");
  std::ofstream(h_.Dir() / "outside" / "2024-05-02_Korvane.log") << "not a log of this service";
  fs::create_directory_symlink(h_.Dir() / "outside", logs / "2024-05-02");
  // Each body names a bad date, a path, a NUL, a planted link or a day with no file; every one
  // must be refused the same way.
  for (const std::string body :
       {R"({"d": "2024-13-99"})", R"({"p": "../Korvane"})", R"({"p": "..\\Korvane"})",
        R"({"p": "/etc/passwd"})", R"({"p": "Korvane\u0000"})", R"({"d": "..//-..-.."})",
        R"({"date": "2024-05-0/"})", R"({"p": "planted"})", R"({"p": "cc", "d": "2024-05-02"})",
        R"({"d": "2024-01-01"})"}) {
    const auto refused = get(body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404) << body;
    EXPECT_EQ(HeaderOf(refused->head, "Content-Type"), "text/plain") << body;
    EXPECT_EQ(refused->body.rfind("GetLogFile exception: ", 0), 0u) << refused->body;
    EXPECT_EQ(refused->body.find('/'), std::string::npos) << refused->body;  // no machine path
  }
  // A day that does not fit the mask is today.
  const auto today = get(R"({"d": "../../../.."})");
  ASSERT_TRUE(today);
  EXPECT_EQ(today->status, 200);
  // The envelope call with no PIN is refused with code 5.
  EXPECT_EQ(h_.Call("GetLogFile", "{}", "").code, 5);
}

// Who may download which log: the service's own logs are every tenant's requests (the
// service's administrator's alone), a register's log its sales. A refusal is the 71 envelope
// with no file in it.
TEST_F(DocumentEndpointsTest, LogFileOnlyForThoseWhoMaySeeIt) {
  constexpr std::string_view kOtherAdmin = "5151", kCashier = "6262", kSenior = "7373";
  SaveOperator(kOtherAdmin, 1);
  ASSERT_EQ(SaveKKM(5678, kOtherAdmin).code, 0);  // another administrator's register
  SaveOperator(kCashier, 3, json::array{reg_id_});
  SaveOperator(kSenior, 2);
  struct TCase {
    std::string_view pin;
    std::string_view log;
    bool allowed;
  };
  // The service's administrator sees its own logs and registers but not another administrator's
  // register; the other administrator sees only its own register, not a set-aside _old1 log; the
  // cashier only its bound register, in any letter case, nothing with extra characters.
  const TCase cases[] = {
      {kAdminPin, "CC", true},        {kAdminPin, "DB", true},
      {kAdminPin, "kkm_3001", true},  {kAdminPin, "kkm_5678", false},
      {kAdminPin, "planted", true},   {kOtherAdmin, "kkm_5678", true},
      {kOtherAdmin, "kkm_3001", false}, {kOtherAdmin, "cc", false},
      {kOtherAdmin, "DB", false},     {kOtherAdmin, "Korvane", false},
      {kOtherAdmin, "", false},       {kOtherAdmin, "kkm_5678_old1", false},
      {kCashier, "kkm_3001", true},   {kCashier, "KKM_3001", true},
      {kCashier, "kkm_5678", false},  {kCashier, "CC", false},
      {kCashier, "DB", false},        {kCashier, "", false},
      {kCashier, "Korvane", false},   {kCashier, "database", false},
      {kCashier, "kkm_9999", false},  {kCashier, "kkm_3001x", false},
      {kCashier, "../kkm_3001", false}, {kSenior, "kkm_3001", false},
      {kSenior, "CC", false},
  };
  for (const auto& c : cases) {
    const std::string body = Body({{"p", c.log}});
    const auto r = fakes::Http(h_.Port(), "POST", "/GetLogFile", body,
                               "Authorization: Bearer " + std::string(c.pin) + "\r\n");
    ASSERT_TRUE(r);
    const std::string what = std::string(c.pin) + " " + std::string(c.log);
    if (c.allowed) {
      // Allowed may still be 404 when that log has no file today, but never the JSON refusal.
      EXPECT_TRUE(r->status == 200 || r->status == 404) << what << ": " << r->status;
      EXPECT_NE(HeaderOf(r->head, "Content-Type"), "application/json") << what;
    } else {
      // A refusal is a 401 JSON envelope with code 71 and no attachment.
      EXPECT_EQ(r->status, 401) << what;
      EXPECT_EQ(HeaderOf(r->head, "Content-Type"), "application/json") << what;
      EXPECT_EQ(HeaderOf(r->head, "Content-Disposition"), "") << what;
      EXPECT_NE(r->body.find("\"response_code\": 71"), std::string::npos) << what << r->body;
    }
  }
  // An unknown PIN gets code 5 before any log is looked at.
  EXPECT_EQ(h_.Call("GetLogFile", R"({"p": "kkm_3001"})", "9999").code, 5);
}

// Administrator A deletes its register and administrator B adds one under the same number: B's
// log starts with B's register, today and on past days; A's stays for the service's
// administrator.
TEST_F(DocumentEndpointsTest, LogOfANumberAddedAgainHoldsOnlyTheNewRegister) {
  constexpr std::string_view kA = "5151", kB = "6161";
  constexpr std::int64_t kNumber = 4321;
  SaveOperator(kA, 1);
  SaveOperator(kB, 1);
  const std::string today = FormatDate(Now());
  const fs::path logs = h_.Dir() / "Omvela" / "LOGS";
  auto file = [&](const std::string& day, const std::string& name) {
    return logs / day / (day + "_" + name + ".log");
  };
  // A file as it is once every line handed to the logger so far is written.
  auto read = [](const fs::path& p) {
    SyncInMainThread([] {});
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The log as downloaded: the text of the archive's one entry, or the status when it is not 200.
  auto download = [&](std::string_view pin, const std::string& name,
                      const std::string& day) -> std::string {
    SyncInMainThread([] {});  // every line handed over so far is in the file
    const auto r = fakes::Http(h_.Port(), "POST", "/GetLogFile", Body({{"p", name}, {"d", day}}),
                               "Authorization: Bearer " + std::string(pin) + "\r\n");
    // Failures come back as text so comparisons with "404" or "401" work directly.
    if (!r) return "no answer";
    if (r->status != 200) return std::to_string(r->status);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(r->body.data(), r->body.size(), 0, &error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) return "no archive";
    std::string text;
    // Only the first entry is read; an archive without one gives an empty text.
    if (zip_file_t* entry = zip_fopen_index(archive, 0, 0)) {
      char buffer[4096];
      for (zip_int64_t n; (n = zip_fread(entry, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
      zip_fclose(entry);
    }
    zip_close(archive);
    return text;
  };

  // A's register writes to the plain-named log at once; the test then adds a past day and a line
  // of its own for today.
  ASSERT_EQ(SaveKKM(kNumber, kA).code, 0);
  const std::string name = "kkm_" + std::to_string(kNumber);
  ASSERT_FALSE(read(file(today, name)).empty()) << "the register logs its exchange";
  fs::create_directories(logs / "2024-05-01");
  std::ofstream(file("2024-05-01", name)) << "A's past day: 3461 tickets\r\n";
  std::ofstream(file(today, name), std::ios::app) << "A's sale of today\r\n";
  ASSERT_EQ(h_.Call("DeleteKKM", Body({{"ofd_id", kNumber}}), kA).code, 0);
  // A's today file as it stands after the delete, to compare with its set-aside copy later.
  const std::string a_today = read(file(today, name));

  ASSERT_EQ(SaveKKM(kNumber, kB).code, 0);
  const std::string b_today = download(kB, name, today);
  // B's download is exactly the file now under the plain name, holding B's exchange and none of
  // A's lines.
  EXPECT_EQ(b_today, read(file(today, name)));
  EXPECT_NE(b_today.find("RequestRegInfo"), std::string::npos) << "B's own exchange: " << b_today;
  EXPECT_EQ(b_today.find("A's sale"), std::string::npos) << b_today.substr(0, 300);
  // A's past day was moved with the rest, so B finds nothing there.
  EXPECT_EQ(download(kB, name, "2024-05-01"), "404");
  // A's days went aside whole: B's lines went on to B's own file only.
  EXPECT_EQ(read(file(today, name + "_old1")), a_today);
  EXPECT_EQ(download(kAdminPin, name + "_old1", today), a_today);
  EXPECT_EQ(download(kAdminPin, name + "_old1", "2024-05-01"), "A's past day: 3461 tickets\r\n");
  // Only the service's administrator may read the set-aside log; A and B are both refused.
  for (std::string_view pin : {kA, kB}) EXPECT_EQ(download(pin, name + "_old1", today), "401");
  // A register added under a number with no earlier log keeps the plain name.
  const std::string fresh = "kkm_" + std::to_string(kNumber + 1);
  // A number never used before gets no _old1 file.
  ASSERT_EQ(SaveKKM(kNumber + 1, kB).code, 0);
  EXPECT_EQ(download(kB, fresh, today), read(file(today, fresh)));
  EXPECT_FALSE(fs::exists(file(today, fresh + "_old1")));
}

}  // namespace
}  // namespace korvane::service_test
