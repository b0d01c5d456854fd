// Two faults at once over the built binary, on a PostgreSQL and a MariaDB server of the test's own
// (stopping them cannot break the other database tests): the database goes away while the OFD
// holds a sale, and the process ends before it is back. After the restart on the same data the
// OFD, the journal and the drawer must tell what the callers were told: a sale the caller was
// told was refused is never fiscalised later, a sale answered 0 is in the journal, and no number
// a caller was given goes to another document.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "cashregister/proto/proto_convert.h"
#include "foundation/testing/own_db_servers.h"
#include "tests/e2e/e2e_service.h"
#include "tests/fakes/trade_requests.h"

namespace korvane::e2e {
namespace {

namespace json = boost::json;
using fakes::TOfdScript;
using fakes::TReceivedFrame;
using namespace std::chrono_literals;

constexpr std::uint32_t kOfdId = 7301;
constexpr std::int64_t kSaleCents = 25000;  // fakes::CashSaleBody: one loaf at 250.00, in cash
// What the exchange answers for an OFD result it knows no meaning for: the OFD refused.
constexpr std::int64_t kRefusedCode = 84;

TOwnServers* g_servers = nullptr;

std::int64_t Int(const json::value& v) {
  return v.is_number() ? v.to_number<std::int64_t>() : 0;
}
std::string Str(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : std::string();
}
const json::value& At(const json::value& v, std::string_view key) {
  static const json::value null;
  const auto* found = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  return found ? *found : null;
}
// Money of an answer: a JSON number, or a message's {"bills", "coins"}; in hundredths.
std::int64_t Cents(const json::value& v) {
  if (v.is_number()) return std::llround(v.to_number<double>() * 100);
  return Int(At(v, "bills")) * 100 + Int(At(v, "coins"));
}

// A document by what makes it one, whatever form its sending takes (a first send, an upload):
// command, shift, number in the shift, time and total.
using TDocumentId = std::tuple<int, std::uint32_t, std::uint32_t, std::int64_t, std::int64_t>;
TDocumentId DocumentOf(const TReceivedFrame& f) {
  const auto& t = f.request.ticket();
  const std::int64_t when = ProtoDateTimeToDateTime(t.date_time()).ms;
  const std::int64_t total =
      static_cast<std::int64_t>(t.amounts().total().bills()) * 100 + t.amounts().total().coins();
  return {f.request.command(), t.fr_shift_number(), t.shift_document_number(), when, total};
}
bool AcceptedTicket(const TReceivedFrame& f) {
  return f.decoded && f.request.command() == proto::message::COMMAND_TICKET && f.answered &&
         f.answer.result().result_code() == 0;
}

// One TradeOperation and what its caller was told; the frame its request made at the OFD.
struct TSale {
  TAnswer answer;
  std::optional<TReceivedFrame> frame;  // the ticket request it sent, when one left
  std::int64_t shift() const { return Int(At(answer.data, "fr_shift_number")); }
  std::int64_t number() const { return Int(At(answer.data, "shift_document_number")); }
  std::string fiscal_id() const { return Str(At(answer.data, "fiscal_id")); }
};

struct TCase {
  TDbKind db;
  int signal;  // how the process ends while the database is away
};

void PrintTo(const TCase& c, std::ostream* os) {
  *os << DbKindName(c.db) << (c.signal == SIGKILL ? ", SIGKILL" : ", SIGTERM");
}

class CompoundFaultsTest : public ::testing::TestWithParam<TCase> {
 protected:
  static void SetUpTestSuite() { g_servers = new TOwnServers(); }
  static void TearDownTestSuite() {
    delete g_servers;
    g_servers = nullptr;
  }

  void SetUp() override {
    // Never a skip: a run whose servers did not start fails.
    ASSERT_TRUE(g_servers->Up()) << "the test's own database servers did not start:\n"
                                 << g_servers->Log();
    db_ = std::make_unique<TE2eDatabase>(GetParam().db, "compound",
                                         [](const std::string& n) { return g_servers->Env(n); });
    ASSERT_TRUE(db_->Ready()) << db_->Error();
    svc_ = std::make_unique<TE2eService>(
        std::string("compound_") + DbKindName(GetParam().db), *db_, ofd_.Port(),
        TServiceOptions{.netns = "", .log_level_to_file = 2, .log_level_to_screen = 1});
    // Upload cycles a second apart; a lease of the killed process free after a second.
    svc_->Process().SetEnv("KORVANE_UPLOAD_PERIOD_S", "1");
    svc_->Process().SetEnv("KORVANE_LEASE_TTL_MS", "1000");
    ASSERT_TRUE(svc_->Start()) << svc_->Process().Stdout();
    const TAnswer saved =
        svc_->Call("SaveKKM", Body({{"ofd_id", kOfdId}, {"ofd_uid", kFakeOfdUid}}));
    ASSERT_EQ(saved.code, 0) << saved;
  }
  void TearDown() override {
    // The database is dropped on its server, which a failed step may have left stopped.
    if (server_down_) g_servers->Start(Which());
    if (HasFailure() && svc_) std::cerr << svc_->Process().Stdout().substr(0, 30000);
    svc_.reset();
    db_.reset();
  }

  std::string Which() const { return GetParam().db == TDbKind::kPostgreSQL ? "pg" : "mysql"; }

  // A script whose request stops the database server before the OFD's answer goes out.
  TOfdScript StoppingTheDatabase(TOfdScript s) {
    s.on_request = [this] { server_down_ = g_servers->Stop(Which()); };
    return s;
  }
  bool DatabaseBack() {
    server_down_ = !g_servers->Start(Which());
    return !server_down_;
  }

  TSale Sell() {
    const std::size_t before = ofd_.FramesOf(kOfdId).size();
    TSale s{svc_->Call("TradeOperation", Body(fakes::CashSaleBody(kOfdId))), std::nullopt};
    const auto frames = ofd_.FramesOf(kOfdId);
    for (std::size_t i = before; i < frames.size(); ++i)
      if (frames[i].decoded && frames[i].request.command() == proto::message::COMMAND_TICKET &&
          !frames[i].request.ticket().has_offline_ticket_number())
        s.frame = frames[i];
    return s;
  }

  // Ends the process as the case says, while the database is away.
  void EndTheProcess() {
    if (GetParam().signal == SIGKILL) {
      svc_->Kill();
      return;
    }
    EXPECT_NE(svc_->Stop(), -1) << "SIGTERM with the database away: the process did not end";
    svc_->Kill();
  }

  json::value Register() {
    const TAnswer a = svc_->Call("GetKKMList", Body({{"ofd_id", kOfdId}}));
    EXPECT_EQ(a.code, 0) << a;
    if (!a.data.is_array() || a.data.as_array().size() != 1) return {};
    return a.data.as_array()[0];
  }
  // Once the register is back online its queue has been uploaded, and the OFD has what it gets.
  void WaitUntilOnline() {
    EXPECT_TRUE(WaitUntil([&] {
      const json::value r = Register();
      return r.is_object() && At(r, "is_offline").is_bool() && !At(r, "is_offline").get_bool();
    })) << "the register is still offline: its queue was not uploaded";
  }

  // The journalled sales of the register, by shift and number.
  std::multiset<std::pair<std::int64_t, std::int64_t>> Journal() {
    const TAnswer list =
        svc_->Call("GetTransactionList",
                   Body({{"kkm_ofd_id", kOfdId}, {"command_type_list", json::array{1}}}));
    EXPECT_EQ(list.code, 0) << list;
    std::multiset<std::pair<std::int64_t, std::int64_t>> rows;
    if (list.data.is_array())
      for (const auto& row : list.data.as_array())
        rows.emplace(Int(At(row, "fr_shift_number")), Int(At(row, "shift_document_number")));
    return rows;
  }

  // A request number the OFD has seen comes again only with the same document (a resend).
  void ExpectNoRequestNumberForTwoDocuments() {
    std::map<std::uint16_t, TDocumentId> by_number;
    for (const auto& f : ofd_.FramesOf(kOfdId)) {
      if (!f.decoded || f.request.command() != proto::message::COMMAND_TICKET) continue;
      const auto [it, fresh] = by_number.emplace(f.header.ReqNum, DocumentOf(f));
      EXPECT_TRUE(fresh || it->second == DocumentOf(f))
          << "request number " << f.header.ReqNum << " sent for two documents: number "
          << std::get<2>(it->second) << " and number " << f.request.ticket().shift_document_number()
          << " of the shift";
    }
  }

  TE2eOfd ofd_;  // answers 0 to everything no script is queued for
  std::unique_ptr<TE2eDatabase> db_;
  std::unique_ptr<TE2eService> svc_;
  std::atomic<bool> server_down_{false};
};

using RefusalThenEndTest = CompoundFaultsTest;
using LateAnswerThenKillTest = CompoundFaultsTest;

// The OFD refuses a sale while the database is away, and the process ends before it is back.
// Whatever the refused sale left behind, the restart must not fiscalise it.
TEST_P(RefusalThenEndTest, ARefusedSaleIsNeverAcceptedAfterTheRestart) {
  std::vector<TSale> sold;
  for (int i = 0; i < 3; ++i) {
    sold.push_back(Sell());
    ASSERT_EQ(sold.back().answer.code, 0) << sold.back().answer;
  }
  ofd_.Server().Push(StoppingTheDatabase(TOfdScript::Result(16, "refused")));
  const TSale refused = Sell();
  ASSERT_TRUE(server_down_) << g_servers->Log();
  ASSERT_TRUE(refused.frame) << "the sale never reached the OFD: " << refused.answer;
  const std::uint16_t refused_number = refused.frame->header.ReqNum;
  const std::int64_t told = refused.answer.code;
  ASSERT_NE(told, 0) << "the OFD refused, yet the caller was told sold: " << refused.answer;

  EndTheProcess();
  ASSERT_TRUE(DatabaseBack()) << g_servers->Log();
  ASSERT_TRUE(svc_->Start()) << svc_->Process().Stdout();
  const TSale after = Sell();
  EXPECT_EQ(after.answer.code, 0) << after.answer;
  if (after.answer.code == 0) sold.push_back(after);
  WaitUntilOnline();

  // Where the refused document is now: accepted by the OFD under its number, journalled.
  bool accepted = false;
  for (const auto& f : ofd_.FramesOf(kOfdId))
    accepted |= f.header.ReqNum == refused_number && AcceptedTicket(f);
  const auto journal = Journal();
  std::multiset<std::pair<std::int64_t, std::int64_t>> expected;
  for (const TSale& s : sold) expected.emplace(s.shift(), s.number());
  const auto& t = refused.frame->request.ticket();
  if (told == kRefusedCode) {
    EXPECT_FALSE(accepted) << "the caller was told " << told << " (refused), yet request "
                           << refused_number << " was accepted by the OFD after the restart";
  } else if (accepted) {
    // An unknown outcome may end fiscalised, and then it is a sale like the others.
    expected.emplace(t.fr_shift_number(), t.shift_document_number());
  }
  const std::int64_t in_drawer = kSaleCents * static_cast<std::int64_t>(expected.size());
  EXPECT_EQ(journal, expected) << "the journal against the sales answered 0 (caller told " << told
                               << " for the sale " << t.shift_document_number() << ")";
  EXPECT_EQ(Cents(At(Register(), "cash_sum")), in_drawer)
      << "the drawer against the sales answered 0 (caller told " << told << ")";
  ExpectNoRequestNumberForTwoDocuments();
}

INSTANTIATE_TEST_SUITE_P(Servers, RefusalThenEndTest,
                         ::testing::Values(TCase{TDbKind::kPostgreSQL, SIGTERM},
                                           TCase{TDbKind::kPostgreSQL, SIGKILL},
                                           TCase{TDbKind::kMySQL, SIGTERM},
                                           TCase{TDbKind::kMySQL, SIGKILL}),
                         [](const auto& info) {
                           return std::string(DbKindName(info.param.db)) +
                                  (info.param.signal == SIGKILL ? "_Killed" : "_Terminated");
                         });

// No answer comes in time while the database is away, so the sale is completed offline and
// cannot be journalled; the process is killed before the database is back. The next sale,
// offline too, must not be given any number the first caller was told.
TEST_P(LateAnswerThenKillTest, NoNumberOfTheUnjournalledSaleIsGivenAgain) {
  std::vector<TSale> sold{Sell()};
  ASSERT_EQ(sold.back().answer.code, 0) << sold.back().answer;
  // The service gives up reading after its read timeout; the OFD never answers.
  ofd_.Server().Push(StoppingTheDatabase(TOfdScript::NeverAnswer()));
  const TSale late = Sell();
  ASSERT_TRUE(server_down_) << g_servers->Log();
  ASSERT_TRUE(late.frame) << "the sale never reached the OFD: " << late.answer;
  if (late.answer.code == 0) sold.push_back(late);

  EndTheProcess();
  ASSERT_TRUE(DatabaseBack()) << g_servers->Log();
  ofd_.Server().SetRefusing(true);  // the next sale is offline too: it gets an offline number
  ASSERT_TRUE(svc_->Start()) << svc_->Process().Stdout();
  const TSale next = Sell();
  ASSERT_EQ(next.answer.code, 0) << next.answer;
  sold.push_back(next);
  if (late.answer.code == 0) {
    EXPECT_NE(next.fiscal_id(), late.fiscal_id())
        << "receipt number " << late.fiscal_id() << " given to two sales";
    EXPECT_FALSE(next.shift() == late.shift() && next.number() == late.number())
        << "document " << late.number() << " of shift " << late.shift() << " given to two sales";
  }

  ofd_.Server().SetRefusing(false);
  WaitUntilOnline();
  const auto journal = Journal();
  for (const TSale& s : sold)
    EXPECT_TRUE(journal.contains({s.shift(), s.number()}))
        << "sale " << s.number() << " of shift " << s.shift() << " (receipt " << s.fiscal_id()
        << ") was answered 0 and is not in the journal";
  ExpectNoRequestNumberForTwoDocuments();
}

INSTANTIATE_TEST_SUITE_P(Servers, LateAnswerThenKillTest,
                         ::testing::Values(TCase{TDbKind::kPostgreSQL, SIGKILL},
                                           TCase{TDbKind::kMySQL, SIGKILL}),
                         [](const auto& info) { return std::string(DbKindName(info.param.db)); });

}  // namespace
}  // namespace korvane::e2e
