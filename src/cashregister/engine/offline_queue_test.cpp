// Offline limits and the upload of the offline queue against the fake OFD.
#include "cashregister/engine/offline_queue.h"

#include <algorithm>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "cashregister/proto/proto_convert.h"
#include "cashregister/testing/ofd_register.h"
#include "foundation/db/db_write_gate.h"
#include "foundation/testing/forwarding_session.h"

namespace korvane::kkm_test {
namespace {

using fakes::TOfdScript;
using proto::report::MONEY_PLACEMENT_DEPOSIT;

// What the sessions of one test saw: the most rows any one result held, and transactions begun
// without the writers' priority.
struct TSessionNotes {
  std::size_t most_rows = 0;
  std::size_t unprioritised = 0;
};

class TNotingSession final : public TForwardingSession {
 public:
  TNotingSession(std::unique_ptr<IDBSession> inner, std::shared_ptr<TSessionNotes> notes)
      : TForwardingSession(std::move(inner)), notes_(std::move(notes)) {}
  TDBResult Query(std::string_view sql, const TDBParams& params) override {
    TDBResult r = TForwardingSession::Query(sql, params);
    notes_->most_rows = std::max(notes_->most_rows, r.RowCount());
    return r;
  }
  void Begin() override {
    if (!TDBWritePriority::Active()) ++notes_->unprioritised;
    TForwardingSession::Begin();
  }

 private:
  std::shared_ptr<TSessionNotes> notes_;
};

class OfflineQueueTest : public OfdRegisterTest {
 protected:
  void GoOfflineAt(TDateTime since) {
    reg_.is_offline = true;
    reg_.offline_start_date = since;
  }
  std::int64_t QueueAt(TDateTime when, std::uint16_t number, std::int64_t sum) {
    clock_.Set(when);
    return JournalOffline(fakes::MoneyPlacementRequest(MONEY_PLACEMENT_DEPOSIT, TMoney{sum}),
                          number);
  }
};

TEST_F(OfflineQueueTest, FailedRowStopsUploadAndNextUploadResumesThereInOrder) {
  const TDateTime t0 = kStart;
  GoOfflineAt(t0);
  // Queue order is request_date, then ID: row b (earliest) first, then a and c of one moment.
  const std::int64_t a = QueueAt({t0.ms + 1000}, 11, 10000);
  const std::int64_t b = QueueAt(t0, 12, 20000);
  const std::int64_t c = QueueAt({t0.ms + 1000}, 13, 30000);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(c, 0);

  clock_.Set({t0.ms + 3'600'000});
  server_.Push(TOfdScript::Result(0));
  server_.Push(TOfdScript::Result(16));  // refused: ends the upload
  CheckOfflineQueue(reg_, false);

  auto got = server_.Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header.ReqNum, 12);
  EXPECT_EQ(got[1].header.ReqNum, 11);
  EXPECT_TRUE(reg_.is_offline);
  EXPECT_EQ(reg_.offline_start_date, t0);
  EXPECT_EQ(reg_.req_num, 10);  // resent rows keep their numbers
  EXPECT_TRUE(Logged("[TCashRegister.CheckOfflineQueue] rows processed: 1 / 3"));
  EXPECT_FALSE(Logged("[TCashRegister.CheckOfflineQueue] KKM [5150] returned from offline mode."));
  {
    const auto rows = JournalRows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_FALSE(rows[0].is_processed);  // a
    EXPECT_TRUE(rows[1].is_processed);   // b
    EXPECT_TRUE(rows[1].has_response);
    EXPECT_FALSE(rows[2].is_processed);  // c
  }
  // Each row carries the offline period from its start to the moment of its upload.
  ASSERT_TRUE(got[0].decoded);
  const auto& period = got[0].request.service().offline_period();
  EXPECT_EQ(ProtoDateTimeToDateTime(period.begin_time()).ms / 1000, t0.ms / 1000);
  EXPECT_EQ(ProtoDateTimeToDateTime(period.end_time()).ms / 1000, (t0.ms + 3'600'000) / 1000);

  clock_.Set({t0.ms + 7'200'000});
  CheckOfflineQueue(reg_, false);
  got = server_.Received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].header.ReqNum, 11);
  EXPECT_EQ(got[3].header.ReqNum, 13);
  ASSERT_TRUE(got[3].decoded);
  EXPECT_EQ(ProtoDateTimeToDateTime(got[3].request.service().offline_period().end_time()).ms / 1000,
            (t0.ms + 7'200'000) / 1000);
  EXPECT_EQ(got[3].request.money_placement().sum().bills(), 3u);
  EXPECT_FALSE(reg_.is_offline);
  EXPECT_TRUE(reg_.offline_start_date.IsZero());
  EXPECT_EQ(reg_.req_num, 10);
  EXPECT_TRUE(Logged("[TCashRegister.CheckOfflineQueue] rows processed: 2 / 2"));
  EXPECT_TRUE(Logged("[TCashRegister.CheckOfflineQueue] KKM [5150] returned from offline mode."));
  for (const auto& row : JournalRows()) EXPECT_TRUE(row.is_processed) << row.id;
}

TEST_F(OfflineQueueTest, LongQueueIsUploadedInOrderAPageAtATime) {
  // More rows than three pages, their dates out of id order and two rows to each moment, so the
  // order (request_date, then ID) crosses every page boundary.
  constexpr std::size_t kRows = 3 * kOfflineUploadPageRows + 7;
  // Hundreds of exchanges: one slow answer on a busy machine must not end the upload.
  SetOfdLinkOptions({3s, 3s});
  GoOfflineAt(kStart);
  struct TQueued {
    std::int64_t date_ms, id;
    std::uint16_t number;
  };
  std::vector<TQueued> queued;
  {
    TDBConnection& c = *reg_.GetFDConnection();
    c.StartTransaction();
    for (std::size_t k = 0; k < kRows; ++k) {
      const std::int64_t date_ms =
          kStart.ms + static_cast<std::int64_t>((k * 37) % (kRows / 2 + 1)) * 1000;
      const auto number = static_cast<std::uint16_t>(k + 1);
      queued.push_back({date_ms, QueueAt({date_ms}, number, 10000), number});
      ASSERT_GT(queued.back().id, 0);
    }
    c.Commit();
  }
  std::sort(queued.begin(), queued.end(), [](const TQueued& a, const TQueued& b) {
    return std::pair(a.date_ms, a.id) < std::pair(b.date_ms, b.id);
  });

  // The register works through sessions that note what they see.
  const auto notes = std::make_shared<TSessionNotes>();
  reg_.SetDBConnectionName("");
  RegisterConnectionDef(FindConnectionDefPool(def_)->Def(), [notes](const TDBConnectionDef& d) {
    return std::make_unique<TNotingSession>(OpenSQLiteSession(d), notes);
  });
  reg_.SetDBConnectionName(def_);

  clock_.Set({kStart.ms + 3'600'000});
  CheckOfflineQueue(reg_, false);

  EXPECT_LE(notes->most_rows, kOfflineUploadPageRows);
  EXPECT_GT(notes->most_rows, 0u);
  // The rows' commits go ahead of the documents of other registers waiting to write.
  EXPECT_EQ(notes->unprioritised, 0u);
  const auto got = server_.Received();
  ASSERT_EQ(got.size(), kRows);
  for (std::size_t i = 0; i < kRows; ++i) ASSERT_EQ(got[i].header.ReqNum, queued[i].number) << i;
  EXPECT_FALSE(reg_.is_offline);
  EXPECT_TRUE(
      Logged("[TCashRegister.CheckOfflineQueue] KKM: 5150, tran_count: " + std::to_string(kRows)));
  EXPECT_TRUE(Logged("[TCashRegister.CheckOfflineQueue] rows processed: " + std::to_string(kRows) +
                     " / " + std::to_string(kRows)));
  for (const auto& row : JournalRows()) ASSERT_TRUE(row.is_processed) << row.id;
}

TEST_F(OfflineQueueTest, ConnectionErrorAndRefusedTokenCountAsFailedRows) {
  for (const std::uint32_t ofd_result : {254u, 2u}) {
    SCOPED_TRACE(ofd_result);
    GoOfflineAt(kStart);
    reg_.is_invalid_token = false;
    QueueAt(kStart, 20, 10000);
    server_.Push(TOfdScript::Result(ofd_result));
    CheckOfflineQueue(reg_, false);
    EXPECT_TRUE(reg_.is_offline);
    EXPECT_FALSE(JournalRows().back().is_processed);
    // The link or the token failed, not the document: no document is named as refused.
    EXPECT_TRUE(reg_.blocked_info.empty()) << reg_.blocked_info;
  }
  EXPECT_EQ(CountLogged("[TCashRegister.CheckOfflineQueue] refused by the OFD"), 0u);
}

// A queued document the OFD refuses stops the upload, and what waits behind it is said: an error
// line naming the document and the OFD's verdict, and the register's blocked_info (which the
// register list shows) until the queue moves again.
TEST_F(OfflineQueueTest, RefusedRowIsNamedUntilTheQueueMovesAgain) {
  GoOfflineAt(kStart);
  reg_.shift_document_number = 7;
  const std::int64_t refused = QueueAt(kStart, 11, 10000);
  reg_.shift_document_number = 8;
  QueueAt({kStart.ms + 1000}, 12, 10000);
  // Error lines only: the line must be one of them.
  TLogger errors_only;
  errors_only.LogDirectory = (dir_ / "logs").string();
  errors_only.log_level_to_file = llErrors;
  reg_.SetLogger(errors_only);

  server_.Push(TOfdScript::Result(99, "document rejected"));  // result code 84
  CheckOfflineQueue(reg_, false);
  EXPECT_EQ(server_.Received().size(), 1u);  // the later row waits
  EXPECT_TRUE(reg_.is_offline);
  EXPECT_FALSE(reg_.is_blocked);  // uploads go on being tried
  EXPECT_TRUE(Logged("[TCashRegister.CheckOfflineQueue] refused by the OFD: shift 4, document 7, "
                     "request number 11 (Transaction ID: " +
                     std::to_string(refused) +
                     "): OFD result [99] document rejected, result code 84 "
                     "invalid_ofd_response; the offline queue waits on it"))
      << ::testing::PrintToString(LogLines());
  const std::string note =
      std::string(kRefusedQueueNote) +
      "shift 4, document 7, request number 11: OFD result [99] document rejected";
  EXPECT_EQ(reg_.blocked_info, note);

  // Refused again: still named, once per upload.
  server_.Push(TOfdScript::Result(17, "same taxpayer"));  // result code 77
  CheckOfflineQueue(reg_, false);
  EXPECT_EQ(reg_.blocked_info, std::string(kRefusedQueueNote) +
                                   "shift 4, document 7, request number 11: OFD result [17] "
                                   "same taxpayer");
  EXPECT_EQ(CountLogged("[TCashRegister.CheckOfflineQueue] refused by the OFD"), 2u);

  // Accepted at last: the note goes with that row, while the later row still waits.
  CheckOfflineQueue(reg_, true);
  EXPECT_TRUE(reg_.is_offline);
  EXPECT_TRUE(reg_.blocked_info.empty()) << reg_.blocked_info;
  CheckOfflineQueue(reg_, false);
  EXPECT_FALSE(reg_.is_offline);
  EXPECT_EQ(server_.Received().size(), 4u);

  // A block's own text is the OFD's, not a note of the queue: the upload leaves it alone.
  GoOfflineAt(kStart);
  reg_.blocked_info = "blocked by the OFD";
  CheckOfflineQueue(reg_, false);
  EXPECT_EQ(reg_.blocked_info, "blocked by the OFD");
}

TEST_F(OfflineQueueTest, EmptyQueueReturnsOnlineWithoutProcessedLine) {
  GoOfflineAt(kStart);
  CheckOfflineQueue(reg_, false);
  EXPECT_FALSE(reg_.is_offline);
  EXPECT_TRUE(reg_.offline_start_date.IsZero());
  EXPECT_TRUE(Logged("[TCashRegister.CheckOfflineQueue] KKM: 5150, tran_count: 0"));
  EXPECT_TRUE(Logged("[TCashRegister.CheckOfflineQueue] KKM [5150] returned from offline mode."));
  EXPECT_EQ(CountLogged("[TCashRegister.CheckOfflineQueue] rows processed"), 0u);
  EXPECT_TRUE(server_.Received().empty());
}

TEST_F(OfflineQueueTest, RefusedTokenOrStopRequestUploadsNothing) {
  GoOfflineAt(kStart);
  QueueAt(kStart, 11, 10000);

  reg_.is_invalid_token = true;
  CheckOfflineQueue(reg_, false);
  EXPECT_TRUE(reg_.is_offline);
  EXPECT_TRUE(server_.Received().empty());

  reg_.is_invalid_token = false;
  std::stop_source stop;
  stop.request_stop();
  CheckOfflineQueue(reg_, false, stop.get_token());
  EXPECT_TRUE(server_.Received().empty());
  EXPECT_TRUE(reg_.is_offline);
  EXPECT_TRUE(
      Logged("[TCashRegister.CheckOfflineQueue] <break>: TThread.CurrentThread.CheckTerminated"));
  EXPECT_TRUE(Logged("[TCashRegister.CheckOfflineQueue] rows processed: 0 / 1"));
}

TEST_F(OfflineQueueTest, OneTransactionOrAWaitingCallerStopsAfterOneUploadedRow) {
  GoOfflineAt(kStart);
  QueueAt(kStart, 11, 10000);
  QueueAt(kStart, 12, 10000);
  CheckOfflineQueue(reg_, true);
  EXPECT_EQ(server_.Received().size(), 1u);
  EXPECT_TRUE(reg_.is_offline);
  CheckOfflineQueue(reg_, true);
  EXPECT_EQ(server_.Received().size(), 2u);
  EXPECT_FALSE(reg_.is_offline);  // the last row was the whole rest of the queue

  // A caller waits all along: the upload still sends one row before it gives way, or a register
  // under steady load would never upload anything.
  GoOfflineAt(kStart);
  QueueAt(kStart, 13, 10000);
  QueueAt(kStart, 14, 10000);
  int asked = 0;
  CheckOfflineQueue(reg_, false, {}, [&] { return ++asked > 0; });
  EXPECT_EQ(server_.Received().size(), 3u);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(reg_.is_offline);
  EXPECT_TRUE(Logged("[TCashRegister.CheckOfflineQueue] <break>: the register is wanted"));
  EXPECT_TRUE(Logged("[TCashRegister.CheckOfflineQueue] rows processed: 1 / 2"));
}

TEST_F(OfflineQueueTest, SeventyTwoHourLimits) {
  struct TCase {
    std::int64_t seconds;
    bool too_long;      // doCheckOfflineQueueDuration refuses with 18
    bool disconnected;  // isLongTimeDisconnected
  };
  const TCase cases[] = {{259199, false, false}, {259200, true, false}, {259201, true, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.seconds);
    GoOfflineAt(kStart);
    reg_.last_success_connect = kStart;
    clock_.Set({kStart.ms + c.seconds * 1000 + 999});  // parts of a second do not count
    int code = 0;
    try {
      doCheckOfflineQueueDuration(reg_);
    } catch (const std::exception& e) {
      code = GetHelpContext(e);
    }
    EXPECT_EQ(code, c.too_long ? 18 : 0);
    EXPECT_EQ(isLongTimeDisconnected(reg_), c.disconnected);

    // Online, or with no start or contact recorded, nothing is too long.
    reg_.is_offline = false;
    EXPECT_NO_THROW(doCheckOfflineQueueDuration(reg_));
    reg_.is_offline = true;
    reg_.offline_start_date = TDateTime{};
    EXPECT_NO_THROW(doCheckOfflineQueueDuration(reg_));
    reg_.last_success_connect = TDateTime{};
    EXPECT_FALSE(isLongTimeDisconnected(reg_));
  }
  EXPECT_TRUE(Logged("doCheckOfflineQueueDuration: more than 72 hours"));
  EXPECT_TRUE(Logged("doCheckOfflineQueueDuration: OK"));
}

}  // namespace
}  // namespace korvane::kkm_test
