// The period of GetTransactionList over HTTP on every driver: documents on the period's bounds,
// within their seconds and just outside them. Each driver stores the dates its own way (text with
// milliseconds, TIMESTAMP, DATETIME of whole seconds), and a front end sends the bounds as JSON.
// Included by document_endpoints_test.cpp (SQLite) and document_endpoints_dbtest.cpp (PostgreSQL,
// MySQL); the server cases run the service on the test database's own service tables.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cashregister/journal/journal.h"
#include "foundation/db/db_helpers.h"
#include "foundation/testing/db_servers.h"
#include "service/testing/http_service.h"
#include "service/testing/server_service.h"
#include "service/testing/service_core.h"

namespace korvane::service_test {

struct TPeriodBackend {
  std::string name;
  std::string server;  // "PG" or "MYSQL"; empty for SQLite
};

inline void PrintTo(const TPeriodBackend& b, std::ostream* os) {
  *os << b.name;
}

class TransactionPeriodTest : public ::testing::TestWithParam<TPeriodBackend> {
 protected:
  void SetUp() override {
    SetClock(&clock_);
    ASSERT_NO_FATAL_FAILURE(StartServiceOn(GetParam().server, server_, h_));
  }
  void TearDown() override {
    h_.reset();
    if (server_) DropServiceTables(GetParam().server);
    SetClock(nullptr);
  }


  static TDateTime At(int hour, int minute, int second, int ms) {
    return EncodeDateTime({2026, 3, 2, hour, minute, second, ms});
  }
  static std::string Iso(int hour, int minute, int second, int ms) {
    return FormatIsoDateTime(At(hour, minute, second, ms));
  }

  TServiceHarness& H() { return *h_; }

  // The list as it is answered, checked against the same list built whole and the same list read
  // two rows a page and sent while it is read: a client reads the same bytes from all three.
  TAnswer List(const boost::json::object& body) {
    auto& limits = H().Service().list_limits;
    const auto kept = limits;
    const TAnswer answer = H().Call("GetTransactionList", Body(body));
    const auto call = [&](std::size_t page_rows, std::size_t streamed_from) {
      limits = {page_rows, streamed_from};
      auto got = fakes::Http(H().Port(), "POST", "/GetTransactionList", Body(body),
                             "Authorization: Bearer " + std::string(kAdminPin) + "\r\n");
      limits = kept;
      return got;
    };
    const auto whole = call(500, std::numeric_limits<std::size_t>::max());
    const auto streamed = call(2, 0);
    EXPECT_TRUE(whole && streamed);
    if (!whole || !streamed) return answer;
    EXPECT_EQ(fakes::HeaderOf(whole->head, "Transfer-Encoding"), "");
    EXPECT_TRUE(streamed->complete);
    EXPECT_EQ(whole->body, answer.body);
    EXPECT_EQ(streamed->body, whole->body);
    if (fakes::HeaderOf(streamed->head, "Transfer-Encoding") == "chunked") ++streamed_lists_;
    return answer;
  }

  TSharedClock clock_{At(9, 0, 0, 0)};
  std::optional<test_servers::TServer> server_;
  std::optional<TServiceHarness> h_;
  int streamed_lists_ = 0;  // lists of List that were sent while they were read
};

TEST_P(TransactionPeriodTest, DocumentsOnAndJustOutsideThePeriodBounds) {
  constexpr std::int64_t kOfd = 3101;
  ASSERT_EQ(H().Call("SaveKKM", Body({{"ofd_id", kOfd}, {"ofd_uid", kFakeOfdUid}})).code, 0);
  // One deposit at each moment, in the order of the clock.
  const TDateTime moments[] = {
      At(9, 59, 59, 999),  // 0: the last moment before the period's first second
      At(10, 0, 0, 0),     // 1: on the start
      At(11, 0, 0, 500),   // 2: inside
      At(12, 0, 0, 0),     // 3: on the end
      At(12, 0, 0, 999),   // 4: the end's last moment
      At(12, 0, 1, 0),     // 5: the first moment after the end's second
  };
  std::vector<std::int64_t> ids;
  for (const TDateTime at : moments) {
    clock_.Set(at);
    const TAnswer deposit =
        H().Call("MoneyPlacement", Body({{"kkm_ofd_id", kOfd}, {"operation", 0}, {"sum", 100}}));
    ASSERT_EQ(deposit.code, 0) << deposit;
  }
  const auto list = [&](const std::string& start, const std::string& end) {
    boost::json::object body{{"kkm_ofd_id", kOfd}};
    if (!start.empty()) body["period_start"] = start;
    if (!end.empty()) body["period_end"] = end;
    return List(body);
  };

  // The rows and their dates as the driver keeps them: MySQL drops the milliseconds.
  const TAnswer all = list("", Iso(23, 0, 0, 0));
  ASSERT_EQ(all.code, 0) << all;
  ASSERT_EQ(all.data.as_array().size(), std::size(moments)) << all;
  const bool whole_seconds = GetParam().server == "MYSQL";
  for (std::size_t i = 0; i < std::size(moments); ++i) {
    const auto& row = all.data.at(std::size(moments) - 1 - i);  // newest first
    ids.push_back(row.at("id").to_number<std::int64_t>());
    TDateTime stored = moments[i];
    if (whole_seconds) stored.ms -= stored.ms % 1000;
    EXPECT_EQ(std::string(row.at("date").as_string()), FormatIsoDateTime(stored)) << i;
  }
  const auto listed = [&](const TAnswer& a) {
    std::vector<std::size_t> rows;
    if (a.data.is_array())
      for (const auto& r : a.data.as_array())
        rows.push_back(static_cast<std::size_t>(
            std::find(ids.begin(), ids.end(), r.at("id").to_number<std::int64_t>()) - ids.begin()));
    return rows;
  };

  // Bounds count in whole seconds: a row of the end's second is in, however late in it.
  struct TCase {
    const char* what;
    std::string start, end;
    std::vector<std::size_t> rows;  // newest first
  };
  const TCase cases[] = {
      {"on both bounds", Iso(10, 0, 0, 0), Iso(12, 0, 0, 0), {4, 3, 2, 1}},
      {"bounds inside their seconds", Iso(10, 0, 0, 500), Iso(12, 0, 0, 500), {4, 3, 2, 1}},
      {"the seconds before the bounds", Iso(9, 59, 59, 0), Iso(11, 59, 59, 999), {2, 1, 0}},
      {"the seconds after the bounds", Iso(10, 0, 1, 0), Iso(12, 0, 1, 0), {5, 4, 3, 2}},
      {"one second", Iso(12, 0, 0, 0), Iso(12, 0, 0, 0), {4, 3}},
      {"bounds without milliseconds", "2026-03-02T10:00:00", "2026-03-02T12:00:00", {4, 3, 2, 1}},
      {"a start after the end", Iso(12, 0, 0, 0), Iso(10, 0, 0, 0), {}},
      {"no start: from the first row", "", Iso(10, 0, 0, 0), {1, 0}},
  };
  for (const TCase& c : cases) {
    const TAnswer a = list(c.start, c.end);
    EXPECT_EQ(a.code, 0) << c.what << ": " << a;
    EXPECT_EQ(listed(a), c.rows) << c.what;
  }

  // A row's own date sent back as both bounds finds it, with the rows of its second.
  const std::vector<std::vector<std::size_t>> own_second = {{0}, {1}, {2}, {4, 3}, {4, 3}, {5}};
  for (std::size_t i = 0; i < std::size(moments); ++i) {
    const std::string date(all.data.at(std::size(moments) - 1 - i).at("date").as_string());
    EXPECT_EQ(listed(list(date, date)), own_second[i]) << date;
  }

  // Without an end the list ends now, the current second included.
  clock_.Set(At(12, 0, 0, 300));
  EXPECT_EQ(listed(list(Iso(11, 0, 0, 0), "")), (std::vector<std::size_t>{4, 3, 2}));
  // Those of more than one page of two rows were sent while they were read.
  EXPECT_GE(streamed_lists_, 9);
}

// A long day of one register in one second (MySQL keeps whole seconds): its rows span several
// pages of the journal walk, with a newer and an older second around them.
TEST_P(TransactionPeriodTest, ManyRowsOfOneSecondAcrossPagesEachListedOnce) {
  constexpr std::int64_t kOfd = 3102;
  ASSERT_EQ(H().Call("SaveKKM", Body({{"ofd_id", kOfd}, {"ofd_uid", kFakeOfdUid}})).code, 0);
  const auto deposit = [&](TDateTime at) {
    clock_.Set(at);
    const TAnswer a =
        H().Call("MoneyPlacement", Body({{"kkm_ofd_id", kOfd}, {"operation", 0}, {"sum", 100}}));
    ASSERT_EQ(a.code, 0) << a;
  };
  deposit(At(10, 0, 0, 0));
  deposit(At(11, 0, 0, 300));
  // The second's row doubled ten times: 1,024 rows of 11:00:00.
  auto c = NewFDConnection(kKorvaneDBConnection);
  const std::string table = OperationsTable();
  const TDateTime second =
      QueryOpenSQL(*c, "SELECT `request_date` FROM `" + table + "` ORDER BY `ID` DESC LIMIT 1")
          .Row(0)
          .AsDateTime("request_date");
  for (int i = 0; i < 10; ++i) CopyJournalRows("`request_date` = :d", {{"d", second}});
  deposit(At(12, 0, 0, 0));
  // Here the order by date is the order by ID.
  std::vector<std::int64_t> expected;
  const TDBResult all = QueryOpenSQL(*c, "SELECT `ID` FROM `" + table + "` ORDER BY `ID` DESC", {});
  for (std::size_t i = 0; i < all.RowCount(); ++i) expected.push_back(all.Row(i).AsInt64("ID"));
  SafeFreeConnection(c);
  ASSERT_EQ(expected.size(), 1026u);

  const TAnswer list = List({{"kkm_ofd_id", kOfd}});
  ASSERT_EQ(list.code, 0) << list.body.substr(0, 400);
  EXPECT_EQ(streamed_lists_, 1);
  std::vector<std::int64_t> listed;
  for (const auto& row : list.data.as_array())
    listed.push_back(row.at("id").to_number<std::int64_t>());
  EXPECT_EQ(listed, expected);
}

}  // namespace korvane::service_test
