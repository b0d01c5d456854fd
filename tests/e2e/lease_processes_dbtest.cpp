// Two korvane processes on one PostgreSQL and on one MariaDB database. Each has a UDP port of its
// own, so no busy notice of one ever reaches the other: only the register lease in the database
// keeps them from working one register at once. Both send deposits for one register as fast as
// their answers come; the OFD must never see a request number or a document number twice, and
// every deposit answered 0 is at the OFD and in the journal.
#include <gtest/gtest.h>

#include <barrier>
#include <map>
#include <set>
#include <thread>

#include "ofd_answers.h"
#include "tests/e2e/e2e_service.h"

namespace korvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kOfdId = 7117;
constexpr int kDepositsEach = 25;

class LeaseProcessesTest : public ::testing::TestWithParam<TDbKind> {
 protected:
  void SetUp() override {
    // A database of its own: no other test's service tables are touched.
    db_ = std::make_unique<TE2eDatabase>(GetParam(), "lease");
    ASSERT_TRUE(db_->Ready()) << db_->Error();
    // Each document waits a little at the OFD, so that two holders would overlap.
    fakes::TOfdScript answer = fakes::InfoAnswer();
    answer.on_request = [] { std::this_thread::sleep_for(2ms); };
    ofd_.SetDefault(answer);
  }

  std::unique_ptr<TE2eService> Start(const std::string& name) {
    auto s = std::make_unique<TE2eService>("lease_" + name, *db_, ofd_.Port());
    EXPECT_TRUE(s->Start()) << s->Process().Stdout();
    return s;
  }

  std::unique_ptr<TE2eDatabase> db_;
  fakes::TFakeOfdServer ofd_;
};

TEST_P(LeaseProcessesTest, TwoInstancesNeverWorkOneRegisterAtOnce) {
  // One after the other: the second finds the default administrator the first made.
  auto a = Start("a");
  auto b = Start("b");
  ASSERT_FALSE(a->Process().Exited() || b->Process().Exited());
  const TAnswer saved = a->Call("SaveKKM", Body({{"ofd_id", kOfdId}, {"ofd_uid", kFakeOfdUid}}));
  ASSERT_EQ(saved.code, 0) << saved;
  const std::size_t frames_before = ofd_.Received().size();

  std::barrier go(2);
  std::map<std::int64_t, int> codes_a, codes_b;
  const auto hammer = [&](TE2eService& svc, std::map<std::int64_t, int>& codes) {
    go.arrive_and_wait();
    for (int i = 0; i < kDepositsEach; ++i)
      ++codes[svc.Call("MoneyPlacement",
                       Body({{"kkm_ofd_id", kOfdId}, {"operation", 0}, {"sum", 1}}))
                  .code];
  };
  std::thread ta(hammer, std::ref(*a), std::ref(codes_a));
  std::thread tb(hammer, std::ref(*b), std::ref(codes_b));
  ta.join();
  tb.join();
  EXPECT_EQ(codes_a[0], kDepositsEach) << "instance a: codes " << ::testing::PrintToString(codes_a);
  EXPECT_EQ(codes_b[0], kDepositsEach) << "instance b: codes " << ::testing::PrintToString(codes_b);
  const int accepted = codes_a[0] + codes_b[0];

  std::set<std::uint16_t> request_numbers;
  std::set<std::uint32_t> document_numbers;
  std::string twice;
  int deposits = 0;
  const auto frames = ofd_.Received();
  for (std::size_t i = frames_before; i < frames.size(); ++i) {
    const auto& f = frames[i];
    ASSERT_TRUE(f.decoded);
    if (f.request.command() != proto::message::COMMAND_MONEY_PLACEMENT) continue;
    ++deposits;
    const std::uint32_t document = f.request.money_placement().printed_document_number();
    if (!request_numbers.insert(f.header.ReqNum).second)
      twice += " request " + std::to_string(f.header.ReqNum);
    if (!document_numbers.insert(document).second) twice += " document " + std::to_string(document);
  }
  EXPECT_EQ(twice, "") << "numbers sent twice";
  EXPECT_EQ(deposits, accepted);

  EXPECT_EQ(db_->Query("SELECT COUNT(*) FROM operations WHERE command = 6"),
            std::to_string(accepted) + "\n");
  // The service quotes its table names: PostgreSQL keeps their case only when quoted.
  const std::string lease = GetParam() == TDbKind::kPostgreSQL ? "\"TKKMLease\"" : "TKKMLease";
  // A lease stays a moment after its last take, for the next take of its instance.
  const std::string count_leases =
      "SELECT COUNT(*) FROM " + lease + " WHERE ofd_id = " + std::to_string(kOfdId);
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::string leases;
  while ((leases = db_->Query(count_leases)) != "0\n" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(leases, "0\n") << "a lease outlived its idle time";
}

INSTANTIATE_TEST_SUITE_P(Servers, LeaseProcessesTest,
                         ::testing::Values(TDbKind::kPostgreSQL, TDbKind::kMySQL),
                         [](const auto& info) { return std::string(DbKindName(info.param)); });

}  // namespace
}  // namespace korvane::e2e
