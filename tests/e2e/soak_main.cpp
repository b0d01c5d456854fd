// The soak run (scripts/soak, not in CI): the built service under mixed traffic from 50 front ends
// on 200 registers for a given time, the fake OFD refusing every connection for 30 s in every
// 2 minutes, and the service killed (SIGKILL) and started again once in every 5 minutes. At the
// end comes the drain: the load stops, the OFD stays up and the service's background upload
// empties the offline queues; then the OFD is compared with the journal, and one summary line
// tells what came of it ("lost": answered 200 but neither at the OFD nor in the journal;
// "queued": journalled but never at the OFD, the drain did not finish).
//
//   korvane_soak [minutes]        (default 10; KORVANE_SOAK_DB=PG runs on the test PostgreSQL)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/e2e/reconcile.h"

namespace {

using namespace korvane::e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrontEnds = 50;
constexpr std::uint32_t kRegisters = 200;
constexpr auto kOutagePeriod = 120s, kOutage = 30s, kOutageAt = 60s;
constexpr auto kKillPeriod = 300s, kKillAt = 150s;
// How long the drain at the end may wait for the offline queues to empty.
constexpr auto kDrainLimit = 15min;

void Log(const char* format, auto... args) {
  std::fprintf(stderr, "soak: ");
  std::fprintf(stderr, format, args...);
  std::fprintf(stderr, "\n");
}

int Run(double minutes) {
  TDatabase db;
  if (const char* kind = std::getenv("KORVANE_SOAK_DB"); kind && std::string(kind) == "PG") {
    const auto pg = TDatabase::TestPostgreSQL();
    if (!pg) {
      Log("KORVANE_TEST_PG_* not set: start the servers with scripts/dbservers");
      return 2;
    }
    db = *pg;
    DropServiceTables(db);
  }
  TMemoryOfd ofd;
  TE2eService service("soak", db, ofd.Port(), LoadRun());
  if (!service.Start()) {
    Log("the service did not start: %s", service.Process().Stdout().c_str());
    return 1;
  }
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < kRegisters; ++i) ids.push_back(60001 + i);
  std::string why;
  if (!SetUpRegisters(service, ids, &why, 25)) {
    Log("%s", why.c_str());
    return 1;
  }
  Log("%u registers on %s, %zu front ends, %.1f minutes", kRegisters, db.driver.c_str(), kFrontEnds,
      minutes);

  std::vector<std::vector<std::uint32_t>> per_front_end(kFrontEnds);
  for (std::size_t i = 0; i < ids.size(); ++i) per_front_end[i % kFrontEnds].push_back(ids[i]);
  TFrontEnds fronts({{[&service] { return service.Port(); }, ""}}, per_front_end,
                    TDocMix{.deposits = 2, .withdrawals = 1, .sales = 6, .x_reports = 1});
  std::int64_t peak_kb = 0;
  fronts.Start();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(minutes * 60.0));
  bool refusing = false;
  auto next_kill = start + kKillAt;
  int kills = 0;
  while (Clock::now() < end) {
    const auto t = Clock::now() - start;
    const bool outage = t % kOutagePeriod >= kOutageAt && t % kOutagePeriod < kOutageAt + kOutage;
    if (outage != refusing) {
      refusing = outage;
      ofd.SetRefusing(refusing);
      Log("%.0f s: the OFD %s", std::chrono::duration<double>(t).count(),
          refusing ? "refuses connections" : "answers again");
    }
    if (Clock::now() >= next_kill) {
      peak_kb = std::max(peak_kb, ResidentKb(service.Process().Pid(), "VmHWM"));
      service.Kill();
      ++kills;
      if (!service.Start()) {
        Log("the service did not start again: %s", service.Process().Stdout().c_str());
        return 1;
      }
      Log("%.0f s: killed and started again", std::chrono::duration<double>(t).count());
      next_kill += kKillPeriod;
    }
    peak_kb = std::max(peak_kb, ResidentKb(service.Process().Pid(), "VmRSS"));
    std::this_thread::sleep_for(250ms);
  }
  fronts.Stop();
  ofd.SetRefusing(false);
  peak_kb = std::max(peak_kb, ResidentKb(service.Process().Pid(), "VmHWM"));
  const std::vector<TCall> calls = fronts.Calls();

  // The drain: no more load and the OFD answering, until the background upload has emptied the
  // offline queues (bounded); only then are the OFD and the journal compared, so that a document
  // still queued is not taken for a lost one.
  const auto drain_start = Clock::now();
  std::size_t waiting = WaitingRows(service);
  Log("drain: %zu offline rows wait", waiting);
  for (auto next_report = drain_start + 30s;
       waiting > 0 && Clock::now() < drain_start + kDrainLimit; waiting = WaitingRows(service)) {
    if (Clock::now() >= next_report) {
      Log("drain: %zu offline rows wait", waiting);
      next_report += 30s;
    }
    std::this_thread::sleep_for(2s);
  }
  const double drain_s = std::chrono::duration<double>(Clock::now() - drain_start).count();
  if (waiting > 0)
    Log("drain: %zu offline rows still wait after %.0f s", waiting, drain_s);
  else
    Log("drain: the offline queues are empty after %.0f s", drain_s);
  service.Process().Signal(SIGTERM);
  service.Process().WaitExit(30s);
  const TReconciliation r = Reconcile(ofd.Received(), ReadJournal(service), calls);
  for (const auto& line : r.problems) Log("%s", line.c_str());
  std::printf(
      "SOAK minutes=%.1f kills=%d answered=%zu at_ofd=%zu journal=%zu lost=%zu doubled=%zu "
      "queued=%zu unjournaled=%zu drain_s=%.0f p50_ms=%.1f p99_ms=%.1f peak_rss_mb=%.1f\n",
      minutes, kills, r.answered, r.at_ofd, r.journaled, r.lost, r.doubled, r.queued, r.unjournaled,
      drain_s, PercentileMs(calls, 0.5), PercentileMs(calls, 0.99),
      static_cast<double>(peak_kb) / 1024.0);
  return r.lost == 0 && r.doubled == 0 && r.queued == 0 && r.unjournaled == 0 && r.problems.empty()
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 10;
  if (argc > 1) minutes = std::atof(argv[1]);
  if (!(minutes > 0)) {
    std::fprintf(stderr, "usage: korvane_soak [minutes]\n");
    return 2;
  }
  try {
    return Run(minutes);
  } catch (const std::exception& e) {
    Log("%s", e.what());
    return 1;
  }
}
