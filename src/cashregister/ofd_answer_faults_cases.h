// Answers that cannot be trusted, on every document type: the OFD takes each request and answers
// it, and the answer is garbled on its way (cut in the header or the body, a body of random
// bytes, a header of another protocol, register or request, a Size that does not fit, an answer
// after the read limit, a close right after the header). None of them is a refusal: the document
// keeps its row and numbers, is completed offline, and goes again under its own request number
// once answers come through; no garbled header hands the register a token. After every case the
// frames the OFD took and the journal match one to one. Included by ofd_answer_faults_test.cpp
// (SQLite) and ofd_answer_faults_dbtest.cpp (PostgreSQL), each instantiating it for its backend.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "cashregister/journal_table_fixture.h"
#include "cashregister/money_placement.h"
#include "cashregister/ofd_exchange.h"
#include "cashregister/ofd_link.h"
#include "cashregister/offline_queue.h"
#include "cashregister/proto/proto_codec.h"
#include "cashregister/trade_operation.h"
#include "cashregister/zx_report.h"
#include "fake_ofd_server.h"
#include "fiscal_test_support.h"
#include "foundation/main_thread.h"
#include "ofd_responder.h"

namespace korvane::answer_faults_test {

using namespace std::chrono_literals;
using journal_test::TJournalBackend;
using journal_test::UniqueName;
using kkm_test::Sale;
using kkm_test::U;
using proto::message::TRequest;

// The token a garbled header carries: no request may go out with it.
inline constexpr std::uint32_t kGarbledToken = 0xDEADBEEF;
inline constexpr auto kReadLimit = 300ms;

enum class TGarble {
  kTruncatedHeader,
  kTruncatedBody,
  kRandomBody,
  kWrongAppCode,
  kWrongVersion,
  kWrongRequestNumber,
  kWrongRegisterId,
  kSizeTooLarge,
  kSizeTooSmall,
  kAfterTheTimeout,
  kClosedAfterHeader,
};

inline const char* GarbleName(TGarble g) {
  switch (g) {
    case TGarble::kTruncatedHeader:
      return "truncated header";
    case TGarble::kTruncatedBody:
      return "truncated body";
    case TGarble::kRandomBody:
      return "random body";
    case TGarble::kWrongAppCode:
      return "wrong AppCode";
    case TGarble::kWrongVersion:
      return "wrong version";
    case TGarble::kWrongRequestNumber:
      return "wrong request number";
    case TGarble::kWrongRegisterId:
      return "wrong register id";
    case TGarble::kSizeTooLarge:
      return "Size too large";
    case TGarble::kSizeTooSmall:
      return "Size too small";
    case TGarble::kAfterTheTimeout:
      return "answer after the timeout";
    default:
      return "closed after the header";
  }
}

// The OFD's answer, garbled as the mode says; every header carries kGarbledToken.
inline void Garble(TGarble mode, fakes::TOfdScript& s) {
  s.token = kGarbledToken;
  const std::string body = Encode(s.response);
  const auto size = static_cast<std::uint32_t>(kHeaderSize + body.size());
  switch (mode) {
    case TGarble::kTruncatedHeader:
      s.cut_after = 10;
      break;
    case TGarble::kTruncatedBody:
      s.cut_in_body_half = true;
      break;
    case TGarble::kRandomBody: {
      std::mt19937 random(static_cast<unsigned>(body.size()));
      std::string bytes(body.size(), '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      bytes[0] = '\xFF';  // never a valid first tag
      s.body = bytes;
      break;
    }
    case TGarble::kWrongAppCode:
      s.edit_header = [](THeader& h) { h.AppCode = 0x81A3; };
      break;
    case TGarble::kWrongVersion:
      s.edit_header = [](THeader& h) { h.version = kOfdProtocolVersion + 1; };
      break;
    case TGarble::kWrongRequestNumber:
      s.edit_header = [](THeader& h) { h.ReqNum = NextRequestNumber(h.ReqNum); };
      break;
    case TGarble::kWrongRegisterId:
      s.edit_header = [](THeader& h) { ++h.id; };
      break;
    case TGarble::kSizeTooLarge:
      s.size = size + 7;
      break;
    case TGarble::kSizeTooSmall:
      s.size = size - 3;
      break;
    case TGarble::kAfterTheTimeout:
      s.delay = kReadLimit + 200ms;
      break;
    case TGarble::kClosedAfterHeader:
      s.cut_after = kHeaderSize;
      break;
  }
}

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

// (command, shift, number in the shift) of a document; X reports carry no document number.
inline std::optional<std::tuple<int, std::uint32_t, std::uint32_t>> NumberOf(const TRequest& r) {
  switch (r.command()) {
    case proto::message::COMMAND_TICKET:
      return std::tuple{1, r.ticket().fr_shift_number(), r.ticket().shift_document_number()};
    case proto::message::COMMAND_MONEY_PLACEMENT:
      return std::tuple{6, r.money_placement().fr_shift_number(),
                        r.money_placement().printed_document_number()};
    case proto::message::COMMAND_CLOSE_SHIFT:
      return std::tuple{2, r.close_shift().fr_shift_number(),
                        r.close_shift().printed_document_number()};
    default:
      return std::nullopt;
  }
}

struct TRow {
  std::int64_t req_num;
  bool is_processed;
  TRequest request;
};

class AnswerFaultsTest : public ::testing::TestWithParam<TJournalBackend> {
 protected:
  void SetUp() override {
    SetMainThread();
    SetClock(&clock_);
    saved_options_ = OfdLinkOptions();
    SetOfdLinkOptions({kReadLimit, kReadLimit});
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
      if (garble_ && frame.request.command() == garble_command_) {
        Garble(*garble_, s);
        garble_.reset();
      }
      return s;
    });
    TLogger logger;
    logger.LogDirectory = (std::filesystem::temp_directory_path() / def_).string();
    logger.log_level_to_file = llErrors;
    reg_.SetLogger(logger);
    reg_.ofd_id = 5150;
    reg_.ofd_token = 777;
    reg_.req_num = 10;
    reg_.fr_shift_number = 4;
    reg_.shift_document_number = 2;
    reg_.reg_info.kkm.fns_kkm_id = "FNS-77";
    TOfdRecord ofd = fakes::LoopbackOfdRecord(server_.Port());
    ofd.consumerAddress = "http://check.example";
    reg_.SetOFD(ofd);
    reg_.SetDBConnectionName(def_);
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

  void ArmGarble(TGarble mode, TDoc doc) {
    std::lock_guard lock(mutex_);
    garble_ = mode;
    garble_command_ = CommandOf(doc);
  }

  std::vector<TRow> Rows() {
    const TDBResult r = QueryOpenSQL(
        *conn_, "SELECT * FROM `" + CashRegisterOperationsTableName.Get() + "` ORDER BY `ID`", {});
    std::vector<TRow> rows;
    for (std::size_t i = 0; i < r.RowCount(); ++i) {
      const TDBRow row = r.Row(i);
      TRow out{row.AsInt64("req_num"), row.AsInt64("is_processed") != 0, {}};
      Decode(out.request, row.AsBlob("request_data"));
      rows.push_back(std::move(out));
    }
    return rows;
  }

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
  TOfdLinkOptions saved_options_;
  std::vector<std::string> saved_tables_;
  std::string def_;
  bool ready_ = false;
  TDBConnectionPtr conn_;
  fakes::TOfdResponder responder_;
  std::mutex mutex_;
  std::optional<TGarble> garble_;
  int garble_command_ = 0;
  fakes::TFakeOfdServer server_;
  TCashRegister reg_;
};

TEST_P(AnswerFaultsTest, AnAnswerThatCannotBeTrustedKeepsTheDocumentAndItGoesAgainUnderItsNumber) {
  const TGarble modes[] = {
      TGarble::kTruncatedHeader, TGarble::kTruncatedBody,     TGarble::kRandomBody,
      TGarble::kWrongAppCode,    TGarble::kWrongVersion,      TGarble::kWrongRequestNumber,
      TGarble::kWrongRegisterId, TGarble::kSizeTooLarge,      TGarble::kSizeTooSmall,
      TGarble::kAfterTheTimeout, TGarble::kClosedAfterHeader,
  };
  for (const TGarble mode : modes) {
    for (const TDoc doc : {TDoc::kSale, TDoc::kDeposit, TDoc::kXReport, TDoc::kZClose}) {
      SCOPED_TRACE(std::string(GarbleName(mode)) + ", " + DocName(doc));
      ASSERT_FALSE(reg_.is_offline);
      // A shift to close.
      if (doc == TDoc::kZClose) ASSERT_EQ(Run(TDoc::kSale), 0);
      const std::size_t frames_before = server_.Received().size();
      ArmGarble(mode, doc);
      const std::uint16_t number = NextRequestNumber(reg_.req_num);

      // The caller is told the document stands, completed offline.
      ASSERT_EQ(Run(doc), 0);
      ASSERT_EQ(server_.Received().size(), frames_before + 1);
      EXPECT_TRUE(server_.Received().back().answered) << "the OFD took the request";
      EXPECT_TRUE(reg_.is_offline) << "the answer was taken";
      EXPECT_NE(reg_.ofd_token, kGarbledToken);
      auto rows = Rows();
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows.back().req_num, number) << "the document lost its row";
      EXPECT_FALSE(rows.back().is_processed);

      // The register's next document follows on.
      ASSERT_EQ(Run(TDoc::kDeposit), 0);
      rows = Rows();
      EXPECT_EQ(rows.back().req_num, NextRequestNumber(number));

      // Once answers come through, the kept document goes again under its own number.
      CheckOfflineQueue(reg_, false);
      EXPECT_FALSE(reg_.is_offline);
      const auto frames = server_.Received();
      ASSERT_GE(frames.size(), frames_before + 3);
      EXPECT_EQ(frames[frames_before + 1].header.ReqNum, number);
      EXPECT_EQ(Identity(frames[frames_before + 1].request),
                Identity(frames[frames_before].request));
      ExpectOfdAndJournalMatch();
      if (HasFailure()) return;
    }
  }
}

}  // namespace korvane::answer_faults_test
