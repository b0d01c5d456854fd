// savekkm_10000_vs_10_registers: a new register's SaveKKM over HTTP on a service with 10,000
// stored registers, against the same call on one with 10. Two korvane processes (the built
// binary on encrypted SQLite, one fake OFD) run side by side on loopback; their databases are
// filled directly between a first start (which makes the tables) and the measured one. Each
// measured save is of a register not stored yet and is deleted again afterwards (not measured),
// so both sides keep their size; the sides alternate round by round and the figure is the median
// latency of each.
//
// savekkm_50_callers_1000_registers: the time 50 callers at once take to add 1,000 new registers
// (20 each), against one caller adding 1,000 on the same service first (so the callers meet the
// larger table). More callers than the database pool holds connections: no call may fail.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "cashregister/journal/cash_register.h"
#include "cashregister/journal/register_table.h"
#include "foundation/db/db_helpers.h"
#include "tests/e2e/e2e_service.h"

namespace korvane::bench {
namespace {

using e2e::TE2eService;

constexpr int kRounds = 30;
constexpr int kPerRound = 5;

void Fill(const TE2eService& s, int count) {
  const std::string def = "bench_savekkm_" + std::to_string(count);
  AddSQLiteConnectionDef(s.SQLiteFile(), def, DBSaltSetting());
  auto connection = NewFDConnection(def);
  connection->StartTransaction();
  for (int i = 0; i < count; ++i) {
    TCashRegister r;
    r.ofd_id = 60000 + i;
    r.ofd_token = 100000 + i;
    r.ofd_uid = e2e::kFakeOfdUid;
    r.local_name = "Till " + std::to_string(i);
    r.owner_id = 1;
    boost::json::object o = r.AsJSONObject();
    o.erase("ID");
    if (!JSON_Object_Save(connection.get(), o, "TKKMObject", TRegisterRowKeys::Of(r).Columns()))
      throw std::runtime_error("cannot store a register");
  }
  connection->Commit();
  connection.reset();
  RemoveConnectionDef(def);
}

void StartFilled(TE2eService& s, int count) {
  if (!s.Start()) throw std::runtime_error("korvane did not start: " + s.Process().Stdout());
  s.Stop();
  Fill(s, count);
  if (!s.Start()) throw std::runtime_error("korvane did not start: " + s.Process().Stdout());
}

double SaveMs(TE2eService& s, std::uint32_t ofd_id) {
  const std::string body =
      e2e::Body({{"ofd_id", ofd_id}, {"ofd_uid", std::string(e2e::kFakeOfdUid)}});
  const auto t0 = std::chrono::steady_clock::now();
  const e2e::TAnswer a = s.Call("SaveKKM", body);
  const auto t1 = std::chrono::steady_clock::now();
  if (a.code != 0) throw std::runtime_error("SaveKKM failed: " + a.body);
  const e2e::TAnswer d = s.Call("DeleteKKM", e2e::Body({{"ofd_id", ofd_id}}));
  if (d.code != 0) throw std::runtime_error("DeleteKKM failed: " + d.body);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Seconds for `callers` at once to add `count` new registers from first_ofd_id on; each failed
// call is counted.
double AddSeconds(TE2eService& s, int callers, std::uint32_t first_ofd_id, int count,
                  std::atomic<int>& failed) {
  std::atomic<int> next{0};
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < callers; ++c)
      threads.emplace_back([&] {
        for (int i = next++; i < count; i = next++) {
          const std::uint32_t ofd_id = first_ofd_id + static_cast<std::uint32_t>(i);
          const e2e::TAnswer a =
              s.Call("SaveKKM",
                     e2e::Body({{"ofd_id", ofd_id}, {"ofd_uid", std::string(e2e::kFakeOfdUid)}}));
          if (a.code != 0 && failed++ == 0)
            std::printf("INFO SaveKKM %u: %d %s\n", ofd_id, a.status, a.body.c_str());
        }
      });
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void ManyCallers(e2e::TE2eOfd& ofd) {
  constexpr int kCallers = 50, kRegisters = 1000;
  TE2eService s("bench_savekkm_callers", e2e::TDatabase{}, ofd.Port());
  if (!s.Start()) throw std::runtime_error("korvane did not start: " + s.Process().Stdout());
  std::atomic<int> failed{0};
  const double one = AddSeconds(s, 1, 1000000, kRegisters, failed);
  const double many = AddSeconds(s, kCallers, 2000000, kRegisters, failed);
  std::printf("INFO savekkm_50_callers_1000_registers: %d failed calls\n", failed.load());
  PrintLine("savekkm_50_callers_1000_registers", many, "s", one, "no_failed_call,ratio<=1",
            failed == 0 && one > 0 && many / one <= 1);
  s.Stop();
}

int Run() {
  e2e::TE2eOfd ofd;
  TE2eService small("bench_savekkm_10", e2e::TDatabase{}, ofd.Port());
  TE2eService large("bench_savekkm_10000", e2e::TDatabase{}, ofd.Port());
  StartFilled(small, 10);
  StartFilled(large, 10000);
  std::uint32_t next = 900000;
  for (int i = 0; i < 5; ++i) {  // warm-up of both
    SaveMs(small, next++);
    SaveMs(large, next++);
  }
  std::vector<double> ref, value;
  for (int round = 0; round < kRounds; ++round) {
    BothInTurn(
        round,
        [&] {
          for (int i = 0; i < kPerRound; ++i) ref.push_back(SaveMs(small, next++));
        },
        [&] {
          for (int i = 0; i < kPerRound; ++i) value.push_back(SaveMs(large, next++));
        });
  }
  const double v = Median(value), r = Median(ref);
  PrintLine("savekkm_10000_vs_10_registers", v, "ms", r, "ratio<=2", r > 0 && v / r <= 2);
  small.Stop();
  large.Stop();
  ManyCallers(ofd);
  return 0;
}

}  // namespace
}  // namespace korvane::bench

int main() {
  return korvane::bench::RunMain("savekkm_bench", korvane::bench::Run);
}
