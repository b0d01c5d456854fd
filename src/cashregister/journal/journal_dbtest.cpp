// The journal on the PostgreSQL and MySQL test servers.
#include "cashregister/testing/journal_cases.h"

namespace korvane::journal_test {
namespace {

INSTANTIATE_TEST_SUITE_P(Servers, JournalTest, ::testing::Values(PostgresBackend(), MySQLBackend()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Servers, JournalIndexPlanTest,
                         ::testing::Values(PostgresBackend(), MySQLBackend()),
                         [](const auto& info) { return info.param.name; });

class JournalPlanTest : public JournalTableTest {
 protected:
  JournalPlanTest() : JournalTableTest("KorvaneJournalPlanDB", "operations_p") {}
};

// A shop's first day: the journal grows faster than the server gathers statistics of it. The
// clock check runs on every request and must stay one look into the date index.
TEST_P(JournalPlanTest, ClockCheckReadsTheDateIndexOfAJournalWithoutStatistics) {
  QueryExecSQL(*conn_, "ALTER TABLE `" + table_ + "` SET (autovacuum_enabled = false)");
  QueryExecSQL(*conn_, "INSERT INTO `" + table_ +
                           "` (`request_date`, `kkm_id`) SELECT make_timestamp(2026, 1, 1, 0, 0, "
                           "0) + g * INTERVAL '1 second', 1 FROM generate_series(1, 20000) g");
  EXPECT_EQ(ReadJournalNewestDate(*conn_), EncodeDateTime({.year = 2026,
                                                           .month = 1,
                                                           .day = 1,
                                                           .hour = 5,
                                                           .minute = 33,
                                                           .second = 20}));  // 20,000 seconds on

  const TDBQuery query = JournalNewestDateQuery();
  const TDBResult plan = QueryOpenSQL(*conn_, "EXPLAIN " + query.sql, query.params);
  std::string text;
  for (std::size_t i = 0; i < plan.RowCount(); ++i)
    text += plan.Row(i).AsString("QUERY PLAN") + "\n";
  EXPECT_NE(text.find("Index"), std::string::npos) << text;
  EXPECT_EQ(text.find("Seq Scan"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Servers, JournalPlanTest, ::testing::Values(PostgresBackend()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::journal_test
