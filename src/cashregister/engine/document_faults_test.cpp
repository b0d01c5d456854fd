// Every document type through the completion path while the database refuses the journal insert,
// the register save, the commit or the storing of the OFD's answer (once, or on every attempt),
// online and offline: whatever the
// caller was told is done ends up in the journal, and the OFD never sees one request number or
// one document number for two different documents.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "cashregister/engine/document_journal.h"
#include "cashregister/engine/money_placement.h"
#include "cashregister/engine/offline_queue.h"
#include "cashregister/engine/refused_rows.h"
#include "cashregister/engine/reg_info.h"
#include "cashregister/engine/trade_operation.h"
#include "cashregister/engine/zx_report.h"
#include "cashregister/testing/failing_journal_db.h"
#include "cashregister/testing/tickets.h"
#include "ofd_answers.h"

namespace korvane::kkm_test {
namespace {

using proto::message::TRequest;

enum class TDoc { kSale, kDeposit, kXReport, kZClose, kZCloseWithWithdrawal };

const char* DocName(TDoc d) {
  switch (d) {
    case TDoc::kSale:
      return "sale";
    case TDoc::kDeposit:
      return "deposit";
    case TDoc::kXReport:
      return "X report";
    case TDoc::kZClose:
      return "Z close";
    default:
      return "Z close with withdrawal";
  }
}

const char* FaultName(TDBFault f) {
  switch (f) {
    case TDBFault::kJournalInsert:
      return "journal insert";
    case TDBFault::kRegisterSave:
      return "register save";
    case TDBFault::kCommit:
      return "commit";
    case TDBFault::kAnswerStore:
      return "answer store";
    default:
      return "none";
  }
}

// What a document is at the OFD: the request without the service part (which an upload renews).
std::string Identity(TRequest request) {
  request.clear_service();
  return request.SerializeAsString();
}

class DocumentFaultsTest : public FiscalTest {
 protected:
  void SetUp() override {
    FiscalTest::SetUp();
    SetDBRetryDelay(1ms);
    plan_ = InstallDBFaults(def_);
    reg_.SetDBConnectionName("");
    reg_.SetDBConnectionName(def_);
  }
  void TearDown() override {
    SetDBRetryDelay(100ms);
    FiscalTest::TearDown();
  }

  // Runs the document; on success returns (command, shift, number) of what the caller was told.
  std::optional<std::tuple<int, std::uint32_t, std::uint32_t>> Run(TDoc doc) {
    int command = 0;
    TResultCode code = 0;
    reg_.auto_withdraw_money = doc == TDoc::kZCloseWithWithdrawal;
    proto::report::TZXReport report;
    switch (doc) {
      case TDoc::kSale: {
        auto request = Sale(10);
        command = 1;
        code = TradeOperation(reg_, request).ResultCode;
        break;
      }
      case TDoc::kDeposit:
        command = 6;
        code =
            MoneyPlacement(reg_, proto::report::MONEY_PLACEMENT_DEPOSIT, TMoney{U(5)}).ResultCode;
        break;
      case TDoc::kXReport:
        command = 3;
        code = ZXReport(reg_, proto::report::REPORT_X, report).ResultCode;
        break;
      default:
        command = 2;
        code = ZXReport(reg_, proto::report::REPORT_Z, report).ResultCode;
        break;
    }
    reg_.auto_withdraw_money = false;
    if (code != 0) return std::nullopt;
    return std::tuple{command, reg_.GetLastShiftNumber(), reg_.GetLastDocumentNumber()};
  }

  // Everything a document that did not happen must leave as it was (a receipt's opening of the
  // shift stays, as for any refused receipt).
  std::string Counters() const {
    return Format("%d %d %d %d %d %d %d",
                  {reg_.cash_sum.value, reg_.revenue.value, reg_.fr_shift_number,
                   reg_.shift_document_number, reg_.offline_ticket_number,
                   reg_.non_nullable_sums[2].value, reg_.start_shift_non_nullable_sums[2].value});
  }

  // The register given back while its write is pending and loaded again for the next request,
  // as the service does: the pending write goes over to the register loaded from its row.
  void ReloadWithPendingWrite() {
    const std::shared_ptr<TPendingWrite> pending = reg_.GetPendingWrite();
    ASSERT_TRUE(pending);
    reg_.SetPendingWrite(nullptr);
    Reload();
    AdoptPendingWrite(reg_, pending);
  }

  std::shared_ptr<TDBFaultPlan> plan_;
};

TEST_F(DocumentFaultsTest, WhatTheCallerWasToldIsJournalledAndNoNumberServesTwoDocuments) {
  const TDoc docs[] = {TDoc::kSale, TDoc::kDeposit, TDoc::kXReport, TDoc::kZClose,
                       TDoc::kZCloseWithWithdrawal};
  const TDBFault faults[] = {TDBFault::kJournalInsert, TDBFault::kRegisterSave, TDBFault::kCommit,
                             TDBFault::kAnswerStore};
  std::vector<std::tuple<int, std::uint32_t, std::uint32_t>> told_done;
  std::size_t pending_seen = 0, refused_offline = 0;

  for (const bool offline : {false, true}) {
    if (offline) {
      reg_.is_offline = true;
      reg_.offline_start_date = kStart;
    }
    for (const TDBFault fault : faults) {
      if (offline && fault == TDBFault::kAnswerStore) continue;  // nothing is sent offline
      for (const int times : {1, 99}) {
        for (const TDoc doc : docs) {
          SCOPED_TRACE(std::string(offline ? "offline " : "online ") + DocName(doc) + ", " +
                       FaultName(fault) + (times == 1 ? " once" : " always"));
          // Cash in the drawer for the withdrawal, journalled without faults.
          if (doc == TDoc::kZCloseWithWithdrawal) {
            ASSERT_TRUE(Run(TDoc::kSale));
          }
          const std::size_t frames_before = server_.Received().size();
          const std::string before = Counters();
          plan_->Set(fault, times);
          const auto done = Run(doc);
          if (reg_.HasPendingWrite()) {
            ++pending_seen;
            // While the row cannot be committed the register takes nothing new.
            const std::size_t frames_held = server_.Received().size();
            const std::string held = Counters();
            plan_->Set(fault, 99);
            auto blocked = Sale(1);
            EXPECT_EQ(TradeOperation(reg_, blocked).ResultCode, 19);
            EXPECT_EQ(server_.Received().size(), frames_held);
            EXPECT_EQ(Counters(), held);
          }
          plan_->Set(TDBFault::kNone, 0);
          // The next take of the register commits what is pending.
          ASSERT_TRUE(reg_.RetryPendingWrite());

          if (offline && times == 99) {
            EXPECT_FALSE(done);  // never uploaded, so it must not count
            EXPECT_EQ(Counters(), before);
            ++refused_offline;
          } else if (doc == TDoc::kZCloseWithWithdrawal && times == 99) {
            // The withdrawal was not journalled, or was accepted and waits as the pending row:
            // the close is refused.
            EXPECT_FALSE(done);
          } else if (times == 99 && fault != TDBFault::kAnswerStore) {
            // A document is journalled before it leaves: one that cannot be, never leaves.
            EXPECT_FALSE(done);
            EXPECT_EQ(server_.Received().size(), frames_before);
            EXPECT_EQ(Counters(), before);
          } else {
            EXPECT_TRUE(done);
          }
          if (done) told_done.push_back(*done);
          // Each document is followed by another, which must not repeat its numbers.
          ASSERT_TRUE(Run(TDoc::kDeposit));
        }
      }
    }
  }
  EXPECT_GT(pending_seen, 0u);
  EXPECT_GT(refused_offline, 0u);

  // The offline documents reach the OFD too.
  CheckOfflineQueue(reg_, false);
  ASSERT_FALSE(reg_.is_offline);
  // Rolled-back and retried commits counted each row once, and only the rows that stayed.
  ExpectKeptTotalsMatchTheJournal();

  std::set<std::tuple<int, std::uint32_t, std::uint32_t>> journalled;
  const TDBResult rows =
      QueryOpenSQL(*conn_, "SELECT `command`, `fr_shift_number`, `shift_document_number` FROM `" +
                               CashRegisterOperationsTableName.Get() + "`");
  for (std::size_t i = 0; i < rows.RowCount(); ++i)
    journalled.insert({static_cast<int>(rows.Row(i).AsInt64("command")),
                       static_cast<std::uint32_t>(rows.Row(i).AsInt64("fr_shift_number")),
                       static_cast<std::uint32_t>(rows.Row(i).AsInt64("shift_document_number"))});
  for (const auto& [command, shift, number] : told_done)
    EXPECT_TRUE(journalled.count({command, shift, number}))
        << command << " " << shift << " " << number;

  std::map<std::uint16_t, std::string> by_request_number;
  std::map<std::tuple<int, std::uint32_t, std::uint32_t>, std::string> by_document_number;
  for (const auto& frame : server_.Received()) {
    ASSERT_TRUE(frame.decoded);
    const std::string id = Identity(frame.request);
    const auto [it, fresh] = by_request_number.emplace(frame.header.ReqNum, id);
    EXPECT_TRUE(fresh || it->second == id) << "request number " << frame.header.ReqNum;
    if (const auto n = NumberOf(frame.request)) {
      const auto [dit, dfresh] = by_document_number.emplace(*n, id);
      EXPECT_TRUE(dfresh || dit->second == id)
          << "document " << std::get<0>(*n) << " " << std::get<1>(*n) << " " << std::get<2>(*n);
    }
  }
}

// A register without a row gets it in the transaction of its first journal row: a rolled-back
// attempt leaves no row and no ID, and the journal row names the register's real row.
TEST_F(DocumentFaultsTest, NewRegisterIsStoredWithItsFirstRowOnly) {
  const auto register_rows = [this] {
    return QueryOpenSQL(*conn_, "SELECT `ID` FROM `" + CashRegisterTableName.Get() + "`")
        .RowCount();
  };
  reg_.ID = 0;  // a register never stored
  reg_.is_offline = true;
  reg_.offline_start_date = kStart;
  const std::size_t rows_before = register_rows();
  plan_->Set(TDBFault::kJournalInsert, 99);
  auto refused = Sale(10);
  EXPECT_EQ(TradeOperation(reg_, refused).ResultCode, 19);
  EXPECT_EQ(reg_.ID, 0);
  EXPECT_EQ(register_rows(), rows_before);

  plan_->Set(TDBFault::kNone, 0);
  auto sale = Sale(10);
  ASSERT_EQ(TradeOperation(reg_, sale).ResultCode, 0);
  ASSERT_GT(reg_.ID, 0);
  EXPECT_EQ(register_rows(), rows_before + 1);
  const TDBResult kkm =
      QueryOpenSQL(*conn_, "SELECT `kkm_id` FROM `" + CashRegisterOperationsTableName.Get() + "`");
  ASSERT_EQ(kkm.RowCount(), 1u);
  EXPECT_EQ(kkm.Row(0).AsInt64("kkm_id"), reg_.ID);
  EXPECT_EQ(Stored().offline_ticket_number, 1001);
}

// Loading: the counters follow on from the journal's rows, and a journal that cannot be read
// keeps a register with waiting rows offline (the load fails with 19).
TEST_F(DocumentFaultsTest, LoadFollowsTheJournalAndAnUnreadJournalIsNotAnEmptyQueue) {
  auto sale = Sale(10);
  ASSERT_EQ(TradeOperation(reg_, sale).ResultCode, 0);  // request 11, document 2
  // A register stored before its last rows (by an older version, or restored by hand).
  reg_.req_num = 5;
  reg_.shift_document_number = 2;
  ASSERT_TRUE(StoreRegister(reg_));
  Reload();
  DoInit(reg_, false);
  EXPECT_EQ(reg_.req_num, 11);
  EXPECT_EQ(reg_.shift_document_number, 3u);

  server_.Push(fakes::TOfdScript::CloseAtOnce());
  auto offline_sale = Sale(10);
  ASSERT_EQ(TradeOperation(reg_, offline_sale).ResultCode, 0);
  ASSERT_TRUE(Stored().is_offline);
  Reload();
  plan_ = InstallDBFaults(def_);
  reg_.SetDBConnectionName("");
  reg_.SetDBConnectionName(def_);
  plan_->Set(TDBFault::kJournalRead, 99);
  try {
    DoInit(reg_, false);
    ADD_FAILURE() << "the load went on without the journal";
  } catch (const EResultError& e) {
    EXPECT_EQ(e.HelpContext(), 19);
  }
  EXPECT_TRUE(reg_.is_offline);
}

// The OFD refused a sale and its row, written before the sale left, cannot be deleted: the row is
// held, the register takes nothing new and uploads nothing, and once the deletion commits the
// refused sale is gone, never sent again, and the drawer never counted it. So it goes whether the
// process lives on (the held row goes over to the register loaded again) or ends before the
// database is back (the next run reads the refusal from the refused-rows file); a refusal that
// cannot be kept there either is answered as an unknown outcome (19), never as a refusal.
enum class TAfterRefusal { kProcessLivesOn, kProcessEnds, kNotKept };

class RefusedRowTest : public DocumentFaultsTest,
                       public ::testing::WithParamInterface<TAfterRefusal> {
 protected:
  void SetUp() override {
    DocumentFaultsTest::SetUp();
    file_ = dir_ / kRefusedRowsFile;
    if (GetParam() == TAfterRefusal::kNotKept) {
      std::ofstream(dir_ / "not_a_directory") << "x";
      file_ = dir_ / "not_a_directory" / kRefusedRowsFile;
    }
    refused_ = std::make_shared<TRefusedRows>(file_);
    reg_.SetRefusedRows(refused_);
  }
  // The register as the next request loads it: in this process with the held row, or in a new
  // one that has only the database and the refused-rows file.
  void LoadAgain() {
    if (GetParam() == TAfterRefusal::kProcessLivesOn) {
      ReloadWithPendingWrite();
    } else {
      reg_.SetPendingWrite(nullptr);
      Reload();
      refused_ = std::make_shared<TRefusedRows>(file_);
    }
    reg_.SetRefusedRows(refused_);
  }
  std::filesystem::path file_;
  std::shared_ptr<TRefusedRows> refused_;
};

TEST_P(RefusedRowTest, ARefusedDocumentWhoseRowCannotBeDeletedIsHeldAndNeverSentAgain) {
  const bool kept = GetParam() != TAfterRefusal::kNotKept;
  auto first = Sale(10);
  ASSERT_EQ(TradeOperation(reg_, first).ResultCode, 0);
  const std::string before = Counters();
  server_.Push(fakes::TOfdScript::Result(16));
  plan_->Set(TDBFault::kJournalDelete, 99);
  auto refused = Sale(10);
  EXPECT_EQ(TradeOperation(reg_, refused).ResultCode, kept ? 84 : 19);
  const std::uint16_t refused_number = server_.Received().back().header.ReqNum;
  EXPECT_EQ(Counters(), before);
  ASSERT_TRUE(reg_.HasPendingWrite());

  // Held: no new document, no upload, and the same once the register is loaded again.
  const std::size_t frames = server_.Received().size();
  auto blocked = Sale(10);
  EXPECT_EQ(TradeOperation(reg_, blocked).ResultCode, 19);
  CheckOfflineQueue(reg_, false);
  LoadAgain();
  CheckOfflineQueue(reg_, false);
  auto still_blocked = Sale(10);
  EXPECT_EQ(TradeOperation(reg_, still_blocked).ResultCode, kept ? 19 : 0);
  if (!kept) return;  // a new process has nothing that could hold the row: the outcome stays open
  EXPECT_EQ(server_.Received().size(), frames);

  // The deletion commits with the next take: nothing of the refused sale is left to upload.
  plan_->Set(TDBFault::kNone, 0);
  EXPECT_TRUE(reg_.RetryPendingWrite());
  EXPECT_EQ(Counters(), before);
  CheckOfflineQueue(reg_, false);
  EXPECT_FALSE(reg_.is_offline);
  auto next = Sale(10);
  ASSERT_EQ(TradeOperation(reg_, next).ResultCode, 0);
  const auto sent = server_.Received();
  EXPECT_EQ(sent.size(), frames + 1);
  EXPECT_GT(sent.back().header.ReqNum, refused_number);
  std::size_t refused_sent = 0;
  for (const auto& frame : sent) refused_sent += frame.header.ReqNum == refused_number;
  EXPECT_EQ(refused_sent, 1u) << "the refused sale was sent again";
  const auto rows = JournalRows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_NE(row.req_num, refused_number);
  EXPECT_EQ(Stored().cash_sum.value, U(20));
  ExpectKeptTotalsMatchTheJournal();
  EXPECT_TRUE(refused_->OfdIds().empty());
  EXPECT_EQ(std::filesystem::file_size(file_), 0u) << "the refused-rows file is emptied";
}

INSTANTIATE_TEST_SUITE_P(AfterTheRefusal, RefusedRowTest,
                         ::testing::Values(TAfterRefusal::kProcessLivesOn,
                                           TAfterRefusal::kProcessEnds, TAfterRefusal::kNotKept),
                         [](const auto& info) {
                           switch (info.param) {
                             case TAfterRefusal::kProcessLivesOn:
                               return "ProcessLivesOn";
                             case TAfterRefusal::kProcessEnds:
                               return "ProcessEnds";
                             default:
                               return "NotKept";
                           }
                         });

// A sale whose answer never comes is completed offline under the next offline number, and its
// final commit fails; the process ends before the database is back. The next run has only the
// row stored before the sale left: no number the caller was told (offline number, document
// number, request number) goes to the next sale.
TEST_F(DocumentFaultsTest, NumbersToldAfterAFailedFinalCommitAreNeverGivenAgain) {
  server_.Push(fakes::TOfdScript::NeverAnswer());
  plan_->Set(TDBFault::kAnswerStore, 99);
  auto late = Sale(10);
  ASSERT_EQ(TradeOperation(reg_, late).ResultCode, 0);
  ASSERT_TRUE(reg_.HasPendingWrite());
  const std::uint32_t told_offline = late.ticket().offline_ticket_number();
  const std::uint32_t told_document = late.ticket().shift_document_number();
  ASSERT_EQ(told_offline, 1001u);
  const std::uint16_t told_request = server_.Received().back().header.ReqNum;

  reg_.SetPendingWrite(nullptr);  // the process ends
  plan_->Set(TDBFault::kNone, 0);
  Reload();
  DoInit(reg_, false);
  ASSERT_TRUE(reg_.is_offline);  // the late sale waits in the queue
  auto next = Sale(10);
  ASSERT_EQ(TradeOperation(reg_, next).ResultCode, 0);
  EXPECT_GT(next.ticket().offline_ticket_number(), told_offline);
  EXPECT_GT(next.ticket().shift_document_number(), told_document);
  EXPECT_GT(reg_.req_num, told_request);
}

// A sale the OFD accepted whose final commit failed, held while the register is given back and
// loaded again from the row stored before the sale left (marked offline): once the held write
// commits, the register is online again at once with the token of the answer.
TEST_F(DocumentFaultsTest, AHeldWriteThatCommitsPutsAReloadedRegisterBackOnline) {
  plan_->Set(TDBFault::kAnswerStore, 99);
  server_.Push(fakes::TicketAnswer("100000000001", 4242));
  auto sale = Sale(10);
  ASSERT_EQ(TradeOperation(reg_, sale).ResultCode, 0);
  ASSERT_TRUE(reg_.HasPendingWrite());
  ReloadWithPendingWrite();

  plan_->Set(TDBFault::kNone, 0);
  ASSERT_TRUE(reg_.RetryPendingWrite());
  EXPECT_FALSE(reg_.is_offline);
  EXPECT_FALSE(Stored().is_offline);
  EXPECT_EQ(Stored().ofd_token, 4242u);
  EXPECT_EQ(Stored().cash_sum.value, U(10));

  const std::size_t frames = server_.Received().size();
  auto next = Sale(10);
  ASSERT_EQ(TradeOperation(reg_, next).ResultCode, 0);
  ASSERT_EQ(server_.Received().size(), frames + 1) << "completed offline";
  EXPECT_EQ(server_.Received().back().header.token, 4242u);
  for (const auto& row : JournalRows()) EXPECT_TRUE(row.is_processed && !row.is_offline);
}

}  // namespace
}  // namespace korvane::kkm_test
