// Sales over HTTP against sales through the engine alone, in one process, on one database and one
// fake OFD on 127.0.0.1.
//
// rest_sale_vs_engine: p50 of one cash sale by TradeOperation over HTTP (PIN, clock check, the
// register's take and release, the ticket's build and the answer) against p50 of the same sale
// by the engine on a register held for the whole run. Samples alternate, so both share the drift.
//
// rest_sales_20_registers: 20 callers on 20 registers at once over HTTP, in sales per second,
// against 20 threads selling through the engine on 20 other registers; rounds alternate and the
// medians are compared. The p99 of the HTTP sales is printed too.
//
// sqlite_sales_200_vs_10_front_ends: sales per second over HTTP from 200 front ends at once, each
// on a register of its own, against 10 front ends on 10 others, all journalled on the one SQLite
// file; rounds alternate and the medians are compared: more front ends must not mean fewer sales
// (writers waiting for the file must not cost the one writing).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "bench/engine_sales.h"
#include "cashregister/engine/trade_operation.h"
#include "cashregister/proto/message.pb.h"
#include "service/testing/http_service.h"
#include "tests/fakes/trade_requests.h"

namespace {

using namespace korvane;
using namespace korvane::service_test;
using namespace korvane::bench;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 20;
constexpr int kSamples = 400;
constexpr int kParallel = 20;
constexpr int kParallelSalesEach = 40;
constexpr int kParallelRounds = 3;

void SaveRegister(TServiceHarness& h, std::uint32_t ofd_id) {
  const TAnswer a =
      h.Call("SaveKKM", Body({{"ofd_id", ofd_id}, {"ofd_uid", std::string(kFakeOfdUid)}}));
  if (a.code != 0) throw std::runtime_error("SaveKKM " + std::to_string(ofd_id) + ": " + a.body);
}

bool HttpSale(TServiceHarness& h, const std::string& body) {
  const TAnswer a = h.Call("TradeOperation", body);
  return a.status == 200 && a.code == 0;
}

void SaleVsEngine(TServiceHarness& h) {
  constexpr std::uint32_t kHttpKKM = 9001, kEngineKKM = 9002;
  SaveRegister(h, kHttpKKM);
  SaveRegister(h, kEngineKKM);
  const std::string body = Body(fakes::CashSaleBody(kHttpKKM));
  const proto::message::TRequest message = SaleMessage(kEngineKKM);
  TKKMHold engine = h.Service().GetKKM(1, kEngineKKM);

  std::vector<double> http_us, engine_us;
  int failures = 0;
  for (int i = 0; i < kWarmUp + kSamples; ++i) {
    const double a = TimeUs([&] { failures += !HttpSale(h, body); });
    proto::message::TRequest request = message;
    const double b =
        TimeUs([&] { failures += korvane::TradeOperation(*engine, request).ResultCode != 0; });
    if (i < kWarmUp) continue;
    http_us.push_back(a);
    engine_us.push_back(b);
  }
  engine.Release(true);
  const double http_p50 = Percentile(http_us, 0.5), engine_p50 = Percentile(engine_us, 0.5);
  std::printf(
      "INFO rest_trade sale http_p50_us=%.1f http_p99_us=%.1f engine_p50_us=%.1f "
      "engine_p99_us=%.1f samples=%d failures=%d\n",
      http_p50, Percentile(http_us, 0.99), engine_p50, Percentile(engine_us, 0.99), kSamples,
      failures);
  PrintLine("rest_sale_vs_engine", http_p50, "us(ref=engine_p50)", engine_p50, "ratio<=1.30",
            engine_p50 > 0 && http_p50 <= 1.3 * engine_p50);
}

// One round of `kParallel` threads, each selling kParallelSalesEach times by `sell(i)`; sales per
// second, the latencies appended to `latencies`.
template <class F>
double Round(F&& sell, std::vector<double>& latencies, std::atomic<int>& failures) {
  std::vector<std::vector<double>> lat(kParallel);
  std::vector<std::thread> threads;
  const auto wall = Clock::now();
  for (int i = 0; i < kParallel; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < kParallelSalesEach; ++k)
        lat[i].push_back(TimeUs([&] { failures += !sell(i); }));
    });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - wall).count();
  for (const auto& l : lat) latencies.insert(latencies.end(), l.begin(), l.end());
  return kParallel * kParallelSalesEach / seconds;
}

void TwentyRegisters(TServiceHarness& h) {
  std::vector<std::string> bodies;
  std::vector<proto::message::TRequest> messages;
  std::vector<TKKMHold> holds;
  for (int i = 0; i < kParallel; ++i) {
    const std::uint32_t http_kkm = 9100 + i, engine_kkm = 9200 + i;
    SaveRegister(h, http_kkm);
    SaveRegister(h, engine_kkm);
    bodies.push_back(Body(fakes::CashSaleBody(http_kkm)));
    messages.push_back(SaleMessage(engine_kkm));
    holds.push_back(h.Service().GetKKM(1, engine_kkm));
  }
  std::vector<double> http_rates, engine_rates, http_lat, engine_lat;
  std::atomic<int> failures{0};
  for (int round = 0; round < kParallelRounds; ++round) {
    BothInTurn(
        round,
        [&] {
          engine_rates.push_back(Round(
              [&](int i) {
                proto::message::TRequest request = messages[i];
                return korvane::TradeOperation(*holds[i], request).ResultCode == 0;
              },
              engine_lat, failures));
        },
        [&] {
          http_rates.push_back(
              Round([&](int i) { return HttpSale(h, bodies[i]); }, http_lat, failures));
        });
  }
  for (auto& hold : holds) hold.Release(true);
  const double http = Percentile(http_rates, 0.5), engine = Percentile(engine_rates, 0.5);
  std::printf(
      "INFO rest_trade 20_registers http_sales/s=%.0f engine_sales/s=%.0f http_p50_us=%.1f "
      "http_p99_us=%.1f engine_p99_us=%.1f rounds=%d failures=%d\n",
      http, engine, Percentile(http_lat, 0.5), Percentile(http_lat, 0.99),
      Percentile(engine_lat, 0.99), kParallelRounds, failures.load());
  PrintLine("rest_sales_20_registers", http, "sales/s(ref=engine_20_registers)", engine,
            "ratio>=0.80", engine > 0 && http >= 0.8 * engine);
}

// `front_ends` threads selling over HTTP for about `seconds`, each on its own register: sales per
// second.
double FrontEndsRound(TServiceHarness& h, const std::vector<std::string>& bodies,
                      std::size_t front_ends, double seconds, std::atomic<int>& failures) {
  std::atomic<bool> stop{false};
  std::atomic<long> sales{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < front_ends; ++i)
    threads.emplace_back([&, i] {
      while (!stop) {
        if (HttpSale(h, bodies[i]))
          ++sales;
        else
          ++failures;
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const long counted = sales.load();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& t : threads) t.join();
  return counted / elapsed;
}

void FrontEnds(TServiceHarness& h) {
  constexpr std::size_t kFew = 10, kMany = 200;
  constexpr int kRounds = 5;
  constexpr double kSeconds = 4;
  std::vector<std::string> few, many;
  for (std::size_t i = 0; i < kMany; ++i) {
    const auto ofd_id = static_cast<std::uint32_t>(9400 + i);
    SaveRegister(h, ofd_id);
    many.push_back(Body(fakes::CashSaleBody(ofd_id)));
  }
  for (std::size_t i = 0; i < kFew; ++i) {
    const auto ofd_id = static_cast<std::uint32_t>(9700 + i);
    SaveRegister(h, ofd_id);
    few.push_back(Body(fakes::CashSaleBody(ofd_id)));
  }
  std::atomic<int> failures{0};
  FrontEndsRound(h, few, kFew, 1, failures);  // warm-up
  std::vector<double> few_rates, many_rates;
  for (int round = 0; round < kRounds; ++round) {
    BothInTurn(
        round, [&] { many_rates.push_back(FrontEndsRound(h, many, kMany, kSeconds, failures)); },
        [&] { few_rates.push_back(FrontEndsRound(h, few, kFew, kSeconds, failures)); });
  }
  const double many_rate = Median(many_rates), few_rate = Median(few_rates);
  std::printf("INFO rest_trade front_ends sales/s 200=%.0f 10=%.0f rounds=%d failures=%d\n",
              many_rate, few_rate, kRounds, failures.load());
  PrintLine("sqlite_sales_200_vs_10_front_ends", many_rate, "sales/s(ref=10_front_ends)", few_rate,
            "ratio>=0.90", few_rate > 0 && many_rate >= 0.9 * few_rate);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  try {
    TServiceHarness h;
    if (only.empty() || only == "sale") SaleVsEngine(h);
    if (only.empty() || only == "parallel") TwentyRegisters(h);
    if (only.empty() || only == "front_ends") FrontEnds(h);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rest_trade_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
