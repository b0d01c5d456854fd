// Two instances of the built service on one PostgreSQL, each in a network namespace of its own,
// with front ends on both working the same five registers at once: once with the busy notices
// passing between the instances, once with the link between them down (only the database's
// leases keep them apart). No request or document number serves two documents, every document
// answered 200 is journalled, the OFD and the journal match one to one, and every drawer holds
// what its journal rows moved.
#include <gtest/gtest.h>

#include "tests/e2e/netns_pair.h"
#include "tests/e2e/readme_key.h"
#include "tests/e2e/reconcile.h"
#include "tests/e2e/reconcile_expect.h"

namespace korvane::e2e {
namespace {

using namespace std::chrono_literals;

class TwoInstances : public ::testing::TestWithParam<bool> {};

TEST_P(TwoInstances, WorkTheSameRegistersWithoutLosingOrDoublingAnything) {
  const bool linked = GetParam();
  std::optional<TDatabase> db = TDatabase::TestPostgreSQL();
  if (!db) GTEST_SKIP() << "KORVANE_TEST_PG_* not set: start the servers with scripts/dbservers";
  // The instances reach the server through its socket: its TCP port is in the test's namespace.
  const char* socket_dir = std::getenv("KORVANE_TEST_PG_SOCKET_DIR");
  ASSERT_TRUE(socket_dir && *socket_dir);
  db->host = socket_dir;
  DropServiceTables(*db);

  TNetnsPair net;
  if (!linked) net.SetLinked(false);
  TMemoryOfd ofd({net.A(), net.B()});
  const std::string udp_port = std::to_string(FreePort());
  // The key of the README's recipe, as an installation makes it: both instances take it.
  const std::string key = ReadmeKey();
  auto make = [&](const std::string& name, std::size_t listener, const std::string& netns) {
    auto run = std::make_unique<TE2eService>(name, *db, ofd.Port(listener), LoadRun(netns));
    run->Process().SetEnv("KORVANE_UDP_BROADCAST", TNetnsPair::kBroadcast);
    run->Process().SetEnv("KORVANE_UDP_PORT", udp_port);
    run->Process().SetEnv("KORVANE_UDP_KEY", key);
    return run;
  };
  auto a = make("twoA", 0, net.A());
  ASSERT_TRUE(a->Start()) << a->Process().Stdout();
  const std::vector<std::uint32_t> ids = {8101, 8102, 8103, 8104, 8105};
  std::string why;
  ASSERT_TRUE(SetUpRegisters(*a, ids, &why)) << why;
  auto b = make("twoB", 1, net.B());
  ASSERT_TRUE(b->Start()) << b->Process().Stdout();

  // Eight front ends, four on each instance, every one working all five registers.
  std::vector<std::vector<std::uint32_t>> per_front_end;
  for (std::size_t i = 0; i < 8; ++i) {
    std::vector<std::uint32_t> mine;
    for (std::size_t k = 0; k < ids.size(); ++k) mine.push_back(ids[(i + k) % ids.size()]);
    per_front_end.push_back(mine);
  }
  TFrontEnds fronts(
      {{[&a] { return a->Port(); }, a->Netns()}, {[&b] { return b->Port(); }, b->Netns()}},
      per_front_end, TDocMix{.deposits = 1, .withdrawals = 1, .sales = 3});
  fronts.Start();
  std::this_thread::sleep_for(std::chrono::seconds(EnvInt("KORVANE_TWO_INSTANCE_SECONDS", 60)));
  fronts.Stop();
  const std::vector<TCall> calls = fronts.Calls();

  // Every register was worked, and by both instances.
  std::map<std::uint32_t, std::size_t> per_register;
  std::size_t answered_by[2] = {0, 0};
  for (const auto& c : calls)
    if (c.status == 200) {
      ++per_register[c.ofd_id];
      ++answered_by[c.target];
    }
  EXPECT_EQ(per_register.size(), ids.size());
  EXPECT_GT(answered_by[0], 0u);
  EXPECT_GT(answered_by[1], 0u);
  b->Process().Signal(SIGTERM);
  b->Process().WaitExit(20s);
  for (const auto* run : {a.get(), b.get()})
    EXPECT_EQ(run->Process().AllLogs().find("KORVANE_UDP_KEY "), std::string::npos);
  const TReconciliation r = Reconcile(ofd.Received(), UploadedJournal(*a), calls);
  ExpectReconciled(r);
  EXPECT_GT(r.answered, 0u);
  std::printf("two instances (%s): %zu calls, %zu answered, %zu at the OFD, %zu journalled\n",
              linked ? "linked" : "no link", calls.size(), r.answered, r.at_ofd, r.journaled);
}

INSTANTIATE_TEST_SUITE_P(Udp, TwoInstances, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Linked" : "Blocked"; });

}  // namespace
}  // namespace korvane::e2e
