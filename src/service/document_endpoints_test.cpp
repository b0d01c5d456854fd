// Cash in and out, reports, the journal and log files over real HTTP against the service in this
// process and the fake OFD.
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "service/service_http_harness.h"

namespace korvane::service_test {
namespace {

namespace json = boost::json;

// A header's value from the raw head of an answer (name without letter case).
std::string HeaderOf(const std::string& head, std::string name) {
  // The search runs on a lower-cased copy, but the value is cut from the original head, so its
  // letter case is kept; tolower keeps every length, so offsets in the copy match the head.
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading CRLF matches only a whole header name at the start of a line, so "Type" never
  // matches inside "Content-Type".
  const auto at = lower.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  // The value starts after CRLF, the name and ": ". For "content-type" (12 letters) found at 40,
  // it starts at 40 + 4 + 12 = 56.
  const auto from = at + 4 + name.size();
  // If the last header has no CRLF after it, find gives npos and substr takes the rest of the
  // head.
  return head.substr(from, head.find("\r\n", from) - from);
}

class DocumentEndpointsTest : public EndpointTest {
 protected:
  // Register kOfd is saved before each test, and its positive database id is kept so that
  // operators can be bound to it.
  void SetUp() override {
    reg_id_ = SavedID(kOfd);
    ASSERT_GT(reg_id_, 0);
  }
  TAnswer Money(int operation, double sum, std::string_view pin = kAdminPin) {
    return h_.Call("MoneyPlacement",
                   Body({{"kkm_ofd_id", kOfd}, {"operation", operation}, {"sum", sum}}), pin);
  }
  TAnswer Report(int type, std::string_view pin = kAdminPin) {
    return h_.Call("ZXReport", Body({{"kkm_ofd_id", kOfd}, {"report_type", type}}), pin);
  }
  // kkm_ofd_id is always set to kOfd, even over a value the filter already has.
  TAnswer List(json::object filter = {}) {
    filter["kkm_ofd_id"] = kOfd;
    return h_.Call("GetTransactionList", Body(filter));
  }
  // The ids are kept in the order the answer gives them; an answer that is not an array gives an
  // empty list, and the failed EXPECT is recorded.
  std::vector<std::int64_t> ListedIds(json::object filter = {}) {
    const TAnswer a = List(std::move(filter));
    EXPECT_EQ(a.code, 0) << a;
    std::vector<std::int64_t> ids;
    if (a.data.is_array())
      for (const auto& r : a.data.as_array()) ids.push_back(r.at("id").to_number<std::int64_t>());
    return ids;
  }
  // All rows of the operations table are counted, whatever register they belong to.
  std::int64_t JournalCount() {
    auto c = NewFDConnection(kKorvaneDBConnection);
    return QueryOpenSQL(*c, "SELECT COUNT(*) AS n FROM `operations`").Row(0).AsInt64("n");
  }

  static constexpr std::int64_t kOfd = 3001;
  std::int64_t reg_id_ = 0;
};

TEST_F(DocumentEndpointsTest, ShiftOfPlacementsAndReportsThenTheJournal) {
  const TAnswer deposit = Money(0, 5000);
  ASSERT_EQ(deposit.code, 0) << deposit;
  EXPECT_EQ(deposit.data.at("command_type"), 6);
  EXPECT_EQ(deposit.data.at("body").at("operation"), 0);
  const TAnswer withdrawal = Money(1, 2000, kAdminPin);
  ASSERT_EQ(withdrawal.code, 0) << withdrawal;

  // Report type 1 is the X report; no sales were made, so all five totals are zero.
  const TAnswer x = Report(1);
  ASSERT_EQ(x.code, 0) << x;
  EXPECT_EQ(x.data.at("command_type"), 3);
  EXPECT_EQ(x.data.at("report_type"), 1);
  EXPECT_EQ(x.data.at("total_payments"), json::array({0, 0, 0, 0, 0}));
  EXPECT_TRUE(x.data.at("body").at("shift_number").is_number());

  // Newest first; [6] lists the placements only, [5, 7] everything.
  const std::vector<std::int64_t> all = ListedIds();
  // There are three rows: the deposit, the withdrawal and the X report, with the newest first.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_GT(all[0], all[1]);
  EXPECT_GT(all[1], all[2]);
  // Filtering on command 6 leaves the withdrawal (all[1]) and the deposit (all[2]).
  EXPECT_EQ(ListedIds({{"command_type_list", json::array({6})}}),
            (std::vector<std::int64_t>{all[1], all[2]}));
  EXPECT_EQ(ListedIds({{"command_type_list", json::array({5, 7})}}), all);
  EXPECT_EQ(ListedIds({{"transaction_id", all[2]}}), (std::vector<std::int64_t>{all[2]}));
  // A transaction_id of 0 filters nothing.
  EXPECT_EQ(ListedIds({{"transaction_id", 0}}), all);
  const TAnswer listed = List({{"command_type_list", json::array({6})}});
  EXPECT_EQ(listed.data.at(0).at("body"), json::parse(R"({"operation":1,"sum":2000})"));
  EXPECT_EQ(listed.data.at(1).at("body"), json::parse(R"({"operation":0,"sum":5000})"));
  // A fiscal number carrying SQL text is a value, never SQL: no ticket matches, the rest stays.
  EXPECT_EQ(ListedIds({{"fiscal_id", "x' OR '1'='1'; DROP TABLE operations; --"}}), all);
  // The fiscal_id text left the table untouched: it still holds three rows.
  EXPECT_EQ(JournalCount(), 3);

  // One row with its whole message; another register's row is not this register's.
  const TAnswer one =
      h_.Call("GetTransaction", Body({{"kkm_ofd_id", kOfd}, {"transaction_id", all[2]}}));
  ASSERT_EQ(one.code, 0) << one;
  EXPECT_EQ(one.data.at("command"), 6);
  // The list gives sum as a plain number, but GetTransaction gives the stored message, where sum
  // is an object.
  EXPECT_TRUE(one.data.at("body").at("sum").is_object()) << "the stored message as JSON";
  // Register 3002 exists, so the lookup reaches the row and fails with 43 (not found) instead of
  // 17 (unknown register).
  SavedID(3002);
  const TAnswer foreign =
      h_.Call("GetTransaction", Body({{"kkm_ofd_id", 3002}, {"transaction_id", all[2]}}));
  EXPECT_EQ(foreign.code, 43) << foreign;

  // The deposit again, answered as MoneyPlacement answers it; the X report from its row.
  const TAnswer rows = List();
  // The list is newest first, so index 2 is the deposit and index 0 is the X report.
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
  // The withdrawal's row can no longer be read, so only the other two rows are listed.
  EXPECT_EQ(ListedIds(), (std::vector<std::int64_t>{all[0], all[2]}));
}

TEST_F(DocumentEndpointsTest, FailureCodes) {
  // The cashier is bound to this register, so a 5 below comes from the role and not from a missing
  // binding.
  SaveOperator(kCashierPin, lrCashier, {reg_id_});
  struct Case {
    const char* what;
    TAnswer answer;
    std::int64_t code;
  };
  // Every call runs as the array is built and in its order, so all of the requests are made before
  // any code is checked.
  const Case cases[] = {
      {"no PIN", Money(0, 100, ""), 5},
      {"operation 2", Money(2, 100), 2},
      {"sum 0", Money(0, 0), 2},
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
  // The withdrawal of 1000000 from an empty drawer was refused, and no other case wrote a row.
  EXPECT_EQ(JournalCount(), 0) << "a refused withdrawal journals nothing";
}

TEST_F(DocumentEndpointsTest, LogFileAsZipAndRefusedNames) {
  const std::string day = FormatDate(Now());
  auto get = [&](const std::string& body, std::string_view pin = kAdminPin) {
    std::string headers;
    // The PIN is sent as a Bearer token; an empty PIN sends no Authorization header.
    if (!pin.empty()) headers = "Authorization: Bearer " + std::string(pin) + "\r\n";
    return fakes::Http(h_.Port(), "POST", "/GetLogFile", body, headers);
  };
  const auto zip = get(R"({"p": "CC"})");
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->status, 200) << zip->body;
  EXPECT_EQ(HeaderOf(zip->head, "Content-Type"), "application/save");
  EXPECT_EQ(HeaderOf(zip->head, "Content-Disposition"),
            "attachment; filename=\"" + day + "_Korvane.zip\"");
  zip_error_t error;
  zip_error_init(&error);
  // The buffer source reads the body in place and does not free it, so zip->body must outlive
  // archive.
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

  for (const std::string body :
       {R"({"d": "2024-13-99"})", R"({"p": "../Korvane"})", R"({"p": "..\\Korvane"})",
        R"({"p": "/etc/passwd"})", R"({"p": "Korvane\u0000"})", R"({"d": "..//-..-.."})",
        R"({"date": "2024-05-0/"})"}) {
    const auto refused = get(body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404) << body;
    EXPECT_EQ(HeaderOf(refused->head, "Content-Type"), "text/plain") << body;
    // rfind at position 0 checks that the body starts with the prefix.
    EXPECT_EQ(refused->body.rfind("GetLogFile exception: ", 0), 0u) << refused->body;
  }
  // A day that does not fit the mask is today.
  const auto today = get(R"({"d": "../../../.."})");
  ASSERT_TRUE(today);
  EXPECT_EQ(today->status, 200);
  // Through the harness with no PIN, GetLogFile is refused with 5, as the other guarded endpoints
  // are.
  EXPECT_EQ(h_.Call("GetLogFile", "{}", "").code, 5);
}

}  // namespace
}  // namespace korvane::service_test
