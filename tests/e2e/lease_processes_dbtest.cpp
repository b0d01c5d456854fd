// Two korvane processes on one PostgreSQL and on one MariaDB database. Each has a UDP port of its
// own, so no busy notice of one ever reaches the other: only the register lease in the database
// keeps them from working one register at once. Both send deposits for one register as fast as
// their answers come; the OFD must never see a request number or a document number twice, and
// every deposit answered 0 is at the OFD and in the journal.
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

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

// A long upload of an offline queue on one instance gives the register, between two rows, to a
// caller of the other instance, which knows of the upload only through the lease (no notice
// passes between them): the deposit is answered while rows still wait, completed offline behind
// them, and reaches the OFD after every row queued before it.
TEST_P(LeaseProcessesTest, AnUploadGivesWayToACallerOfTheOtherInstance) {
  constexpr int kQueued = 24;
  constexpr std::uint32_t kNewSum = 1000;
  auto a = std::make_unique<TE2eService>("lease_upload_a", *db_, ofd_.Port());
  a->Process().SetEnv("KORVANE_UPLOAD_PERIOD_S", "1");  // only a uploads, every second
  ASSERT_TRUE(a->Start()) << a->Process().Stdout();
  auto b = std::make_unique<TE2eService>("lease_upload_b", *db_, ofd_.Port());
  b->Process().SetEnv("KORVANE_UPLOAD_PERIOD_S", "86400");
  ASSERT_TRUE(b->Start()) << b->Process().Stdout();
  const TAnswer saved = a->Call("SaveKKM", Body({{"ofd_id", kOfdId}, {"ofd_uid", kFakeOfdUid}}));
  ASSERT_EQ(saved.code, 0) << saved;
  const auto deposit = [](TE2eService& svc, std::uint32_t sum) {
    return svc.Call("MoneyPlacement",
                    Body({{"kkm_ofd_id", kOfdId}, {"operation", 0}, {"sum", sum}}));
  };

  // The OFD is down: the deposits are completed offline and queued.
  ofd_.SetDefault(fakes::TOfdScript::CloseAtOnce());
  for (std::uint32_t sum = 1; sum <= kQueued; ++sum) {
    const TAnswer queued = deposit(*a, sum);
    ASSERT_EQ(queued.code, 0) << queued;
  }
  // Back, slow: the queue takes seconds to upload.
  const std::size_t before = ofd_.ReceivedCount();
  // Money placements at the OFD since the OFD came back: the queued ones, or the new one.
  const auto sent = [&](bool queued) {
    int rows = 0;
    const auto frames = ofd_.Received();
    for (std::size_t i = before; i < frames.size(); ++i)
      rows += frames[i].request.command() == proto::message::COMMAND_MONEY_PLACEMENT &&
              (frames[i].request.money_placement().sum().bills() != kNewSum) == queued;
    return rows;
  };
  fakes::TOfdScript slow = fakes::InfoAnswer();
  slow.on_request = [] { std::this_thread::sleep_for(150ms); };
  ofd_.SetDefault(slow);
  const auto wait_until = [](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return done();
  };
  ASSERT_TRUE(wait_until([&] { return sent(true) > 0; })) << "the upload did not begin";

  const TAnswer new_deposit = deposit(*b, kNewSum);
  const int rows_when_answered = sent(true);
  ASSERT_EQ(new_deposit.code, 0) << new_deposit;
  EXPECT_LT(rows_when_answered, kQueued) << "answered only after the whole queue";

  // Every queued row first, then the new one; no request number twice.
  ASSERT_TRUE(wait_until([&] { return sent(false) > 0; })) << "the new deposit never left";
  std::vector<std::uint64_t> sums;
  std::set<std::uint16_t> request_numbers;
  const auto frames = ofd_.Received();
  for (std::size_t i = before; i < frames.size(); ++i) {
    const auto& f = frames[i];
    if (f.request.command() != proto::message::COMMAND_MONEY_PLACEMENT) continue;
    if (!sums.empty() && sums.back() == f.request.money_placement().sum().bills()) continue;
    sums.push_back(f.request.money_placement().sum().bills());
    EXPECT_TRUE(request_numbers.insert(f.header.ReqNum).second) << "request " << f.header.ReqNum;
  }
  std::vector<std::uint64_t> expected;
  for (std::uint32_t sum = 1; sum <= kQueued; ++sum) expected.push_back(sum);
  expected.push_back(kNewSum);
  EXPECT_EQ(sums, expected);
}

INSTANTIATE_TEST_SUITE_P(Servers, LeaseProcessesTest,
                         ::testing::Values(TDbKind::kPostgreSQL, TDbKind::kMySQL),
                         [](const auto& info) { return std::string(DbKindName(info.param)); });

}  // namespace
}  // namespace korvane::e2e
