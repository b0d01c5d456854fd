// The process killed (SIGKILL, no clean-up) at each step of a sale and of an offline-queue upload:
// before the request leaves, after it left but before the answer, after the answer but before the
// commit, and after the commit. After the restart a sale whose answer was not committed is in the
// offline queue and goes again under its own number, and the next documents follow on: on the
// frames the fake OFD recorded no request number serves two different documents, and the drawer
// holds exactly what the journal holds (which a journal row and register state committed apart
// would not).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "cashregister/engine/offline_queue.h"
#include "cashregister/engine/reg_info.h"
#include "cashregister/engine/trade_operation.h"
#include "cashregister/testing/failing_journal_db.h"
#include "cashregister/testing/tickets.h"

namespace korvane::kkm_test {
namespace {

using fakes::TOfdScript;
using proto::message::TRequest;

enum class TKill { kBeforeSend, kSentNotAnswered, kAfterAnswer, kAfterCommit };

const char* KillName(TKill k) {
  switch (k) {
    case TKill::kBeforeSend:
      return "before the send";
    case TKill::kSentNotAnswered:
      return "sent, not answered";
    case TKill::kAfterAnswer:
      return "answered, not committed";
    default:
      return "after the commit";
  }
}

class DocumentCrashTest : public FiscalTest {
 protected:
  // Runs work in a child process that is killed at the step (the first time it comes).
  void RunKilledAt(TKill at, bool upload, const std::function<void()>& work) {
    const std::size_t frames_before = server_.Received().size();
    if (at == TKill::kSentNotAnswered) server_.Push(TOfdScript::NeverAnswer());
    reg_.SetDBConnectionName("");  // no session of this process crosses the fork
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto plan = InstallDBFaults(def_);  // a pool of the child's own
      // A new document's row and the register's state are committed before the request leaves
      // and completed with the answer; an uploaded row is only completed.
      const TDBStep step =
          at == TKill::kAfterAnswer ? TDBStep::kResponseUpdate : TDBStep::kJournalCommitted;
      const int occurrence = at == TKill::kAfterCommit && !upload ? 2 : 1;
      plan->hook = [step, at, occurrence, seen = 0](TDBStep s) mutable {
        if (at != TKill::kSentNotAnswered && s == step && ++seen == occurrence)
          ::kill(::getpid(), SIGKILL);
      };
      reg_.SetDBConnectionName(def_);
      work();
      ::_exit(0);
    }
    if (at == TKill::kSentNotAnswered) {
      // The request is at the OFD, which keeps the answer back; the process dies waiting.
      for (int i = 0; i < 5000 && server_.Received().size() == frames_before; ++i)
        std::this_thread::sleep_for(1ms);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << KillName(at);
    // The restart: the register as stored, brought up to date from its journal.
    Reload();
    DoInit(reg_, false);
  }

  // The drawer must hold what the journalled receipts brought in (10.00 each).
  void ExpectDrawerMatchesJournal() {
    std::int64_t sales = 0;
    for (const auto& row : JournalRows())
      sales += row.request.command() == proto::message::COMMAND_TICKET;
    EXPECT_EQ(reg_.cash_sum.value, sales * U(10));
  }

  void ExpectNoNumberServesTwoDocuments() {
    std::map<std::uint16_t, std::string> by_request_number;
    for (const auto& frame : server_.Received()) {
      ASSERT_TRUE(frame.decoded);
      TRequest request = frame.request;
      request.clear_service();  // an upload renews the offline period
      const std::string id = request.SerializeAsString();
      const auto [it, fresh] = by_request_number.emplace(frame.header.ReqNum, id);
      EXPECT_TRUE(fresh || it->second == id) << "request number " << frame.header.ReqNum;
    }
  }

  // The next sale after a restart takes a number no earlier frame carried.
  void ExpectNextSaleFollowsOn() {
    std::uint16_t highest = 0;
    for (const auto& frame : server_.Received()) highest = std::max(highest, frame.header.ReqNum);
    auto next = Sale(10);
    ASSERT_EQ(TradeOperation(reg_, next).ResultCode, 0);
    const auto frames = server_.Received();
    EXPECT_GT(frames.back().header.ReqNum, highest);
  }
};

TEST_F(DocumentCrashTest, SaleKilledAtEachStepGivesNoNumberTwice) {
  for (const TKill at :
       {TKill::kBeforeSend, TKill::kSentNotAnswered, TKill::kAfterAnswer, TKill::kAfterCommit}) {
    SCOPED_TRACE(KillName(at));
    RunKilledAt(at, false, [this] {
      auto request = Sale(10);
      TradeOperation(reg_, request);
    });
    // A sale the process died with before its answer was committed waits in the offline queue
    // and goes again under its own number.
    EXPECT_EQ(reg_.is_offline, at != TKill::kAfterCommit);
    CheckOfflineQueue(reg_, false);
    EXPECT_FALSE(reg_.is_offline);
    ExpectDrawerMatchesJournal();
    ExpectNextSaleFollowsOn();
    ExpectDrawerMatchesJournal();
  }
  ExpectNoNumberServesTwoDocuments();
}

TEST_F(DocumentCrashTest, UploadKilledAtEachStepResendsRowsWithTheirOwnNumbers) {
  for (const TKill at : {TKill::kSentNotAnswered, TKill::kAfterAnswer, TKill::kAfterCommit}) {
    SCOPED_TRACE(KillName(at));
    server_.Push(TOfdScript::CloseAtOnce());  // offline from the first of two receipts
    for (int i = 0; i < 2; ++i) {
      auto offline_sale = Sale(10);
      ASSERT_EQ(TradeOperation(reg_, offline_sale).ResultCode, 0);
    }
    ASSERT_TRUE(reg_.is_offline);
    RunKilledAt(at, true, [this] { CheckOfflineQueue(reg_, false); });
    EXPECT_TRUE(reg_.is_offline);  // rows still wait
    CheckOfflineQueue(reg_, false);
    EXPECT_FALSE(reg_.is_offline);
    ExpectDrawerMatchesJournal();
    ExpectNextSaleFollowsOn();
  }
  for (const auto& row : JournalRows()) EXPECT_TRUE(row.is_processed);
  ExpectNoNumberServesTwoDocuments();
}

}  // namespace
}  // namespace korvane::kkm_test
