// The refused-rows file across runs: what one run keeps the next one reads, a row whose deletion
// committed is not read again, the file is emptied once nothing is kept, and a line cut by a
// crash (never confirmed to a caller) is passed over.
#include "cashregister/engine/refused_rows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;

TRefusedRow Row(std::int64_t kkm_id, std::uint32_t ofd_id, std::int64_t row_id) {
  return {kkm_id, ofd_id, row_id, 1, 2, 4, 7, 33, R"({"ofd_id":5150,"cash_sum":"10.0000"})"};
}

class RefusedRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvane_refused_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / kRefusedRowsFile;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_, file_;
};

TEST_F(RefusedRowsTest, WhatOneRunKeepsTheNextReadsUntilItsRowIsGone) {
  {
    TRefusedRows run(file_);
    EXPECT_FALSE(run.Of(3));
    ASSERT_TRUE(run.Keep(Row(3, 5150, 41)));
    ASSERT_TRUE(run.Keep(Row(3, 5150, 42)));
    ASSERT_TRUE(run.Keep(Row(8, 6160, 50)));
  }
  {
    TRefusedRows next(file_);
    const auto first = next.Of(3);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->row_id, 41);  // the oldest first
    EXPECT_EQ(first->req_num, 33);
    EXPECT_EQ(first->shift_document_number, 7u);
    EXPECT_EQ(first->register_state, Row(3, 5150, 41).register_state);
    EXPECT_TRUE(next.Holds(8, 50));
    EXPECT_FALSE(next.Holds(3, 50));  // another register's row
    EXPECT_EQ(next.OfdIds(), (std::vector<std::uint32_t>{5150, 6160}));
    next.Done(41);
    next.Done(50);
  }
  {
    TRefusedRows next(file_);
    EXPECT_EQ(next.Of(3)->row_id, 42);
    EXPECT_FALSE(next.Holds(8, 50));
    next.Done(42);
    EXPECT_TRUE(next.OfdIds().empty());
  }
  EXPECT_EQ(fs::file_size(file_), 0u);
  EXPECT_TRUE(TRefusedRows(file_).OfdIds().empty());
}

TEST_F(RefusedRowsTest, ALineCutByACrashIsPassedOverAndAnUnwritableFileKeepsNothing) {
  {
    TRefusedRows run(file_);
    ASSERT_TRUE(run.Keep(Row(3, 5150, 41)));
  }
  std::ofstream(file_, std::ios::app) << R"({"kkm_id":3,"ofd_id":5150,"row_id":4)";
  {
    TRefusedRows next(file_);
    EXPECT_TRUE(next.Holds(3, 41));
    EXPECT_FALSE(next.Holds(3, 4));
    ASSERT_TRUE(next.Keep(Row(3, 5150, 43)));  // after the cut line, not glued to it
  }
  EXPECT_TRUE(TRefusedRows(file_).Holds(3, 43));

  std::ofstream(dir_ / "file") << "x";
  TRefusedRows nowhere(dir_ / "file" / kRefusedRowsFile);
  EXPECT_FALSE(nowhere.Keep(Row(3, 5150, 41)));
  EXPECT_FALSE(nowhere.Holds(3, 41)) << "a refusal that is not durable is not claimed";
}

}  // namespace
}  // namespace korvane
