// The journal cases every driver must pass. Included by journal_test.cpp (SQLite) and
// journal_dbtest.cpp (PostgreSQL, MySQL), each instantiating them for its backends.
#pragma once

#include <string>

#include "cashregister/engine/zx_report.h"
#include "cashregister/journal/lifetime_totals.h"
#include "cashregister/proto/proto_codec.h"
#include "cashregister/testing/journal_table.h"
#include "ofd_test_messages.h"

namespace korvane::journal_test {

using proto::message::TRequest;
using proto::message::TResponse;
using proto::report::MONEY_PLACEMENT_DEPOSIT;
using proto::report::MONEY_PLACEMENT_WITHDRAWAL;

inline TResponse OkResponse(std::uint32_t shift = 0) {
  TResponse r;
  r.set_command(proto::message::COMMAND_MONEY_PLACEMENT);
  r.mutable_result()->set_result_code(0);
  if (shift) r.mutable_result()->set_result_text("shift " + std::to_string(shift));
  return r;
}

class JournalTest : public JournalTableTest {
 protected:
  JournalTest() : JournalTableTest("KorvaneJournalDB", "operations_t") {}
  void SetUp() override {
    SetClock(&clock_);
    JournalTableTest::SetUp();
    if (!ready_ || HasFatalFailure()) return;
    reg_.ofd_id = 4321;
    reg_.ID = 5;
    reg_.fr_shift_number = 3;
    reg_.shift_document_number = 7;
    reg_.SetDBConnectionName(def_);
  }
  void TearDown() override {
    if (ready_) reg_.SetDBConnectionName("");
    JournalTableTest::TearDown();
    SetClock(nullptr);
  }

  // The moment as the backend keeps it.
  TDateTime Stored(TDateTime t) const {
    if (GetParam().whole_seconds) t.ms -= t.ms % 1000;
    return t;
  }
  TDBRow Row(std::int64_t id) {
    return QueryOpenSQL(*conn_, "SELECT * FROM `" + table_ + "` WHERE `ID` = :p0", {{"p0", id}})
        .Row(0);
  }
  std::int64_t SaveMoney(proto::report::TMoneyPlacementEnum op, std::int64_t sum, bool answered,
                         std::uint16_t number) {
    const TRequest request = fakes::MoneyPlacementRequest(op, TMoney{sum});
    const TResponse response = OkResponse();
    return SaveRequest(reg_, &request, answered ? &response : nullptr, number);
  }

  TManualClock clock_{EncodeDateTime({2024, 5, 1, 10, 0, 0, 250})};
  TCashRegister reg_;
};

// A register's ID is as wide as its table's ID column: its documents are journalled under it.
TEST_P(JournalTest, TheLargestRegisterIdIsJournalled) {
  reg_.ID = GetParam().big_register_id;
  const std::int64_t id = SaveMoney(MONEY_PLACEMENT_DEPOSIT, 10000, true, 11);
  ASSERT_GT(id, 0);
  EXPECT_EQ(Row(id).AsInt64("kkm_id"), GetParam().big_register_id);
  proto::message::TRequest request;
  proto::message::TResponse response;
  EXPECT_EQ(GetOperationData(reg_, 3, 7, request, response).ResultCode, 0);
}

TEST_P(JournalTest, OnlineAndOfflineRowsAndTheUpload) {
  const TDateTime t0 = Now();
  const std::int64_t online = SaveMoney(MONEY_PLACEMENT_DEPOSIT, 10000, true, 11);
  ASSERT_GT(online, 0);
  reg_.is_offline = true;
  reg_.shift_document_number = 8;
  const std::int64_t offline = SaveMoney(MONEY_PLACEMENT_WITHDRAWAL, 2500, false, 12);
  ASSERT_GT(offline, online);

  {
    const TDBRow r = Row(online);
    EXPECT_EQ(r.AsInt64("command"), 6);
    EXPECT_EQ(r.AsInt64("operation"), 0);
    EXPECT_EQ(r.AsInt64("req_num"), 11);
    EXPECT_EQ(r.AsInt64("kkm_id"), 5);
    EXPECT_EQ(r.AsInt64("fr_shift_number"), 3);
    EXPECT_EQ(r.AsInt64("shift_document_number"), 7);
    EXPECT_EQ(r.AsInt64("is_offline"), 0);
    EXPECT_EQ(r.AsInt64("is_processed"), 1);
    EXPECT_EQ(r.AsDateTime("request_date"), Stored(t0));
    EXPECT_EQ(r.AsDateTime("response_date"), Stored(t0));
    EXPECT_EQ(r.AsBlob("request_data"),
              Encode(fakes::MoneyPlacementRequest(MONEY_PLACEMENT_DEPOSIT, TMoney{10000})));
    EXPECT_EQ(r.AsBlob("response_data"), Encode(OkResponse()));
  }
  {
    const TDBRow r = Row(offline);
    EXPECT_EQ(r.AsInt64("operation"), 1);
    EXPECT_EQ(r.AsInt64("is_offline"), 1);
    EXPECT_EQ(r.AsInt64("is_processed"), 0);
    EXPECT_EQ(r.AsDateTime("response_date"), TDateTime{}) << "the zero date while it waits";
    EXPECT_FALSE(r.IsNull("response_date"));
    EXPECT_TRUE(r.IsNull("response_data"));
  }
  EXPECT_EQ(GetOfflineQueueStartDate(reg_, "DoInit"), Stored(t0));

  // The upload stores the OFD's answer; the row stays an offline one.
  clock_.Advance(65'432);
  EXPECT_TRUE(SaveResponse(reg_, OkResponse(3), offline));
  {
    const TDBRow r = Row(offline);
    EXPECT_EQ(r.AsInt64("is_processed"), 1);
    EXPECT_EQ(r.AsInt64("is_offline"), 1);
    EXPECT_EQ(r.AsDateTime("response_date"), Stored(Now()));
    EXPECT_EQ(r.AsBlob("response_data"), Encode(OkResponse(3)));
  }
  EXPECT_EQ(GetOfflineQueueStartDate(reg_, "DoInit"), TDateTime{});

  // An id beyond 32 bits is not cut down to another row's.
  EXPECT_FALSE(SaveResponse(reg_, OkResponse(4), offline + (std::int64_t{1} << 32)));
  EXPECT_FALSE(SaveResponse(reg_, OkResponse(4), offline + 1000));
  EXPECT_EQ(Row(offline).AsBlob("response_data"), Encode(OkResponse(3)));

  // A row without a request.
  const std::int64_t bare = SaveRequest(reg_, nullptr, nullptr, 0);
  ASSERT_GT(bare, offline);
  EXPECT_TRUE(Row(bare).IsNull("request_data"));
  EXPECT_EQ(Row(bare).AsInt64("command"), 0);

  // Without a connection nothing is stored.
  reg_.SetDBConnectionName("");
  EXPECT_EQ(SaveMoney(MONEY_PLACEMENT_DEPOSIT, 1, true, 1), -1);
  EXPECT_FALSE(SaveResponse(reg_, OkResponse(), online));
  EXPECT_EQ(GetOfflineQueueStartDate(reg_, "DoInit"), TDateTime{});
}

TEST_P(JournalTest, ALargeDocumentIsJournalledWhole) {
  // Well beyond 64 KiB, as a receipt with many items gets.
  TRequest request = fakes::MoneyPlacementRequest(MONEY_PLACEMENT_DEPOSIT, TMoney{100});
  auto* op = request.mutable_money_placement()->mutable_operator_();
  op->set_code(1);
  op->set_name(std::string(200'000, 'x'));
  const std::int64_t id = SaveRequest(reg_, &request, nullptr, 1);
  ASSERT_GT(id, 0);
  EXPECT_EQ(Row(id).AsBlob("request_data"), Encode(request));
}

TEST_P(JournalTest, TheNewestRowOfADocumentCounts) {
  proto::message::TRequest request;
  proto::message::TResponse response;
  EXPECT_EQ(GetOperationData(reg_, 3, 7, request, response).ResultCode, 37);

  // Two rows within one moment: the later one by ID.
  SaveMoney(MONEY_PLACEMENT_DEPOSIT, 100, true, 1);
  SaveMoney(MONEY_PLACEMENT_DEPOSIT, 200, true, 2);
  // A row written afterwards with an earlier clock is not the newest.
  clock_.Advance(-60'000);
  SaveMoney(MONEY_PLACEMENT_DEPOSIT, 300, true, 3);

  const TResultRecord r = GetOperationData(reg_, 3, 7, request, response);
  EXPECT_EQ(r.ResultCode, 0);
  EXPECT_EQ(r.ResultText, "");
  EXPECT_EQ(request.money_placement().sum().bills(), 0u);
  EXPECT_EQ(request.money_placement().sum().coins(), 2u);
  EXPECT_EQ(response.result().result_code(), 0u);

  EXPECT_EQ(GetOperationData(reg_, 3, 8, request, response).ResultCode, 37);
  EXPECT_EQ(GetOperationData(reg_, 4, 7, request, response).ResultCode, 37);
}

// Each read gives the columns it selects as the row was written: the list's row, the queue's
// head and the document's rows.
TEST_P(JournalTest, ReadsGiveTheColumnsAsWritten) {
  reg_.is_offline = true;
  reg_.fr_shift_number = 41;
  reg_.shift_document_number = 9;
  const TRequest request = fakes::MoneyPlacementRequest(MONEY_PLACEMENT_WITHDRAWAL, TMoney{700});
  const std::int64_t id = SaveRequest(reg_, &request, nullptr, 513);
  ASSERT_GT(id, 0);

  const std::optional<TJournalEntry> listed = FindTransactionRow(*conn_, 5, id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->id, id);
  EXPECT_EQ(listed->request_date, Stored(Now()));
  EXPECT_EQ(listed->command, 6);
  EXPECT_EQ(listed->fr_shift_number, 41u);
  EXPECT_EQ(listed->shift_document_number, 9u);
  EXPECT_TRUE(listed->is_offline);
  EXPECT_EQ(JournalBytes(listed->request_data), Encode(request));
  EXPECT_FALSE(FindTransactionRow(*conn_, 6, id)) << "another register's";

  const TJournalRows queue = ReadOfflineQueuePage(*conn_, 5, 10);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].id, id);
  EXPECT_EQ(queue[0].req_num, 513) << "a request number is not cut to a byte";
  EXPECT_EQ(JournalBytes(queue[0].request_data), Encode(request));
  EXPECT_EQ(CountOfflineQueue(*conn_, 5), 1u);

  // Answered, the row leaves the queue and its document holds the answer.
  ASSERT_TRUE(SaveResponse(reg_, OkResponse(41), id));
  EXPECT_EQ(CountOfflineQueue(*conn_, 5), 0u);
  EXPECT_TRUE(ReadOfflineQueuePage(*conn_, 5, 10).empty());
  const TJournalRows document = ReadDocumentRows(*conn_, 5, 41, 9);
  ASSERT_EQ(document.size(), 1u);
  EXPECT_EQ(document[0].id, id);
  EXPECT_EQ(JournalBytes(document[0].request_data), Encode(request));
  EXPECT_EQ(JournalBytes(document[0].response_data), Encode(OkResponse(41)));
}

// The whole journal read back: every register's rows with all their columns, by ID.
TEST_P(JournalTest, TheWholeJournalIsReadByID) {
  const std::int64_t first = SaveMoney(MONEY_PLACEMENT_DEPOSIT, 10000, true, 11);
  reg_.ID = 6;
  reg_.is_offline = true;
  const std::int64_t other = SaveMoney(MONEY_PLACEMENT_WITHDRAWAL, 500, false, 12);
  reg_.is_offline = false;
  reg_.ID = 5;
  const std::int64_t last = SaveMoney(MONEY_PLACEMENT_DEPOSIT, 300, false, 13);

  const TJournalRows rows = ReadEveryJournalRow(*conn_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, first);
  EXPECT_EQ(rows[1].id, other);
  EXPECT_EQ(rows[2].id, last);
  EXPECT_EQ(rows[1].kkm_id, 6);
  EXPECT_EQ(rows[1].req_num, 12);
  EXPECT_EQ(rows[1].command, 6);
  EXPECT_EQ(rows[1].fr_shift_number, 3u);
  EXPECT_EQ(rows[1].shift_document_number, 7u);
  EXPECT_EQ(rows[1].request_date, Stored(Now()));
  EXPECT_TRUE(rows[1].is_offline);
  EXPECT_FALSE(rows[1].is_processed);
  EXPECT_TRUE(rows[1].response_data.IsNull());
  EXPECT_EQ(JournalBytes(rows[1].request_data),
            Encode(fakes::MoneyPlacementRequest(MONEY_PLACEMENT_WITHDRAWAL, TMoney{500})));
  EXPECT_TRUE(rows[0].is_processed);
  EXPECT_FALSE(rows[0].is_offline);
  EXPECT_EQ(JournalBytes(rows[0].response_data), Encode(OkResponse()));
}

TEST_P(JournalTest, AStoredMessageThatDoesNotDecodeIsAFailure) {
  const std::string good_request =
      Encode(fakes::MoneyPlacementRequest(MONEY_PLACEMENT_DEPOSIT, TMoney{100}));
  const std::string good_response = Encode(OkResponse());
  struct TCase {
    const char* name;
    std::string request, response;
  } cases[] = {
      {"broken request", "\xFF\xFF", good_response},
      {"broken response", good_request, "\x0A\x03\x08"},
  };
  int doc = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TJournalEntry row;
    row.request_date = Now();
    row.kkm_id = 5;
    row.fr_shift_number = 3;
    row.shift_document_number = static_cast<std::uint32_t>(doc);
    row.request_data = TDBBlob{c.request};
    row.response_data = TDBBlob{c.response};
    InsertJournalRow(*conn_, std::move(row));
    proto::message::TRequest request;
    proto::message::TResponse response;
    EXPECT_EQ(GetOperationData(reg_, 3, doc, request, response).ResultCode, rc::db_error);
    ++doc;
  }
}

TEST_P(JournalTest, QueueStartIsTheOldestWaitingRowOfThisRegister) {
  reg_.is_offline = true;
  const TDateTime later = Now();
  SaveMoney(MONEY_PLACEMENT_DEPOSIT, 100, false, 1);
  clock_.Advance(-3'600'000);
  const TDateTime earlier = Now();
  SaveMoney(MONEY_PLACEMENT_DEPOSIT, 100, false, 2);
  // Older, but processed or another register's: not in this queue.
  clock_.Advance(-3'600'000);
  SaveMoney(MONEY_PLACEMENT_DEPOSIT, 100, true, 3);
  reg_.ID = 6;
  SaveMoney(MONEY_PLACEMENT_DEPOSIT, 100, false, 4);
  reg_.ID = 5;
  EXPECT_LT(earlier, later);
  EXPECT_EQ(GetOfflineQueueStartDate(reg_, "RequestRegInfo"), Stored(earlier));
}

TEST_P(JournalTest, LastSuccessConnectComesFromAnsweredRowsOnly) {
  reg_.is_offline = true;
  SaveMoney(MONEY_PLACEMENT_DEPOSIT, 100, false, 1);
  CheckLastSuccessConnect(reg_);
  EXPECT_EQ(reg_.last_success_connect, TDateTime{}) << "a waiting row's zero date is no contact";

  const TDateTime answered = Now();
  SaveMoney(MONEY_PLACEMENT_DEPOSIT, 100, true, 2);
  clock_.Advance(5'000);
  SaveMoney(MONEY_PLACEMENT_DEPOSIT, 100, false, 3);
  CheckLastSuccessConnect(reg_);
  EXPECT_EQ(reg_.last_success_connect, Stored(answered));

  const TDateTime known = EncodeDateTime({2020, 1, 1, 0, 0, 0, 0});
  reg_.last_success_connect = known;
  CheckLastSuccessConnect(reg_);
  EXPECT_EQ(reg_.last_success_connect, known);
}

TEST_P(JournalTest, TableAndIndexesAreMadeOnceAndKept) {
  EXPECT_TRUE(CreateOperationsTable(conn_)) << "an existing table is fine";
  const TDBResult r = QueryOpenSQL(*conn_, GetParam().index_query, {{"p0", table_}});
  std::vector<std::string> names;
  for (std::size_t i = 0; i < r.RowCount(); ++i) names.push_back(r.Row(i).AsString("name"));
  for (const char* suffix :
       {"_queue", "_document_date", "_shift_date", "_request_date", "_kkm_date", "_kind_id"})
    EXPECT_NE(std::find(names.begin(), names.end(), table_ + suffix), names.end()) << suffix;
  // The document's index without its order and the kinds' index without the ID are replaced.
  for (const char* suffix : {"_document", "_kind"})
    EXPECT_EQ(std::find(names.begin(), names.end(), table_ + suffix), names.end()) << suffix;

  // A journal of an earlier version: its document and kind indexes go once the new ones are there.
  const std::string on = conn_->DriverID() == diMySQL ? " ON `" + table_ + "`" : "";
  QueryExecSQL(*conn_, "DROP INDEX `" + table_ + "_document_date`" + on);
  QueryExecSQL(*conn_, "DROP INDEX `" + table_ + "_kind_id`" + on);
  QueryExecSQL(*conn_, "CREATE INDEX `" + table_ + "_document` ON `" + table_ +
                           "` (`kkm_id`, `fr_shift_number`, `shift_document_number`)");
  QueryExecSQL(*conn_, "CREATE INDEX `" + table_ + "_kind` ON `" + table_ +
                           "` (`kkm_id`, `command`, `operation`)");
  EXPECT_TRUE(CreateOperationsTable(conn_));
  const TDBResult again = QueryOpenSQL(*conn_, GetParam().index_query, {{"p0", table_}});
  names.clear();
  for (std::size_t i = 0; i < again.RowCount(); ++i) names.push_back(again.Row(i).AsString("name"));
  for (const char* suffix : {"_document_date", "_kind_id"})
    EXPECT_NE(std::find(names.begin(), names.end(), table_ + suffix), names.end()) << suffix;
  for (const char* suffix : {"_document", "_kind"})
    EXPECT_EQ(std::find(names.begin(), names.end(), table_ + suffix), names.end()) << suffix;

  // A table name that is not one of ours is refused before any SQL.
  CashRegisterOperationsTableName.Set("ops\"; DROP TABLE x; --");
  EXPECT_FALSE(CreateOperationsTable(conn_));
  EXPECT_EQ(SaveMoney(MONEY_PLACEMENT_DEPOSIT, 1, true, 1), -1);
  CashRegisterOperationsTableName.Set(table_);
}

class JournalIndexPlanTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    if (!ready_ || HasFatalFailure()) return;
    // The register's own sessions record; conn_ reads the plans unrecorded.
    RecordQueries(def_, log_);
    reg_.SetDBConnectionName("");
    reg_.SetDBConnectionName(def_);
  }
  std::shared_ptr<TQueryLog> log_ = std::make_shared<TQueryLog>();
};

// A register with a long history: one document, one shift's report and the counters' look at
// the latest shift read their own rows through an index led by what they look up, never the
// register's whole history in date order.
TEST_P(JournalIndexPlanTest, DocumentAndShiftReadsGoByTheirKeys) {
  FillHistory(*conn_, table_);
  reg_.fr_shift_number = 450;
  reg_.shift_document_number = 31;
  const std::vector<std::string> document = {"kkm_id", "fr_shift_number", "shift_document_number"};
  const std::vector<std::string> shift = {"kkm_id", "fr_shift_number"};
  const std::vector<std::string> kind = {"kkm_id", "command", "operation"};
  // The history came behind the register's back: a load counts its kept totals once.
  VerifyLifetimeTotals(reg_);
  ASSERT_GT(reg_.lifetime_totals.tickets[2], 0);
  struct TCase {
    const char* name;
    std::function<void()> run;
    // The equality columns of each read in order; none for a read not of one document or shift.
    std::vector<std::vector<std::string>> reads;
  };
  TRequest request;
  TResponse response;
  proto::report::TZXReport report;
  const TCase cases[] = {
      {"one document", [&] { GetOperationData(reg_, 450, 7, request, response); }, {document}},
      {"the counters", [&] { RaiseCountersFromJournal(reg_); }, {shift, shift}},
      {"a shift's report", [&] { BuildZXReport(reg_, report, 1); }, {shift, kind}},
      {"the kept totals' check", [&] { VerifyLifetimeTotals(reg_); }, {kind}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Take();
    c.run();
    const std::vector<TDBQuery> reads = log_->Take();
    ASSERT_EQ(reads.size(), c.reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i)
      if (!c.reads[i].empty()) {
        EXPECT_TRUE(ReadsByKey(*conn_, table_, reads[i], c.reads[i]));
      }
  }
}

}  // namespace korvane::journal_test
