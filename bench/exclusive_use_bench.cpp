// Request-time costs of finding the caller and taking a register, each against its floor measured
// in the same run, in alternating rounds (medians):
//
// operator_lookup_10000_vs_10: TOperatorLookup::Find of one PIN with 10,000 operators stored,
//   against the same with 10 stored (two tables of one encrypted SQLite file).
// getkkm_1000_registers_vs_1: GetKKM plus ReleaseKKM of one register with 1,000 registers stored,
//   against the same with 1 stored.
// kkm_handover_us: from the holder's ReleaseKKM to the waiter's GetKKM returning with the register,
//   p50, against a bare condition-variable handover between two threads (the floor of any wake-up).
// lease_take_release_us_sqlite / _postgresql: TakeKKMLease plus ReleaseKKMLease against one bare
//   committed single-row update on the same database (PostgreSQL when KORVANE_TEST_PG_* name a
//   server, as bench/exclusive_use.sh arranges).
//
// The service is not started: its exclusive use runs on the service's encrypted SQLite file with a
// thread of this program as its main thread, as the endpoints use it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "cashregister/journal/cash_register.h"
#include "cashregister/journal/journal.h"
#include "cashregister/journal/register_table.h"
#include "foundation/core/logger.h"
#include "foundation/core/main_thread.h"
#include "foundation/core/utils.h"
#include "foundation/db/db_helpers.h"
#include "service/access/operators.h"
#include "service/core/korvane_main.h"
#include "service/registers/kkm_lease.h"
#include "tests/fakes/http_client.h"

namespace {

namespace fs = std::filesystem;
using namespace korvane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRounds = 5;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds per call of `op`, over `n` calls.
double MicrosPerCall(int n, const std::function<void()>& op) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) op();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

struct TPair {
  double value = 0, ref = 0, ratio = 0;
};

// Alternating rounds of the measured side and its reference; medians of each and of the ratios.
TPair Alternate(const std::function<double()>& measured, const std::function<double()>& reference) {
  std::vector<double> v, r, ratios;
  for (int round = 0; round < kRounds; ++round) {
    v.push_back(measured());
    r.push_back(reference());
    ratios.push_back(r.back() > 0 ? v.back() / r.back() : 0);
  }
  return {Median(v), Median(r), Median(ratios)};
}

void PrintRatio(const std::string& name, const TPair& p, double bound) {
  const bool pass = p.ratio > 0 && p.ratio <= bound;
  std::printf("BENCH %s %.2f us ref=%.2f ratio=%.3f target=ratio<=%.2f %s\n", name.c_str(), p.value,
              p.ref, p.ratio, bound, pass ? "PASS" : "MISS");
  std::fflush(stdout);
}

// A table of `count` rows stored by `store` in one transaction (the benchmark's data, not what
// it measures).
// The table made anew, by `create` where it is more than a class's table, and filled.
void Fill(const std::string& table, int count,
          const std::function<bool(TDBConnectionPtr&, int)>& store,
          const std::function<bool(TDBConnectionPtr&)>& create = {}) {
  TDBConnectionPtr c = NewFDConnection(kKorvaneDBConnection);
  QueryExecSQL(*c, "DROP TABLE IF EXISTS `" + table + "`");
  if (!(create ? create(c) : CreateTableForClass(c, table, false)))
    throw std::runtime_error("no table " + table);
  c->StartTransaction();
  for (int i = 0; i < count; ++i)
    if (!store(c, i)) throw std::runtime_error("a row of " + table + " was not stored");
  c->Commit();
}

std::string Pin(int i) {
  return "P" + std::to_string(1000000 + i);
}

void OperatorLookup() {
  const std::string many = "TKKMOperator10000", few = "TKKMOperator10";
  const auto op = [](const std::string& table) {
    return [table](TDBConnectionPtr& c, int i) {
      TCashRegisterOperator o;
      o.name = "Operator " + std::to_string(i);
      o.access_pin = Pin(i);
      o.role = lrCashier;
      CashRegisterOperatorTableName.Set(table);
      return Save(o, c, false);
    };
  };
  Fill(many, 10000, op(many));
  Fill(few, 10, op(few));
  TOperatorLookup lookup_many, lookup_few;
  // The caller is the last one stored.
  const auto run = [](TOperatorLookup& lookup, const std::string& table, const std::string& pin) {
    CashRegisterOperatorTableName.Set(table);
    if (lookup.Find(pin, kKorvaneDBConnection).id == 0) throw std::runtime_error("not found");
    return MicrosPerCall(2000, [&] { lookup.Find(pin, kKorvaneDBConnection); });
  };
  const TPair p = Alternate([&] { return run(lookup_many, many, Pin(9999)); },
                            [&] { return run(lookup_few, few, Pin(9)); });
  PrintRatio("operator_lookup_10000_vs_10", p, 2.0);
  CashRegisterOperatorTableName.Set("TKKMOperator");
}

void GetKKMWithManyRegisters(TKorvaneMain& service) {
  const std::string many = "TKKMObject1000", few = "TKKMObject1";
  const auto reg = [](const std::string& table, int offset) {
    return [table, offset](TDBConnectionPtr& c, int i) {
      TCashRegister r;
      r.ofd_id = static_cast<std::uint32_t>(4000 + offset + i);
      r.ofd_token = 1000 + i;
      r.shift_document_number = 1;
      r.local_name = "Till " + std::to_string(i);
      r.vendor_id = "TLMS1000000" + std::to_string(100000 + i);
      boost::json::object o = r.AsJSONObject();
      o.erase("ID");
      return JSON_Object_Save(c.get(), o, table);
    };
  };
  // A register table has its key columns beside the class's: the take looks a register up by them.
  const auto table_of = [](const std::string& table) {
    return [table](TDBConnectionPtr& c) {
      CashRegisterTableName.Set(table);
      return CreateRegisterTable(c);
    };
  };
  Fill(many, 1000, reg(many, 0), table_of(many));
  Fill(few, 1, reg(few, 999), table_of(few));
  // The register taken is the last one stored. The first take of a round finds it anew in the
  // table of that round; the measured ones are the takes of every request after.
  const auto run = [&](const std::string& table) {
    CashRegisterTableName.Set(table);
    TKKMHold first = service.GetKKM(1, 4999);
    service.ReleaseKKM(first, false);
    return MicrosPerCall(200, [&] {
      TKKMHold hold = service.GetKKM(1, 4999);
      service.ReleaseKKM(hold, false);
    });
  };
  const TPair p = Alternate([&] { return run(many); }, [&] { return run(few); });
  std::printf(
      "BENCH getkkm_1000_registers_vs_1 %.2f us ref=%.2f ratio=%.3f target=ratio<=1.50 %s\n",
      p.value, p.ref, p.ratio, p.ratio > 0 && p.ratio <= 1.5 ? "PASS" : "MISS");
  std::fflush(stdout);
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// One handover: the holder gives the register back while the waiter sleeps in GetKKM.
double HandoverUs(TKorvaneMain& service, std::uint32_t ofd_id) {
  TKKMHold held = service.GetKKM(1, ofd_id);
  std::atomic<std::int64_t> released_at{0};
  auto waiter = std::async(std::launch::async, [&] {
    TKKMHold hold = service.GetKKM(2, ofd_id);
    const std::int64_t got = NowNs();
    service.ReleaseKKM(hold, false);
    return got;
  });
  // The waiter is asleep in GetKKM by then (it finds the busy entry at once).
  std::this_thread::sleep_for(20ms);
  released_at = NowNs();
  service.ReleaseKKM(held, false);
  return (waiter.get() - released_at) / 1000.0;
}

double BareHandoverUs() {
  std::mutex m;
  std::condition_variable cv;
  bool free = false;
  std::int64_t released_at = 0;
  auto waiter = std::async(std::launch::async, [&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return free; });
    return NowNs();
  });
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(m);
    released_at = NowNs();
    free = true;
  }
  cv.notify_all();
  return (waiter.get() - released_at) / 1000.0;
}

void Handover(TKorvaneMain& service) {
  CashRegisterTableName.Set("TKKMObject1");
  std::vector<double> ours, bare;
  for (int i = 0; i < 60; ++i) {
    ours.push_back(HandoverUs(service, 4999));
    bare.push_back(BareHandoverUs());
  }
  const double p50 = Median(ours), ref = Median(bare);
  std::printf("BENCH kkm_handover_us %.2f us ref=%.2f ratio=%.3f target=value<1000us %s\n", p50,
              ref, ref > 0 ? p50 / ref : 0, p50 < 1000 ? "PASS" : "MISS");
  std::fflush(stdout);
}

void LeaseTakeRelease(const std::string& label, const std::string& def) {
  TDBConnectionPtr c = NewFDConnection(def);
  if (!CreateKKMLeaseTable(*c)) throw std::runtime_error("no lease table");
  QueryExecSQL(*c, "DROP TABLE IF EXISTS `bench_commit`");
  QueryExecSQL(*c, "CREATE TABLE `bench_commit` (`id` INTEGER PRIMARY KEY, `n` BIGINT NOT NULL)");
  QueryExecSQL(*c, "INSERT INTO `bench_commit` (`id`, `n`) VALUES (1, 0)");
  const std::string holder = "BENCH:" + std::to_string(::getpid());
  const std::uint32_t ofd_id = 900000000u + static_cast<std::uint32_t>(::getpid() % 1000000);
  const TPair p = Alternate(
      [&] {
        return MicrosPerCall(100, [&] {
          if (!TakeKKMLease(*c, ofd_id, holder, 30s)) throw std::runtime_error("lease not taken");
          ReleaseKKMLease(*c, ofd_id, holder);
        });
      },
      [&] {
        return MicrosPerCall(100, [&] {
          QueryExecSQL(*c, "UPDATE `bench_commit` SET `n` = `n` + 1 WHERE `id` = 1");
        });
      });
  PrintRatio("lease_take_release_us_" + label, p, 2.0);
  QueryExecSQL(*c, "DROP TABLE IF EXISTS `bench_commit`");
}

}  // namespace

int main() {
  const fs::path dir =
      fs::temp_directory_path() / ("korvane_exclusive_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir);
  std::ofstream("Korvane.conf") << R"({"http_port": 0, "log_level_to_file": 0,)"
                                   R"( "log_level_to_screen": 0, "db_driver": "SQLite",)"
                                   R"( "db_name": "KRVNE"})";
  // Busy notices stay on loopback, on a port of this run.
  ::setenv("KORVANE_UDP_BROADCAST", "127.255.255.255", 1);
  ::setenv("KORVANE_UDP_PORT", std::to_string(fakes::FreePort()).c_str(), 1);
  ::setenv("KORVANE_PEER_WAIT_MS", "0", 1);
  InitNodeIdentity();

  std::promise<void> ready;
  std::jthread pump([&ready](std::stop_token stop) {
    SetMainThread();
    ready.set_value();
    while (!stop.stop_requested()) RunMainThreadQueue(20ms);
    DrainMainThreadQueue();
  });
  ready.get_future().wait();

  int status = 0;
  try {
    auto service = std::make_unique<TKorvaneMain>();
    AddSQLiteConnectionDef(service->GetDBName("KRVNE"), std::string(kKorvaneDBConnection),
                           DBSaltSetting());
    UseServiceTableNames();
    {
      TDBConnectionPtr c = NewFDConnection(kKorvaneDBConnection);
      if (!CreateRegisterTables(c) || !CreateKKMLeaseTable(*c))
        throw std::runtime_error("no register tables");
    }
    OperatorLookup();
    GetKKMWithManyRegisters(*service);
    Handover(*service);
    LeaseTakeRelease("sqlite", std::string(kKorvaneDBConnection));
    if (!Env("KORVANE_TEST_PG_HOST").empty()) {
      AddPGConnectionDef(Env("KORVANE_TEST_PG_DATABASE"), "BenchLeasePG",
                         Env("KORVANE_TEST_PG_HOST"),
                         static_cast<std::uint16_t>(std::atoi(Env("KORVANE_TEST_PG_PORT").c_str())),
                         Env("KORVANE_TEST_PG_USER"), Env("KORVANE_TEST_PG_PASSWORD"));
      LeaseTakeRelease("postgresql", "BenchLeasePG");
    } else {
      std::fprintf(stderr, "exclusive_use_bench: no PostgreSQL server named (KORVANE_TEST_PG_*)\n");
      std::printf(
          "BENCH lease_take_release_us_postgresql 0.00 us ref=0.00 ratio=0.000 "
          "target=ratio<=2.00 MISS\n");
    }
    service.reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exclusive_use_bench: %s\n", e.what());
    status = 1;
  }
  RemoveAllConnectionDefs();
  // The log sinks close on the main thread: before its pump stops, or this waits for ever.
  CloseLogSinks();
  pump.request_stop();
  WakeMainThread();
  pump.join();
  fs::current_path(old_cwd);
  fs::remove_all(dir);
  ClearNodeIdentity();
  return status;
}
