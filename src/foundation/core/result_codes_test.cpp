/*
 * Checks the result-code table, the failure answers built from it and the README's table against
 * each other and against lists written out by hand here. kAssigned and kStatusOtherThan500 hold
 * the published names and statuses, so a change to result_code_list.h that moves a number or a
 * status fails here before callers see it. The wire tests drive a rest_test::TTestServer through
 * every thrown number and every byte code, comparing status, reason phrase and exact envelope
 * bytes with Envelope and Assigned. The last test parses the README's "Result codes" section and
 * compares it row by row with the list expanded through its macro.
 */
#include "foundation/core/result_codes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/testing/rest_service.h"

namespace korvane {
namespace {

// The published numbering, written out independently of the table under test.
const std::map<int, std::string_view> kAssigned = {
    {0, "ok"},
    {1, "unknown_result"},
    {2, "invalid_fields"},
    {3, "method_not_found"},
    {4, "method_execution_exception"},
    {5, "invalid_access_code"},
    {6, "settings_save_error"},
    {7, "kkm_save_error"},
    {8, "kkm_reginfo_request_error"},
    {9, "invalid_kkm_vendor_id"},
    {10, "kkm_delete_error"},
    {11, "access_code_incorrect"},
    {12, "access_code_already_used"},
    {13, "operator_save_error"},
    {14, "operator_update_error"},
    {15, "invalid_operator_code"},
    {16, "operator_delete_error"},
    {17, "invalid_kkm_credentials"},
    {18, "kkm_in_offline_mode_too_long"},
    {19, "db_error"},
    {20, "connection_error"},
    {21, "protobuf_serialization_error"},
    {22, "save_error"},
    {23, "send_error"},
    {24, "receive_error"},
    {25, "kkm_vendor_id_mismatch"},
    {26, "kkm_shift_state_is_opened"},
    {27, "kkm_status_is_ready_to_use"},
    {28, "protobuf_deserialization_error"},
    {29, "operation_failed"},
    {30, "forced_offline_mode"},
    {31, "shift_duration_is_too_long"},
    {32, "invalid_shift_number"},
    {33, "report_not_found"},
    {34, "invalid_report_type"},
    {35, "kkm_shift_state_is_not_opened"},
    {36, "invalid_local_date"},
    {37, "operation_not_found"},
    {38, "kkm_address_is_already_in_use"},
    {39, "invalid_operator_role"},
    {40, "kkm_ofd_id_is_already_in_use"},
    {41, "kkm_vendor_id_is_already_in_use"},
    {42, "invalid_kkm_token"},
    {43, "transaction_not_found"},
    {44, "items_list_undefined"},
    {45, "items_list_is_empty"},
    {46, "item_commodity_undefined"},
    {47, "item_quantity_is_incorrect"},
    {48, "item_discount_undefined"},
    {49, "item_markup_undefined"},
    {50, "unknown_item_type"},
    {51, "amounts_undefined"},
    {52, "amounts_total_is_incorrect"},
    {53, "money_value_is_negative"},
    {54, "sum_to_pay_is_incorrect"},
    {55, "card_sum_is_greater_than_total"},
    {56, "paid_sum_is_incorrect"},
    {57, "paid_sum_is_less_than_total"},
    {58, "not_enough_cash"},
    {59, "discount_sum_must_be_less_than_total"},
    {60, "taxation_type_is_incorrect"},
    {61, "invalid_kkm_ofd_id"},
    {62, "kkm_is_blocked"},
    {63, "discount_sum_is_negative"},
    {64, "markup_sum_is_negative"},
    {65, "discount_and_markup_are_mutually_exclusive"},
    {66, "operation_in_progress"},
    {67, "kkm_has_offline_queue"},
    {68, "kkm_locked_due_to_values_conflict"},
    {69, "kkm_is_busy_too_long"},
    {70, "kkm_is_not_initialized"},
    {71, "kkm_access_denied"},
    {72, "kkm_invalid_bindings"},
    {73, "source_object_deserialization_error"},
    {76, "kkm_shift_is_not_closed"},
    {77, "same_taxpayer_and_customer"},
    {78, "invalid_ofd_uid"},
    {81, "measure_unit_code_is_empty"},
    {82, "section_code_is_empty"},
    {83, "invalid_kkm_ofd"},
    {84, "invalid_ofd_response"},
    {86, "db_error_duplicates"},
    {88, "items_taxes_and_ticket_taxes_are_mutually_exclusive"},
    {89, "tax_percentage_is_already_present"},
    {94, "item_price_is_incorrect"},
    {95, "item_sum_is_incorrect"}};

// Walks all 97 slots, gaps included: a slot absent from kAssigned (74, 75, 79, 80, 85, 87, 90 to
// 93 and 96) must hold the empty text, so a name put in a wrong slot fails where it landed.
TEST(ResultCodes, EverySlotMatchesThePublishedNumbering) {
  // ASSERT, not EXPECT, because the loop indexes up to 96 and would read past a shorter array.
  ASSERT_EQ(ResponseText.size(), 97u);
  for (int code = 0; code < 97; ++code) {
    auto it = kAssigned.find(code);
    const std::string_view expected = it == kAssigned.end() ? "" : it->second;
    EXPECT_EQ(ResponseText[code], expected) << "slot " << code;
  }
}

// The HTTP status each code is answered with, written out independently of the code under test;
// every other code from 1 to 96 is answered with 500.
const std::map<int, int> kStatusOtherThan500 = {{2, 400},  {3, 404},  {5, 403},  {11, 400},
                                                {15, 400}, {17, 400}, {61, 400}, {71, 401},
                                                {72, 401}};

// The exact bytes of an answer's body, with a two-space indent, a newline after each member and
// none at the end; e.g. Envelope(19, "db_error") gives {, then   "response_code": 19, then
// "response_data": "db_error", then }, each on its own line.
std::string Envelope(int code, std::string_view data) {
  return "{\n  \"response_code\": " + std::to_string(code) + ",\n  \"response_data\": \"" +
         std::string(data) + "\"\n}";
}

// Empty for any number kAssigned lacks, which is what an unassigned slot holds.
std::string_view Assigned(int code) {
  const auto it = kAssigned.find(code);
  return it == kAssigned.end() ? "" : it->second;
}

// Every number a failure can carry, as a caller sees it: the status, its reason phrase and the
// envelope's bytes. Numbers outside 1..96 are answered as method_execution_exception.
TEST(ResultCodes, EveryFailureOnTheWire) {
  // Runs from -2 to 300 so that negatives, 0, the gaps, slot 96, 97 just past the table and
  // numbers beyond a byte are all thrown; each is thrown with and without a message, and the
  // expected answer is the same either way.
  rest_test::TTestServer server;
  for (int help = -2; help <= 300; ++help) {
    for (const bool with_message : {false, true}) {
      SCOPED_TRACE(std::to_string(help) + (with_message ? " with a message" : ""));
      // thrower is replaced for each case; its captures are copies because it stays stored in the
      // server after the iteration ends.
      server.thrower = [help, with_message] {
        if (with_message) throw CreateResultError(help, "a message of its own");
        throw CreateResultError(help);
      };
      auto rq = rest_test::MakeRequest(boost::beast::http::verb::get, "/fail");
      TRestResponse rs;
      server.DoCommandGet(rq, rs);
      // code is true for all of 1..96, gaps included: those keep their own number, with empty data
      // for a gap, while 0, negatives and 97 and up all collapse to code 4. E.g. help 3 expects
      // 404 with method_not_found, help 96 expects 500 with empty data, help 97 expects 500 with
      // method_execution_exception.
      const bool code = help >= 1 && help <= 96;
      const auto special = kStatusOtherThan500.find(help);
      const int status = code && special != kStatusOtherThan500.end() ? special->second : 500;
      EXPECT_EQ(rs.ResponseNo, status);
      // The phrase is compared with the server's own table, so this checks that status and phrase
      // belong together, not the wording.
      EXPECT_EQ(rs.ReasonPhrase, TBaseRestServer::GetHTTPStatusText(status));
      EXPECT_EQ(rs.ContentText, code ? Envelope(help, Assigned(help))
                                     : Envelope(4, "method_execution_exception"));
      // The log line is expected only for numbers in 1..96, at ltInfo, as [number / Exception]
      // followed by the slot text; e.g. help 19 expects "[19 / Exception] db_error".
      if (code) {
        EXPECT_TRUE(server.Logged("Method execution exception (\"fail\"): [" +
                                      std::to_string(help) + " / Exception] " +
                                      std::string(Assigned(help)),
                                  ltInfo));
      }
    }
  }
  // A slowed-down caller: 429 with code 1 and the message saying why.
  server.thrower = [] { throw EResultError::SlowedDown("wait your turn"); };
  auto rq = rest_test::MakeRequest(boost::beast::http::verb::get, "/fail");
  TRestResponse rs;
  server.DoCommandGet(rq, rs);
  // Unlike every answer above, this one carries a 429 status and a third member, message, while
  // the code stays 1.
  EXPECT_EQ(rs.ResponseNo, 429);
  EXPECT_EQ(rs.ReasonPhrase, "Too Many Requests");
  EXPECT_EQ(rs.ContentText,
            "{\n  \"response_code\": 1,\n  \"response_data\": \"unknown_result\",\n"
            "  \"message\": \"wait your turn\"\n}");
}

// Every byte code an answer can be built with, and every code's text as the log reads it.
TEST(ResultCodes, EveryCodeBuiltIntoAnAnswerAndNamed) {
  // Covers every value of the byte type TResultCode, so 97..255 are checked as well as the 97
  // slots.
  rest_test::TTestServer server;
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    TRestResponse rs;
    // Asks for a failure answer with status 500 and a given byte code; the body then depends on
    // the code alone: 0 is turned into 1 (unknown_result), 1..96 carry their slot's text (empty
    // for a gap), and e.g. 200 carries "unknown_error: 200".
    server.BuildHttpResponse(1, &rs, static_cast<TResultCode>(code), 500);
    // A failure's answer never says ok: 0 becomes unknown_result.
    EXPECT_EQ(rs.ContentText,
              code == 0   ? Envelope(1, "unknown_result")
              : code < 97 ? Envelope(code, Assigned(code))
                          : Envelope(code, "unknown_error: " + std::to_string(code)));
    // ResultCodeName differs from the answer at 0, where it gives "ok", and past the table it
    // gives the fixed "unknown_result_text" rather than the number.
    EXPECT_EQ(ResultCodeName(code), code < 97 ? Assigned(code) : "unknown_result_text");
    if (code >= 1 && code < 97) {
      // A failure without a message reads as its slot text, including the empty text of a gap.
      EXPECT_EQ(GetExceptionText(CreateResultError(code)), Assigned(code));
    }
  }
  // Ints outside the byte range, negative or large, take the same fallback as 97..255.
  EXPECT_EQ(ResultCodeName(-1), "unknown_result_text");
  EXPECT_EQ(ResultCodeName(1000), "unknown_result_text");
}

// Pins the text rule at its edges: within 1..96 the slot wins over any message, even when the slot
// is empty (96), while 97, -1 and exceptions the service did not raise give back their own
// message.
TEST(ResultCodes, ExceptionText) {
  EXPECT_EQ(GetExceptionText(CreateResultError(19)), "db_error");
  EXPECT_EQ(GetExceptionText(CreateResultError(19, "Unknown DBDriverID")), "db_error");
  EXPECT_EQ(GetExceptionText(CreateResultError(96, "kept quiet")), "");
  EXPECT_EQ(GetExceptionText(CreateResultError(97, "beyond the table")), "beyond the table");
  EXPECT_EQ(GetExceptionText(CreateResultError(-1, "negative")), "negative");
  EXPECT_EQ(GetExceptionText(std::runtime_error("")), "");
  EXPECT_EQ(GetExceptionText(std::runtime_error("platform failure")), "platform failure");
  // A plain std::runtime_error carries no help context and reads as 0, a number IsResultCode
  // rejects.
  EXPECT_EQ(GetHelpContext(std::runtime_error("x")), 0);
  EXPECT_FALSE(IsResultCode(0));
  EXPECT_TRUE(IsResultCode(96));
  EXPECT_FALSE(IsResultCode(97));
}

TEST(ResultCodes, RecordsAndProxy) {
  TResultRecord r;
  // Checks all 256 byte values, not only assigned codes, so exactly 0, 20 and 42 may count as
  // positive.
  for (int code = 0; code < 256; ++code) {
    r.ResultCode = static_cast<TResultCode>(code);
    EXPECT_EQ(r.isPositive(), code == 0 || code == 20 || code == 42) << code;
  }
  r.ResultCode = 42;
  r.ResultText = "token";
  // Clear must reset both the code and the text.
  r.Clear();
  EXPECT_EQ(r.ResultCode, 0);
  EXPECT_TRUE(r.ResultText.empty());

  TProxyRecord p;
  // isActual needs both parts: port 0 or an empty host makes the proxy not actual, whatever the
  // credentials.
  p.Create("proxy", 0, "u", "p");
  EXPECT_FALSE(p.isActual());
  p.Create("", 1080, "u", "p");
  EXPECT_FALSE(p.isActual());
  p.Create("proxy", 1080, "u", "p");
  EXPECT_TRUE(p.isActual());
}

// The README's table of result codes is what callers read: every code of the list, with its name
// and status as the service answers them, and not one more.
TEST(ResultCodes, TheReadmeTableListsEveryCodeAsAnswered) {
  // KORVANE_README names the file to read; without it the test stops here rather than passing on
  // an empty section.
  std::ifstream in(KORVANE_README);
  ASSERT_TRUE(in) << KORVANE_README;
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const auto start = readme.find("\n## Result codes\n");
  ASSERT_NE(start, std::string::npos) << "README.md has no section \"Result codes\"";
  // The section runs from its heading to the next second-level heading; if there is none, end is
  // npos and substr takes the rest of the file, since a length past the end is clamped.
  const auto end = readme.find("\n## ", start + 1);
  std::istringstream section(readme.substr(start, end - start));

  struct TRow {
    std::string name;
    int status;
    bool operator==(const TRow&) const = default;
  };
  std::map<int, TRow> listed;
  for (std::string line; std::getline(section, line);) {
    // | code | `name` | HTTP | meaning | caller |
    std::vector<std::string> cells;
    // Splits a row at each bar, starting after the leading one; text after the last bar is
    // dropped, so "| 19 | `db_error` | 500 | m | c |" yields five cells, and a line not starting
    // with a bar yields none.
    for (std::size_t at = 1; line.size() > 1 && line[0] == '|' && at < line.size();) {
      const auto bar = line.find('|', at);
      if (bar == std::string::npos) break;
      std::string cell = line.substr(at, bar - at);
      // An all-space cell ends up empty: find_first_not_of gives npos, erase(0, npos) clears it,
      // and then find_last_not_of's npos + 1 wraps to 0.
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
      at = bar + 1;
    }
    // Only rows of five cells whose first cell is all digits count, which skips the header row,
    // the dashed separator and lines of any other shape.
    if (cells.size() != 5 || cells[0].empty() ||
        cells[0].find_first_not_of("0123456789") != std::string::npos)
      continue;
    SCOPED_TRACE(line);
    EXPECT_FALSE(cells[3].empty() || cells[4].empty()) << "a code without meaning or advice";
    const std::string& name = cells[1];
    // The name must be in backticks; they are stripped before comparing with the list's bare name.
    ASSERT_TRUE(name.size() > 2 && name.front() == '`' && name.back() == '`');
    // emplace fails on a number already listed, so a duplicate row is reported instead of
    // overwriting the first.
    EXPECT_TRUE(listed.emplace(std::stoi(cells[0]), TRow{name.substr(1, name.size() - 2),
                                                          std::stoi(cells[2])})
                    .second)
        << "listed twice";
  }

  std::map<int, TRow> answered;
// Expands the list itself, stringizing each name, so the expected rows come from what the service
// compiles, not from kAssigned.
#define KORVANE_RESULT_CODE_ROW(number, name, status) answered[number] = TRow{#name, status};
  KORVANE_RESULT_CODES(KORVANE_RESULT_CODE_ROW)
#undef KORVANE_RESULT_CODE_ROW
  for (const auto& [code, row] : answered) {
    const auto it = listed.find(code);
    if (it == listed.end()) {
      ADD_FAILURE() << "code " << code << " (" << row.name << ") is not in README.md";
      continue;
    }
    EXPECT_EQ(it->second.name, row.name) << "code " << code;
    EXPECT_EQ(it->second.status, row.status) << "code " << code << " (" << row.name << ")";
  }
  // The reverse direction: a README row for a number not in the list fails, so a removed code
  // cannot stay documented.
  for (const auto& [code, row] : listed)
    EXPECT_TRUE(answered.contains(code)) << "README.md lists code " << code << " (" << row.name
                                         << "), which the service does not have";
}

}  // namespace
}  // namespace korvane
