// The journal walk of the transaction endpoints, for every driver. Included by
// transaction_list_test.cpp (SQLite) and transaction_list_dbtest.cpp (PostgreSQL, MySQL).
#pragma once

#include <string>
#include <vector>

#include "cashregister/testing/journal_table.h"
#include "service/endpoints/transaction_list.h"

namespace korvane::transaction_list_test {

inline TDateTime At(int hour, int minute, int second, int ms = 0) {
  return EncodeDateTime({2024, 5, 1, hour, minute, second, ms});
}

class TransactionListTest : public journal_test::JournalTableTest {
 protected:
  TransactionListTest() : JournalTableTest("KorvaneTxListDB", "operations_tx") {}

  std::int64_t Add(std::int64_t kkm_id, TDateTime at, int command, int shift = 1,
                   std::string data = "x") {
    TJournalEntry row;
    row.request_date = at;
    row.command = command;
    row.kkm_id = kkm_id;
    row.fr_shift_number = static_cast<std::uint32_t>(shift);
    row.shift_document_number = static_cast<std::uint32_t>(++number_);
    row.is_offline = command == 6;
    row.request_data = TDBBlob{std::move(data)};
    return InsertJournalRow(*conn_, std::move(row));
  }

  std::vector<std::int64_t> List(TTransactionListFilter f, std::size_t page = 500) {
    std::vector<std::int64_t> ids;
    ForEachTransactionRow(
        *conn_, f, [&](const TJournalEntry& r) { ids.push_back(r.id); }, page);
    return ids;
  }

  int number_ = 0;
};

TEST_P(TransactionListTest, PeriodCommandsIdAndShiftWithBoundValues) {
  const std::int64_t before = Add(7, At(9, 59, 59, 999), 1);
  const std::int64_t first = Add(7, At(10, 0, 0), 1);
  const std::int64_t deposit = Add(7, At(10, 30, 0), 6);
  const std::int64_t z = Add(7, At(11, 0, 0), 2, 1);
  const std::int64_t next_shift = Add(7, At(11, 0, 1), 1, 2);
  const std::int64_t last_second = Add(7, At(12, 0, 0, 400), 3, 2);
  const std::int64_t after = Add(7, At(12, 0, 1), 1, 2);
  Add(8, At(10, 0, 0), 1);   // another register
  Add(7, At(10, 15, 0), 5);  // a command the list never shows

  TTransactionListFilter f;
  f.kkm_id = 7;
  f.period_start = At(10, 0, 0, 500);  // whole seconds: 10:00:00 is in
  f.period_end = At(12, 0, 0);         // the whole of 12:00:00 is in
  f.commands = {1, 2, 3, 6};
  EXPECT_EQ(List(f), (std::vector<std::int64_t>{last_second, next_shift, z, deposit, first}));

  f.commands = {6};
  EXPECT_EQ(List(f), (std::vector<std::int64_t>{deposit}));
  f.commands = {1, 2, 3, 6};
  f.shift_number = 2;
  EXPECT_EQ(List(f), (std::vector<std::int64_t>{last_second, next_shift}));
  f.shift_number = 0;
  f.transaction_id = static_cast<std::int32_t>(z);
  EXPECT_EQ(List(f), (std::vector<std::int64_t>{z}));
  f.transaction_id = 0;
  f.period_start = TDateTime{};
  f.period_end = At(23, 0, 0);
  EXPECT_EQ(List(f).size(), 7u);
  EXPECT_EQ(List(f).back(), before);
  EXPECT_EQ(List(f).front(), after);

  ASSERT_TRUE(FindTransactionRow(*conn_, 7, z));
  EXPECT_EQ(FindTransactionRow(*conn_, 7, z)->command, 2);
  EXPECT_FALSE(FindTransactionRow(*conn_, 8, z)) << "a row of another register";
}

// Rows of one moment across page borders: each comes once, newest ID first.
TEST_P(TransactionListTest, PagesKeepEveryRowOnce) {
  std::vector<std::int64_t> expected;
  for (int i = 0; i < 7; ++i) {
    expected.insert(expected.begin(), Add(3, At(10, 0, 0), 1));
    // Rows of the same moment that are not listed: another register's, another command's.
    Add(4, At(10, 0, 0), 1);
    if (i % 3 == 0) Add(3, At(10, 0, 0), 2);
  }
  for (int i = 0; i < 3; ++i) expected.insert(expected.begin(), Add(3, At(10, 0, 5), 6));
  TTransactionListFilter f;
  f.kkm_id = 3;
  f.period_end = At(11, 0, 0);
  f.commands = {1, 6};
  for (std::size_t page : {1u, 2u, 3u, 10u, 500u}) EXPECT_EQ(List(f, page), expected) << page;
}

// A register with a long history: one shift's list, in pages, and one row by its ID read their
// own rows through an index led by what they look up, never the register's whole period.
TEST_P(TransactionListTest, OneShiftAndOneRowAreReadByTheirKeys) {
  journal_test::FillHistory(*conn_, table_);
  auto log = std::make_shared<journal_test::TQueryLog>();
  journal_test::RecordQueries(def_, log);
  TDBConnectionPtr recorded = NewFDConnection(def_);
  TTransactionListFilter f;
  f.kkm_id = 5;
  f.period_start = At(0, 0, 0);
  f.period_end = At(23, 0, 0);
  f.commands = {1, 2, 3, 6};
  const std::vector<std::string> shift = {"kkm_id", "fr_shift_number"};
  const std::vector<std::string> row = {"ID"};

  f.shift_number = 450;
  std::size_t rows = 0;
  ForEachTransactionRow(*recorded, f, [&](const TJournalEntry&) { ++rows; }, 7);
  EXPECT_EQ(rows, 30u);
  std::vector<TDBQuery> reads = log->Take();
  ASSERT_GE(reads.size(), 3u) << "the first page, the rest of its date and the older dates";
  for (const TDBQuery& q : reads) EXPECT_TRUE(journal_test::ReadsByKey(*conn_, table_, q, shift));

  f.shift_number = 0;
  f.transaction_id = 12345;
  ForEachTransactionRow(*recorded, f, [](const TJournalEntry&) {}, 7);
  EXPECT_TRUE(FindTransactionRow(*recorded, 5, 12345).has_value());
  reads = log->Take();
  ASSERT_EQ(reads.size(), 2u);
  for (const TDBQuery& q : reads) EXPECT_TRUE(journal_test::ReadsByKey(*conn_, table_, q, row));
  SafeFreeConnection(recorded);
}

}  // namespace korvane::transaction_list_test
