// A register with its tables of its own on one backend (encrypted SQLite or a database server),
// talking to the fake OFD on 127.0.0.1, which answers like an OFD (TOfdResponder) unless the
// test edits its answers; with the document types the tests run and the checks that compare
// the frames the OFD took with the journal.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "cashregister/engine/money_placement.h"
#include "cashregister/engine/ofd_exchange.h"
#include "cashregister/engine/refused_rows.h"
#include "cashregister/engine/trade_operation.h"
#include "cashregister/engine/zx_report.h"
#include "cashregister/ofd/ofd_link.h"
#include "cashregister/proto/proto_codec.h"
#include "cashregister/testing/journal_table.h"
#include "cashregister/testing/tickets.h"
#include "fake_ofd_server.h"
#include "foundation/core/main_thread.h"
#include "ofd_responder.h"

namespace korvane::answer_faults_test {

using namespace std::chrono_literals;
using journal_test::TJournalBackend;
using journal_test::UniqueName;
using kkm_test::NumberOf;
using kkm_test::Sale;
using kkm_test::U;
using proto::message::TRequest;

// The token a garbled header carries: no request may go out with it.
inline constexpr std::uint32_t kGarbledToken = 0xDEADBEEF;
inline constexpr auto kReadLimit = 300ms;

enum class TDoc { kSale, kDeposit, kXReport, kZClose };

inline const char* DocName(TDoc d) {
  switch (d) {
    case TDoc::kSale:
      return "sale";
    case TDoc::kDeposit:
      return "money placement";
    case TDoc::kXReport:
      return "X report";
    default:
      return "Z close";
  }
}

// What a document is at the OFD: the request without the service part (an upload renews it) and
// without the marks of its offline completion (offline number, receipt text, offline flags).
inline std::string Identity(TRequest r) {
  r.clear_service();
  if (r.has_ticket()) {
    r.mutable_ticket()->clear_offline_ticket_number();
    r.mutable_ticket()->clear_printed_document_number_old();
    r.mutable_ticket()->clear_printed_ticket();
  }
  if (r.has_report()) r.mutable_report()->clear_is_offline();
  if (r.has_money_placement()) r.mutable_money_placement()->clear_is_offline();
  if (r.has_close_shift()) r.mutable_close_shift()->clear_is_offline();
  return r.SerializeAsString();
}

class BackendRegisterTest : public ::testing::TestWithParam<TJournalBackend> {
 protected:
  // Link limits of the test (the OFD's answer may wait for a database server to stop).
  explicit BackendRegisterTest(std::chrono::milliseconds read_limit = kReadLimit)
      : read_limit_(read_limit) {}

  void SetUp() override {
    SetMainThread();
    SetClock(&clock_);
    saved_options_ = OfdLinkOptions();
    SetOfdLinkOptions({kReadLimit, read_limit_});
    SetDBRetryDelay(1ms);
    saved_tables_ = {CashRegisterTableName.Get(), CashRegisterOperatorTableName.Get(),
                     CashRegisterOperationsTableName.Get()};
    def_ = UniqueName("KorvaneAnswerFaults");
    const std::string missing = GetParam().setup(def_);
    ASSERT_TRUE(missing.empty()) << missing;  // a server case fails without its server
    ready_ = true;
    CashRegisterTableName.Set(UniqueName("kkm_af"));
    CashRegisterOperatorTableName.Set(UniqueName("kkm_op_af"));
    CashRegisterOperationsTableName.Set(UniqueName("operations_af"));
    conn_ = NewFDConnection(def_);
    ASSERT_TRUE(CreateRegisterTables(conn_));

    server_.SetResponder([this](const fakes::TReceivedFrame& frame) {
      fakes::TOfdScript s = responder_.Answer(frame);
      std::lock_guard lock(mutex_);
      if (edit_answer_ && edit_answer_(frame, s)) edit_answer_ = nullptr;
      return s;
    });
    logger_.LogDirectory = (std::filesystem::temp_directory_path() / def_).string();
    logger_.log_level_to_file = llErrors;
    reg_.SetLogger(logger_);
    reg_.ofd_id = 5150;
    reg_.ofd_token = 777;
    reg_.req_num = 10;
    reg_.fr_shift_number = 4;
    reg_.shift_document_number = 2;
    reg_.reg_info.kkm.fns_kkm_id = "FNS-77";
    ofd_ = fakes::LoopbackOfdRecord(server_.Port());
    ofd_.consumerAddress = "http://check.example";
    reg_.SetOFD(ofd_);
    reg_.SetDBConnectionName(def_);
    // Refusals whose rows cannot be deleted are kept where the service keeps them.
    std::filesystem::create_directories(std::filesystem::temp_directory_path() / def_);
    refused_file_ = std::filesystem::temp_directory_path() / def_ / kRefusedRowsFile;
    refused_ = std::make_shared<TRefusedRows>(refused_file_);
    reg_.SetRefusedRows(refused_);
    ASSERT_TRUE(StoreRegister(reg_));
  }

  void TearDown() override {
    reg_.SetDBConnectionName("");
    if (ready_) {
      for (const std::string& table :
           {CashRegisterTableName.Get(), CashRegisterOperatorTableName.Get(),
            CashRegisterOperationsTableName.Get()}) {
        try {
          QueryExecSQL(*conn_, "DROP TABLE IF EXISTS `" + table + "`");
        } catch (...) {
        }
      }
      SafeFreeConnection(conn_);
      RemoveConnectionDef(def_);
    }
    CashRegisterTableName.Set(saved_tables_[0]);
    CashRegisterOperatorTableName.Set(saved_tables_[1]);
    CashRegisterOperationsTableName.Set(saved_tables_[2]);
    SetDBRetryDelay(100ms);
    SetOfdLinkOptions(saved_options_);
    SetClock(nullptr);
    CloseLogSinks();
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / def_);
  }

  // The register as the next request loads it from its row; a pending write goes over to it, as
  // the service hands it to the next take of a register given back with it.
  void Reload() {
    const std::shared_ptr<TPendingWrite> pending = reg_.GetPendingWrite();
    reg_.SetPendingWrite(nullptr);
    reg_.SetDBConnectionName("");
    {
      auto connection = NewFDConnection(def_);
      for (const auto& row : DBObjectListLoad(connection, CashRegisterTableName.Get(), true)) {
        TCashRegister candidate;
        candidate.FromJSON(row);
        if (candidate.ID == reg_.ID) reg_.FromJSON(row);
      }
    }
    reg_.SetLogger(logger_);
    reg_.SetOFD(ofd_);
    reg_.SetDBConnectionName(def_);
    reg_.SetRefusedRows(refused_);
    if (pending) AdoptPendingWrite(reg_, pending);
  }

  // The process ends and a new one loads the register: it has only the database and the
  // refused-rows file.
  void Restart() {
    reg_.SetPendingWrite(nullptr);
    refused_ = std::make_shared<TRefusedRows>(refused_file_);
    Reload();
  }

  static int CommandOf(TDoc doc) {
    switch (doc) {
      case TDoc::kSale:
        return proto::message::COMMAND_TICKET;
      case TDoc::kDeposit:
        return proto::message::COMMAND_MONEY_PLACEMENT;
      case TDoc::kXReport:
        return proto::message::COMMAND_REPORT;
      default:
        return proto::message::COMMAND_CLOSE_SHIFT;
    }
  }

  TResultCode Run(TDoc doc) {
    proto::report::TZXReport report;
    switch (doc) {
      case TDoc::kSale: {
        auto request = Sale(10);
        return TradeOperation(reg_, request).ResultCode;
      }
      case TDoc::kDeposit:
        return MoneyPlacement(reg_, proto::report::MONEY_PLACEMENT_DEPOSIT, TMoney{U(5)})
            .ResultCode;
      case TDoc::kXReport:
        return ZXReport(reg_, proto::report::REPORT_X, report).ResultCode;
      default:
        return ZXReport(reg_, proto::report::REPORT_Z, report).ResultCode;
    }
  }

  // Edits the OFD's next answers until it returns true (then it is dropped).
  using TAnswerEdit = std::function<bool(const fakes::TReceivedFrame&, fakes::TOfdScript&)>;
  void EditAnswers(TAnswerEdit edit) {
    std::lock_guard lock(mutex_);
    edit_answer_ = std::move(edit);
  }

  std::vector<kkm_test::TJournalRow> Rows() { return kkm_test::ReadJournalRows(*conn_); }

  // The frames the OFD took and the journal, one to one: every request number the OFD accepted
  // is one journal row holding that document, every row was accepted under its own number, no
  // request number and no document number serves two documents, and the drawer holds what the
  // journal's documents brought in.
  void ExpectOfdAndJournalMatch() {
    std::map<std::uint16_t, std::string> accepted;
    std::map<std::tuple<int, std::uint32_t, std::uint32_t>, std::string> by_document;
    for (const auto& frame : server_.Received()) {
      ASSERT_TRUE(frame.decoded);
      ASSERT_NE(frame.header.token, kGarbledToken) << "a garbled header's token was taken";
      if (!frame.answered || frame.answer.result().result_code() != 0) continue;
      const std::string id = Identity(frame.request);
      const auto [it, fresh] = accepted.emplace(frame.header.ReqNum, id);
      EXPECT_TRUE(fresh || it->second == id) << "request number " << frame.header.ReqNum;
      if (const auto n = NumberOf(frame.request)) {
        const auto [dit, dfresh] = by_document.emplace(*n, id);
        EXPECT_TRUE(dfresh || dit->second == id)
            << "document " << std::get<0>(*n) << " " << std::get<1>(*n) << " " << std::get<2>(*n);
      }
    }
    std::map<std::uint16_t, std::string> journalled;
    std::int64_t drawer = 0;
    for (const auto& row : Rows()) {
      const auto number = static_cast<std::uint16_t>(row.req_num);
      EXPECT_TRUE(journalled.emplace(number, Identity(row.request)).second)
          << "request number " << number << " journalled twice";
      EXPECT_TRUE(row.is_processed) << "request number " << number << " still waits";
      if (row.request.command() == proto::message::COMMAND_TICKET) drawer += U(10);
      if (row.request.command() == proto::message::COMMAND_MONEY_PLACEMENT) drawer += U(5);
    }
    EXPECT_EQ(journalled, accepted);
    EXPECT_EQ(reg_.cash_sum.value, drawer);
  }

  TManualClock clock_{kkm_test::kStart};
  std::chrono::milliseconds read_limit_;
  TOfdLinkOptions saved_options_;
  std::vector<std::string> saved_tables_;
  std::string def_;
  bool ready_ = false;
  TDBConnectionPtr conn_;
  TLogger logger_;
  TOfdRecord ofd_;
  fakes::TOfdResponder responder_;
  std::mutex mutex_;
  TAnswerEdit edit_answer_;
  fakes::TFakeOfdServer server_;
  TCashRegister reg_;
  std::filesystem::path refused_file_;
  std::shared_ptr<TRefusedRows> refused_;
};

}  // namespace korvane::answer_faults_test
