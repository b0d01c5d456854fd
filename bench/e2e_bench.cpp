// The built service as shops run it, measured from outside.
//
// e2e_50_clients [SQLite|PG]: 50 front ends on 50 registers over HTTP against the built binary
// and the fake OFD, on an encrypted SQLite file (or the test PostgreSQL), in sales per second;
// against 50 threads selling through the engine alone on 50 registers of a service in this
// process on the same kind of database. Three rounds of 10 s each alternate (30 s over HTTP in
// all), the medians are compared, and the p99 of the HTTP sales is printed. The front ends'
// process reports its CPU use, so a load generator at its limit shows.
//
// idle_rss: resident memory of the built binary with 1,000 registers stored after 1,000 sales,
// idle, against the same binary just started.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "bench/engine_sales.h"
#include "cashregister/engine/trade_operation.h"
#include "service/testing/http_service.h"
#include "tests/e2e/service_load.h"

namespace {

using namespace korvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;

constexpr int kClients = 50;
constexpr int kRounds = 3;
constexpr auto kRound = 10s;

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// 50 threads selling through the engine for one round, each on a register it holds.
double EngineRound(std::vector<TKKMHold>& holds, const std::vector<proto::message::TRequest>& sales,
                   int& failures) {
  std::atomic<std::size_t> sold{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  const auto begin = Clock::now();
  const auto end = begin + kRound;
  for (std::size_t i = 0; i < holds.size(); ++i)
    threads.emplace_back([&, i] {
      while (Clock::now() < end) {
        proto::message::TRequest request = sales[i];
        if (korvane::TradeOperation(*holds[i], request).ResultCode == 0)
          ++sold;
        else
          ++failed;
      }
    });
  for (auto& t : threads) t.join();
  failures += failed;
  return static_cast<double>(sold) / std::chrono::duration<double>(Clock::now() - begin).count();
}

// 50 front ends over HTTP for one round; the calls are appended.
double HttpRound(e2e::TE2eService& service, const std::vector<std::uint32_t>& ids,
                 std::vector<e2e::TCall>& calls, double& client_cpu) {
  std::vector<std::vector<std::uint32_t>> per_front_end;
  for (const std::uint32_t id : ids) per_front_end.push_back({id});
  e2e::TFrontEnds fronts({{[&service] { return service.Port(); }, ""}}, per_front_end,
                         e2e::TDocMix{.deposits = 0, .sales = 1});
  const double cpu = CpuSeconds();
  const auto begin = Clock::now();
  fronts.Start();
  std::this_thread::sleep_for(kRound);
  fronts.Stop();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  client_cpu = (CpuSeconds() - cpu) / seconds / std::thread::hardware_concurrency();
  std::size_t sold = 0;
  for (const auto& c : fronts.Calls()) {
    sold += c.status == 200;
    calls.push_back(c);
  }
  return static_cast<double>(sold) / seconds;
}

int Clients(const std::string& driver) {
  e2e::TDatabase db;
  if (driver == "PG") {
    const auto pg = e2e::TDatabase::TestPostgreSQL();
    if (!pg) {
      std::fprintf(stderr, "e2e_bench: KORVANE_TEST_PG_* not set (scripts/dbservers start)\n");
      return 1;
    }
    db = *pg;
    e2e::DropServiceTables(db);
  }
  // The reference: the engine of a service in this process, on the same kind of database.
  service_test::TServiceHarness engine_service(db.Settings(0, 1));
  std::vector<TKKMHold> holds;
  std::vector<proto::message::TRequest> sales;
  for (int i = 0; i < kClients; ++i) {
    const std::uint32_t id = 51000 + i;
    const service_test::TAnswer a = engine_service.Call(
        "SaveKKM",
        service_test::Body({{"ofd_id", id}, {"ofd_uid", std::string(service_test::kFakeOfdUid)}}));
    if (a.code != 0) throw std::runtime_error("SaveKKM: " + a.body);
    holds.push_back(engine_service.Service().GetKKM(1, id));
    sales.push_back(bench::SaleMessage(id));
  }

  e2e::TMemoryOfd ofd;
  e2e::TE2eService service("bench_e2e", db, ofd.Port(), e2e::LoadRun());
  if (!service.Start()) throw std::runtime_error("the service did not start");
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < kClients; ++i) ids.push_back(52000 + i);
  std::string why;
  if (!e2e::SetUpRegisters(service, ids, &why, 25)) throw std::runtime_error(why);

  std::vector<double> http_rates, engine_rates, cpu;
  std::vector<e2e::TCall> calls;
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    engine_rates.push_back(EngineRound(holds, sales, failures));
    double client_cpu = 0;
    http_rates.push_back(HttpRound(service, ids, calls, client_cpu));
    cpu.push_back(client_cpu);
  }
  for (auto& h : holds) h.Release(true);
  std::size_t http_failures = 0;
  for (const auto& c : calls) http_failures += c.status != 200;
  const double http = bench::Median(http_rates), engine = bench::Median(engine_rates);
  const std::string name = driver == "PG" ? "e2e_postgresql_50_clients" : "e2e_50_clients";
  std::printf(
      "INFO %s http_sales/s=%.0f engine_sales/s=%.0f http_p50_ms=%.2f http_p99_ms=%.2f "
      "front_end_cpu=%.0f%% rounds=%d failures=%zu/%d\n",
      name.c_str(), http, engine, e2e::PercentileMs(calls, 0.5), e2e::PercentileMs(calls, 0.99),
      100 * bench::Median(cpu), kRounds, http_failures, failures);
  char unit[64];
  std::snprintf(unit, sizeof unit, "sales/s(p99=%.1fms,ref=engine_50_registers)",
                e2e::PercentileMs(calls, 0.99));
  bench::PrintLine(name.c_str(), http, unit, engine, "ratio>=0.80",
                   engine > 0 && http >= 0.8 * engine);
  service.Process().Signal(SIGTERM);
  service.Process().WaitExit(20s);
  return 0;
}

int IdleRss() {
  e2e::TMemoryOfd ofd;
  e2e::TE2eService service("bench_rss", e2e::TDatabase{}, ofd.Port(), e2e::LoadRun());
  if (!service.Start()) throw std::runtime_error("the service did not start");
  std::this_thread::sleep_for(3s);
  const double fresh_mb =
      static_cast<double>(e2e::ResidentKb(service.Process().Pid(), "VmRSS")) / 1024.0;

  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < 1000; ++i) ids.push_back(53000 + i);
  std::string why;
  if (!e2e::SetUpRegisters(service, ids, &why, 50)) throw std::runtime_error(why);
  // One sale on every register, 50 callers at once.
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> callers;
    for (std::size_t t = 0; t < 50; ++t)
      callers.emplace_back([&, t] {
        for (std::size_t i = t; i < ids.size(); i += 50)
          failed += e2e::CallApi(service.Port(), "", "TradeOperation",
                                 json::serialize(fakes::CashSaleBody(ids[i])), e2e::kCashierPin)
                        .status != 200;
      });
  }
  std::this_thread::sleep_for(5s);  // idle again
  const double after_mb =
      static_cast<double>(e2e::ResidentKb(service.Process().Pid(), "VmRSS")) / 1024.0;
  std::printf("INFO idle_rss fresh_mb=%.1f after_mb=%.1f peak_mb=%.1f failed_sales=%d\n", fresh_mb,
              after_mb,
              static_cast<double>(e2e::ResidentKb(service.Process().Pid(), "VmHWM")) / 1024.0,
              failed.load());
  bench::PrintLine("idle_rss_1000_registers_mb", after_mb, "MB(ref=fresh_start)", fresh_mb,
                   "ratio<=2", after_mb <= 2 * fresh_mb);
  service.Process().Signal(SIGTERM);
  service.Process().WaitExit(20s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  try {
    if (what == "clients") return Clients(argc > 2 ? argv[2] : "SQLite");
    if (what == "rss") return IdleRss();
    std::fprintf(stderr, "usage: e2e_bench clients [SQLite|PG] | rss\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "e2e_bench: %s\n", e.what());
    return 1;
  }
}
