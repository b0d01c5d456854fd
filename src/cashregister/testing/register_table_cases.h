// The register table's keys on every driver. Included by register_table_test.cpp (SQLite) and
// register_table_dbtest.cpp (PostgreSQL, MySQL), each instantiating the cases for its backends.
#pragma once

#include <string>
#include <vector>

#include "cashregister/journal/register_table.h"
#include "cashregister/testing/journal_table.h"
#include "foundation/core/datetime.h"

namespace korvane::journal_test {

class RegisterTableTest : public JournalTableTest {
 protected:
  RegisterTableTest() : JournalTableTest("KorvaneRegisterTableDB", "operations_r") {}
  void SetUp() override {
    saved_registers_ = CashRegisterTableName.Get();
    JournalTableTest::SetUp();
    if (!ready_ || HasFatalFailure()) return;
    registers_ = UniqueName("kkm_r");
    CashRegisterTableName.Set(registers_);
    ASSERT_TRUE(CreateRegisterTable(conn_));
  }
  void TearDown() override {
    if (ready_) {
      try {
        QueryExecSQL(*conn_, "DROP TABLE IF EXISTS `" + registers_ + "`");
      } catch (...) {
      }
    }
    CashRegisterTableName.Set(saved_registers_);
    JournalTableTest::TearDown();
  }

  // A row as an earlier version wrote it: the text alone.
  std::int64_t InsertUnkeyed(const std::string& text) {
    return InsertUnkeyedRegisterRow(*conn_, text);
  }
  std::int64_t InsertKeyed(const std::string& text) {
    return InsertRegisterRow(*conn_, text, TRegisterRowKeys::OfText(text));
  }
  std::int64_t Unkeyed() {
    return QueryOpenSQL(*conn_,
                        "SELECT COUNT(*) AS n FROM `" + registers_ + "` WHERE `kkm_ofd_id` IS NULL")
        .Row(0)
        .AsInt64("n");
  }
  static std::vector<std::int64_t> Ids(const std::vector<TRegisterRow>& rows) {
    std::vector<std::int64_t> ids;
    for (const TRegisterRow& r : rows) ids.push_back(r.id);
    return ids;
  }
  static std::string Contact(TDateTime at) {
    return "\"last_success_connect\":\"" + FormatIsoDateTime(at) + "\"";
  }

  std::string saved_registers_, registers_;
};

// The keyed reads give what a read of every row would: a lookup gets every row that may hold
// the register (its own, an unreadable one, one not keyed yet), the counts are those of every
// register with an ofd_id, and the upload reads the rows of the offline registers' ofd_ids.
TEST_P(RegisterTableTest, KeyedReadsGiveWhatTheWholeTableGives) {
  const TDateTime now = EncodeDateTime({2026, 12, 16, 12, 0, 0, 0});
  const auto at = [&](std::int64_t seconds) { return TDateTime{now.ms + seconds * 1000}; };
  const std::int64_t online_100 = InsertKeyed(R"({"ofd_id":100})");
  const std::int64_t unkeyed_200 = InsertUnkeyed(R"({"ofd_id":200,"is_offline":true})");
  const std::int64_t broken = InsertUnkeyed("[1,2]");  // JSON, but no register
  const std::int64_t offline_100 = InsertKeyed(R"({"ofd_id":100,"is_offline":true})");
  const std::int64_t refused_300 =
      InsertKeyed(R"({"ofd_id":300,"is_offline":true,"is_invalid_token":true})");
  InsertKeyed("{\"ofd_id\":400," + Contact(at(-259200)) + "}");  // 72 hours: still in contact
  InsertKeyed("{\"ofd_id\":500," + Contact(at(-259201)) + "}");
  InsertKeyed("{\"ofd_id\":600," + Contact(at(259201)) + "}");  // a clock set back counts too
  InsertKeyed(R"({"ofd_id":0,"is_offline":true,"is_invalid_token":true})");  // no register

  EXPECT_EQ(Unkeyed(), 2);
  EXPECT_EQ(KeyUnkeyedRegisterRows(*conn_), 2u);
  EXPECT_EQ(Unkeyed(), 0);
  EXPECT_EQ(KeyUnkeyedRegisterRows(*conn_), 0u);

  using Ids = std::vector<std::int64_t>;
  EXPECT_EQ(this->Ids(ReadRegisterRowsByOfdId(*conn_, 100)),
            (Ids{online_100, broken, offline_100}));
  EXPECT_EQ(this->Ids(ReadRegisterRowsByOfdId(*conn_, 200)), (Ids{unkeyed_200, broken}));
  EXPECT_EQ(this->Ids(ReadRegisterRowsByOfdId(*conn_, 999)), (Ids{broken}));

  const TRegisterCounts counts = CountRegisters(*conn_, now, 259200);
  EXPECT_EQ(counts.offline, 3);
  EXPECT_EQ(counts.invalid_token, 1);
  EXPECT_EQ(counts.long_disconnected, 2);

  EXPECT_EQ(this->Ids(ReadOfflineRegisterRows(*conn_)),
            (Ids{online_100, unkeyed_200, offline_100, refused_300}));
}

// A row rewritten through the object store with its keys is found by its new keys at once.
TEST_P(RegisterTableTest, AWriteOfTheTextWritesItsKeys) {
  boost::json::object object{{"ofd_id", 700}};
  ASSERT_TRUE(JSON_Object_Save(conn_.get(), object, registers_,
                               TRegisterRowKeys::OfText(R"({"ofd_id":700})").Columns()));
  const std::int64_t id = object.at("ID").as_int64();
  EXPECT_TRUE(ReadOfflineRegisterRows(*conn_).empty());
  object["is_offline"] = true;
  ASSERT_TRUE(
      JSON_Object_Save(conn_.get(), object, registers_,
                       TRegisterRowKeys::OfText(R"({"ofd_id":700,"is_offline":true})").Columns()));
  EXPECT_EQ(Ids(ReadOfflineRegisterRows(*conn_)), std::vector<std::int64_t>{id});
  EXPECT_EQ(CountRegisters(*conn_, Now(), 259200).offline, 1);
  EXPECT_EQ(Unkeyed(), 0);
}

// The register's own save, whole-table read and delete: a new register gets its row, its ID and
// its keys, a second save rewrites that row, and a deleted row is gone from the read.
TEST_P(RegisterTableTest, ARegisterIsSavedReadAndDeleted) {
  TCashRegister reg;
  reg.ofd_id = 900;
  reg.SetDBConnectionName(def_);
  ASSERT_TRUE(SaveRegisterObject(reg));
  const std::int64_t id = reg.ID;
  EXPECT_GT(id, 0);
  reg.is_offline = true;
  ASSERT_TRUE(SaveRegisterObject(reg));
  reg.SetDBConnectionName("");
  EXPECT_EQ(reg.ID, id);
  EXPECT_EQ(Ids(ReadOfflineRegisterRows(*conn_)), std::vector<std::int64_t>{id});
  EXPECT_EQ(Unkeyed(), 0);

  boost::json::array list;
  ASSERT_TRUE(ReadEveryRegisterObject(conn_, list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("ID").as_int64(), id);
  EXPECT_TRUE(list[0].at("is_offline").as_bool());

  TDBConnectionPtr deleting = NewFDConnection(def_);
  ASSERT_TRUE(DeleteRegisterRow(deleting, id));
  EXPECT_EQ(deleting, nullptr) << "the connection is given back";
  ASSERT_TRUE(ReadEveryRegisterObject(conn_, list));
  EXPECT_TRUE(list.empty());
}

// A table of an earlier version gains the key columns and its rows their keys at the start.
TEST_P(RegisterTableTest, AnEarlierTableGainsItsKeys) {
  QueryExecSQL(*conn_, "DROP TABLE `" + registers_ + "`");
  ASSERT_TRUE(CreateTableForClass(conn_, registers_, false));
  const std::int64_t id = InsertUnkeyed(R"({"ofd_id":800,"is_offline":true})");
  ASSERT_TRUE(CreateRegisterTable(conn_));
  ASSERT_TRUE(CreateRegisterTable(conn_)) << "a table with its keys is fine";
  EXPECT_EQ(Unkeyed(), 0);
  EXPECT_EQ(Ids(ReadOfflineRegisterRows(*conn_)), std::vector<std::int64_t>{id});
}

// Among thousands of registers the lookup and the upload's read go through the keys' indexes.
TEST_P(RegisterTableTest, LookupsReadByTheKeys) {
  conn_->StartTransaction();
  for (int i = 1; i <= 3000; ++i)
    InsertKeyed("{\"ofd_id\":" + std::to_string(i) +
                (i % 1000 == 0 ? ",\"is_offline\":true}" : "}"));
  conn_->Commit();
  switch (conn_->DriverID()) {
    case diSQLite:
      QueryExecSQL(*conn_, "ANALYZE");
      break;
    case diPostgreSQL:
      QueryExecSQL(*conn_, "ANALYZE `" + registers_ + "`");
      break;
    default:
      QueryOpenSQL(*conn_, "ANALYZE TABLE `" + registers_ + "`");
  }
  auto log = std::make_shared<TQueryLog>();
  RecordQueries(def_, log);
  TDBConnectionPtr recorded = NewFDConnection(def_);
  ASSERT_EQ(ReadRegisterRowsByOfdId(*recorded, 1234).size(), 1u);
  ASSERT_EQ(ReadOfflineRegisterRows(*recorded).size(), 3u);
  SafeFreeConnection(recorded);
  const std::vector<TDBQuery> reads = log->Take();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_TRUE(ReadsByKey(*conn_, registers_, reads[0], {"kkm_ofd_id"}));
  EXPECT_TRUE(ReadsByKey(*conn_, registers_, reads[1], {"kkm_is_offline"}));
}

}  // namespace korvane::journal_test
