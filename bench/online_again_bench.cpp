// How soon a register sold on without pause is online again once its OFD answers, against the
// same register idle, in one process on SQLite and one fake OFD on 127.0.0.1.
//
// online_again_under_load_s: the OFD is down while a queue of kQueued deposits is made offline;
// at the OFD's return the upload of the queue starts (as the background cycle would) while
// kCallers callers deposit on the register without pause; the figure is the time from the return
// to the first deposit answered online. The reference is the same queue uploaded while nobody
// sells, then one deposit: its answer online. Rounds alternate; the medians are compared.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "service/testing/http_service.h"

namespace {

using namespace korvane;
using namespace korvane::service_test;
using namespace korvane::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kOfdId = 9301;
constexpr int kQueued = 300;
constexpr int kCallers = 4;
constexpr int kRounds = 3;

struct TDeposit {
  int code = -1;
  bool online = false;
};

TDeposit Deposit(TServiceHarness& h) {
  const TAnswer a = h.Call("MoneyPlacement",
                           Body({{"kkm_ofd_id", kOfdId}, {"operation", 0}, {"sum", 1}}));
  TDeposit d;
  d.code = a.code;
  if (a.code == 0 && a.data.is_object())
    if (const auto* offline = a.data.as_object().if_contains("is_offline"))
      d.online = offline->is_bool() && !offline->as_bool();
  return d;
}

// The OFD goes down and the register queues kQueued deposits offline.
void MakeQueue(TServiceHarness& h) {
  h.Ofd().SetDefault(fakes::TOfdScript::CloseAtOnce());
  for (int i = 0; i < kQueued; ++i) {
    const TDeposit d = Deposit(h);
    if (d.code != 0 || d.online) throw std::runtime_error("a deposit was not queued offline");
  }
}

// Seconds from the OFD's return to the first deposit answered online.
double OnlineAgain(TServiceHarness& h, bool loaded, int& failures) {
  MakeQueue(h);
  std::atomic<bool> online{false};
  std::atomic<Clock::time_point> online_at{Clock::time_point{}};
  std::atomic<int> failed{0};
  const auto t0 = Clock::now();
  h.Ofd().SetDefault(fakes::InfoAnswer());
  std::thread upload([&] { h.Service().doKKMCheckOfflineQueue(kOfdId); });
  std::vector<std::thread> callers;
  if (loaded)
    for (int c = 0; c < kCallers; ++c)
      callers.emplace_back([&] {
        const auto until = t0 + 120s;
        while (!online && Clock::now() < until) {
          const TDeposit d = Deposit(h);
          if (d.code != 0) ++failed;
          if (d.online && !online.exchange(true)) online_at = Clock::now();
        }
      });
  for (auto& t : callers) t.join();
  upload.join();
  if (!loaded) {
    const TDeposit d = Deposit(h);
    if (d.code != 0) ++failed;
    if (d.online) {
      online = true;
      online_at = Clock::now();
    }
  }
  failures += failed;
  if (!online) throw std::runtime_error("the register did not come back online");
  return std::chrono::duration<double>(online_at.load() - t0).count();
}

int Run() {
  // Only the bench uploads: the service's own cycle runs once at its start, then not again.
  ::setenv("KORVANE_UPLOAD_PERIOD_S", "86400", 1);
  TServiceHarness h(0);
  const auto until = Clock::now() + 10s;
  while (h.Service().FLastOfflineQueueUploadTime.load().ms == 0 && Clock::now() < until)
    std::this_thread::sleep_for(10ms);
  const TAnswer saved =
      h.Call("SaveKKM", Body({{"ofd_id", kOfdId}, {"ofd_uid", std::string(kFakeOfdUid)}}));
  if (saved.code != 0) throw std::runtime_error("SaveKKM: " + saved.body);

  std::vector<double> loaded, idle;
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Each side goes first in every other round.
    if (round % 2 == 0) loaded.push_back(OnlineAgain(h, true, failures));
    idle.push_back(OnlineAgain(h, false, failures));
    if (round % 2 == 1) loaded.push_back(OnlineAgain(h, true, failures));
  }
  const double value = Median(loaded), ref = Median(idle);
  std::printf("INFO online_again queued=%d callers=%d loaded_s=%.2f idle_s=%.2f failures=%d\n",
              kQueued, kCallers, value, ref, failures);
  const double ratio = ref > 0 ? value / ref : 0;
  PrintRatioLine("online_again_under_load_s", value, "s", ref, ratio, "ratio<=3.00",
                 ratio <= 3.0 && failures == 0);
  return 0;
}

}  // namespace

int main() {
  return RunMain("online_again_bench", Run);
}
