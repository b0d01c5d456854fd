// savekkm_10000_vs_10_registers: a new register's SaveKKM over HTTP on a service with 10,000
// stored registers, against the same call on one with 10. Two korvane processes (the built
// binary on encrypted SQLite, one fake OFD) run side by side on loopback; their databases are
// filled directly between a first start (which makes the tables) and the measured one. Each
// measured save is of a register not stored yet and is deleted again afterwards (not measured),
// so both sides keep their size; the sides alternate round by round and the figure is the median
// latency of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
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
  return 0;
}

}  // namespace
}  // namespace korvane::bench

int main() {
  return korvane::bench::RunMain("savekkm_bench", korvane::bench::Run);
}
