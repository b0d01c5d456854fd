// Object saves per second and connection checkout time, per driver, from 1 and 8 threads, at
// synchronous FULL: SQLCipher with its key against the same library without one, and PostgreSQL
// and MariaDB when KORVANE_TEST_PG_* / KORVANE_TEST_MYSQL_* name servers (scripts/dbservers).
//
// Each save is what the service does per request: a connection from the pool, one
// JSON_Object_Save of a new object, the connection given back.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "bench/bench_report.h"
#include "foundation/db/db_helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace korvane;

const fs::path kDir = fs::temp_directory_path() / ("korvane_db_bench_" + std::to_string(getpid()));
constexpr char kTable[] = "TKKMObject";

struct TTarget {
  std::string label;  // benchmark name part
  std::string def;
};
std::vector<TTarget> g_targets;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void RegisterTargets() {
  fs::create_directories(kDir);
  // The service's own definition: the derived key, WAL, synchronous FULL.
  AddSQLiteConnectionDef((kDir / "KRVNE1V1.db").string(), "BenchSQLCipher", DBSaltSetting());
  g_targets.push_back({"sqlcipher", "BenchSQLCipher"});
  // The same library and settings, without a key.
  TDBConnectionDef plain;
  plain.Name = "BenchPlain";
  plain.Driver = diSQLite;
  plain.Database = (kDir / "KRVNE2V1.db").string();
  plain.PoolMaximumItems = kSQLitePoolSize;
  RegisterConnectionDef(plain);
  g_targets.push_back({"plain_sqlite", "BenchPlain"});

  if (!Env("KORVANE_TEST_PG_HOST").empty()) {
    AddPGConnectionDef(Env("KORVANE_TEST_PG_DATABASE"), "BenchPG", Env("KORVANE_TEST_PG_HOST"),
                       static_cast<std::uint16_t>(std::atoi(Env("KORVANE_TEST_PG_PORT").c_str())),
                       Env("KORVANE_TEST_PG_USER"), Env("KORVANE_TEST_PG_PASSWORD"));
    g_targets.push_back({"postgresql", "BenchPG"});
  }
  if (!Env("KORVANE_TEST_MYSQL_HOST").empty()) {
    AddMySQLConnectionDef(
        Env("KORVANE_TEST_MYSQL_DATABASE"), "BenchMySQL", Env("KORVANE_TEST_MYSQL_HOST"),
        static_cast<std::uint16_t>(std::atoi(Env("KORVANE_TEST_MYSQL_PORT").c_str())),
        Env("KORVANE_TEST_MYSQL_USER"), Env("KORVANE_TEST_MYSQL_PASSWORD"));
    g_targets.push_back({"mariadb", "BenchMySQL"});
  }
  for (auto it = g_targets.begin(); it != g_targets.end();) {
    try {
      auto c = NewFDConnection(it->def);
      QueryExecSQL(*c, std::string("DROP TABLE IF EXISTS `") + kTable + "`");
      if (!CreateTableForClass(c, kTable, true)) throw EDBError("cannot create the table");
      // Every session the 8-thread runs need is opened before timing starts.
      std::vector<TDBConnectionPtr> warm;
      for (int i = 0; i < 8; ++i) {
        warm.push_back(NewFDConnection(it->def));
        warm.back()->Open();
      }
      ++it;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "db_bench: %s left out: %s\n", it->label.c_str(), e.what());
      it = g_targets.erase(it);
    }
  }
}

void BM_Save(benchmark::State& state, const std::string& def) {
  std::int64_t n = 0;
  bool failed = false;
  for (auto _ : state) {
    TDBConnectionPtr c = NewFDConnection(def);
    boost::json::object o{{"ofd_id", n++}, {"name", "Касса"}, {"shift_document_number", 1}};
    failed |= !JSON_Object_Save(c.get(), o, kTable);
  }
  if (failed) state.SkipWithError("a save failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_Checkout(benchmark::State& state, const std::string& def) {
  for (auto _ : state) {
    TDBConnectionPtr c = NewFDConnection(def);
    c->Open();
    benchmark::DoNotOptimize(c.get());
  }
  state.SetItemsProcessed(state.iterations());
}

// A further session of a file already open: what the pool pays for each new slot.
void BM_OpenSession(benchmark::State& state, const std::string& def) {
  const TDBConnectionDef d = FindConnectionDefPool(def)->Def();
  for (auto _ : state) {
    auto session = OpenSQLiteSession(d);
    benchmark::DoNotOptimize(session.get());
  }
  state.SetItemsProcessed(state.iterations());
}

std::string OpenName(const std::string& label, int round) {
  return "open/" + label + "/round:" + std::to_string(round);
}

// SQLCipher and plain SQLite are measured in alternating rounds: fsync latency drifts with
// whatever else the disk does, and alternating puts both under the same drift.
constexpr int kRounds = 5;
const std::string kEncrypted = "sqlcipher", kPlain = "plain_sqlite";

bool IsSQLitePair(const std::string& label) {
  return label == kEncrypted || label == kPlain;
}

std::string SaveName(const std::string& label, int round) {
  return "save/" + label + (round > 0 ? "/round:" + std::to_string(round) : "");
}

// The rate of the run whose name begins with `name` and that ran on `threads` threads.
double Rate(const bench::TCollectingReporter& r, const std::string& name, int threads) {
  const std::string suffix = "/threads:" + std::to_string(threads);
  for (const auto& [key, rate] : r.rates)
    if (key.starts_with(name + "/") && key.ends_with(suffix)) return rate;
  return 0;
}

// The time per iteration of the run named `name` (with any suffix the library adds).
double TimeNs(const bench::TCollectingReporter& r, const std::string& name) {
  for (const auto& [key, ns] : r.times_ns)
    if (key == name || key.starts_with(name + "/")) return ns;
  return 0;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  RegisterTargets();
  const bool pair = std::count_if(g_targets.begin(), g_targets.end(),
                                  [](const TTarget& t) { return IsSQLitePair(t.label); }) == 2;
  const auto def_of = [](const std::string& label) {
    for (const auto& t : g_targets)
      if (t.label == label) return t.def;
    return std::string();
  };
  if (pair)
    for (int round = 1; round <= kRounds; ++round)
      for (const std::string& label : {kEncrypted, kPlain})
        benchmark::RegisterBenchmark(OpenName(label, round).c_str(), BM_OpenSession, def_of(label))
            ->MinTime(0.3)
            ->UseRealTime();
  for (int threads : {1, 8}) {
    if (pair) {
      for (int round = 1; round <= kRounds; ++round) {
        for (const std::string& label : {kEncrypted, kPlain}) {
          benchmark::RegisterBenchmark(SaveName(label, round).c_str(), BM_Save, def_of(label))
              ->MinTime(0.5)
              ->UseRealTime()
              ->Threads(threads);
        }
      }
    }
    for (const auto& t : g_targets) {
      if (!IsSQLitePair(t.label))
        benchmark::RegisterBenchmark(SaveName(t.label, 0).c_str(), BM_Save, t.def)
            ->MinTime(1.0)
            ->UseRealTime()
            ->Threads(threads);
      benchmark::RegisterBenchmark(("checkout/" + t.label).c_str(), BM_Checkout, t.def)
          ->MinTime(0.5)
          ->UseRealTime()
          ->Threads(threads);
    }
  }
  benchmark::Initialize(&argc, argv);
  bench::TCollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // The worst checkout over drivers and thread counts: from asking for a connection to holding
  // its session, and giving it back, per thread.
  double worst_checkout_us = 0;
  double worst_ratio = -1, ratio_rate = 0, ratio_ref = 0;
  for (int threads : {1, 8}) {
    std::vector<double> enc, plain, ratios;
    if (pair) {
      for (int round = 1; round <= kRounds; ++round) {
        enc.push_back(Rate(reporter, SaveName(kEncrypted, round), threads));
        plain.push_back(Rate(reporter, SaveName(kPlain, round), threads));
        ratios.push_back(plain.back() > 0 ? enc.back() / plain.back() : 0);
      }
      const double ratio = Median(ratios);
      std::printf("INFO db sqlcipher_vs_plain threads=%d median_ratio=%.3f rounds=", threads,
                  ratio);
      for (double r : ratios) std::printf("%.3f,", r);
      std::printf("\n");
      // The lower of the 1- and 8-thread median ratios is the figure.
      if (worst_ratio < 0 || ratio < worst_ratio) {
        worst_ratio = ratio;
        ratio_rate = Median(enc);
        ratio_ref = Median(plain);
      }
    }
    for (const auto& t : g_targets) {
      const double saves = t.label == kEncrypted ? Median(enc)
                           : t.label == kPlain   ? Median(plain)
                                                 : Rate(reporter, SaveName(t.label, 0), threads);
      const double checkouts = Rate(reporter, "checkout/" + t.label, threads);
      const double checkout_us = checkouts > 0 ? threads * 1e6 / checkouts : 0;
      worst_checkout_us = std::max(worst_checkout_us, checkout_us);
      std::printf("INFO db %s threads=%d saves/s=%.0f checkout_us=%.2f\n", t.label.c_str(), threads,
                  saves, checkout_us);
    }
  }
  // Rates are the medians of the rounds that gave the lower ratio; the ratio is the median of
  // the per-round ratios.
  std::printf(
      "\nBENCH object_store_sqlcipher_vs_plain %.2f saves/s ref=%.2f ratio=%.3f "
      "target=ratio>=0.80 %s\n",
      ratio_rate, ratio_ref, worst_ratio < 0 ? 0 : worst_ratio,
      worst_ratio >= 0.8 ? "PASS" : "MISS");
  std::printf("BENCH db_checkout_us %.2f us ref=50.00 ratio=%.3f target=<50 %s\n",
              worst_checkout_us, worst_checkout_us / 50.0,
              worst_checkout_us > 0 && worst_checkout_us < 50 ? "PASS" : "MISS");
  if (pair) {
    // Milliseconds per open; the ratio is the median of the rounds' ratios.
    std::vector<double> enc_ms, plain_ms, ratios;
    for (int round = 1; round <= kRounds; ++round) {
      const double e = TimeNs(reporter, OpenName(kEncrypted, round)) / 1e6;
      const double p = TimeNs(reporter, OpenName(kPlain, round)) / 1e6;
      enc_ms.push_back(e);
      plain_ms.push_back(p);
      ratios.push_back(p > 0 ? e / p : 0);
    }
    const double ratio = Median(ratios);
    std::printf("BENCH sqlcipher_open_ms %.3f ms ref=%.3f ratio=%.3f target=ratio<=3.00 %s\n",
                Median(enc_ms), Median(plain_ms), ratio, ratio > 0 && ratio <= 3 ? "PASS" : "MISS");
  }
  std::fflush(stdout);

  for (const auto& t : g_targets) {
    try {
      auto c = NewFDConnection(t.def);
      QueryExecSQL(*c, std::string("DROP TABLE IF EXISTS `") + kTable + "`");
    } catch (const std::exception&) {
    }
  }
  RemoveAllConnectionDefs();
  fs::remove_all(kDir);
  return 0;
}
