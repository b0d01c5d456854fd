// The built service killed (SIGKILL) at random moments while front ends keep sending documents,
// and started again each time. Afterwards the OFD and the journal hold the same documents one to
// one, no request or document number serves two documents, every document answered 200 is in
// the journal (a document that got no answer is in both or in neither), and every drawer holds
// what its journal rows moved.
#include <gtest/gtest.h>

#include <random>

#include "tests/e2e/reconcile.h"
#include "tests/e2e/reconcile_expect.h"

namespace korvane::e2e {
namespace {

using namespace std::chrono_literals;

TEST(Crash, KilledUnderLoadAgainAndAgainLosesAndDoublesNothing) {
  const int kills = EnvInt("KORVANE_CRASH_KILLS", 20);
  TMemoryOfd ofd;
  TE2eService service("crash", TDatabase{}, ofd.Port(), LoadRun());
  service.Process().SetEnv("KORVANE_LEASE_TTL_MS", "1500");
  ASSERT_TRUE(service.Start()) << service.Process().Stdout();
  std::vector<std::uint32_t> ids;
  std::vector<std::vector<std::uint32_t>> per_front_end;
  for (std::uint32_t id = 7001; id <= 7010; ++id) {
    ids.push_back(id);
    per_front_end.push_back({id});
  }
  std::string why;
  ASSERT_TRUE(SetUpRegisters(service, ids, &why)) << why;

  TFrontEnds fronts({{[&service] { return service.Port(); }, ""}}, per_front_end,
                    TDocMix{.deposits = 1, .sales = 4});
  fronts.Start();
  std::mt19937 random(20261216);
  for (int kill = 0; kill < kills; ++kill) {
    // Some documents go through after each start, then the kill comes at a random moment.
    const std::size_t answered = fronts.Answered();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (fronts.Answered() < answered + 5 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 700));
    service.Kill();
    ASSERT_TRUE(service.Start()) << "restart " << kill + 1 << ": " << service.Process().Stdout();
  }
  std::this_thread::sleep_for(1s);
  fronts.Stop();
  const std::vector<TCall> calls = fronts.Calls();

  const TReconciliation r = Reconcile(ofd.Received(), UploadedJournal(service), calls);
  ExpectReconciled(r);
  EXPECT_GT(r.answered, static_cast<std::size_t>(kills) * 5);
  std::printf("crash test: %d kills, %zu calls, %zu answered, %zu at the OFD, %zu journalled\n",
              kills, calls.size(), r.answered, r.at_ofd, r.journaled);
}

}  // namespace
}  // namespace korvane::e2e
