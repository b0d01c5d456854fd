// getkkmlist_1000_registers_ms: GetKKMList over HTTP by an administrator bound to 10 of 1,000
// stored registers, against the same call with only those 10 stored. Two korvane processes (the
// built binary, default log levels) run side by side on loopback; their databases are filled
// directly between a first start (which makes the tables and the default administrator) and the
// measured one. Requests go one at a time, alternating between the two processes round by
// round; the figure is the median latency of each side.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "cashregister/journal/cash_register.h"
#include "foundation/db/db_helpers.h"
#include "tests/e2e/korvane_process.h"

namespace korvane::bench {
namespace {

namespace fs = std::filesystem;
using e2e::TKorvaneProcess;

constexpr std::int64_t kAdminId = 1;  // the default administrator of a fresh database
constexpr int kBound = 10;
constexpr int kRounds = 30;
constexpr int kPerRound = 10;

// A register as SaveKKM leaves it, owned by another administrator.
TCashRegister StoredRegister(std::uint32_t ofd_id, bool bound) {
  TCashRegister r;
  r.ofd_id = ofd_id;
  r.ofd_token = 100000 + ofd_id;
  r.ofd_uid = "4C49A0CB1DD4413387F6E6199CBB1B2A";
  r.local_name = "Till " + std::to_string(ofd_id);
  r.auto_withdraw_money = true;
  r.owner_id = 2;
  if (bound) r.bindings = {kAdminId};
  r.vendor_id = "TLMS1000000" + std::to_string(100000 + ofd_id);
  r.reg_info.org.title = "Org of till " + std::to_string(ofd_id);
  r.reg_info.org.address = "Street " + std::to_string(ofd_id);
  r.reg_info.org.inn = "123456789012";
  r.reg_info.pos.title = "Shop";
  r.reg_info.pos.address = "Street " + std::to_string(ofd_id);
  r.reg_info.kkm.serial_number = r.vendor_id;
  r.reg_info.kkm.kkm_id = std::to_string(ofd_id);
  r.shift_document_number = 1;
  r.fr_shift_number = 12;
  return r;
}

void Fill(const TKorvaneProcess& p, int count) {
  fs::path db;
  for (const auto& e : fs::directory_iterator(p.Dir() / "Omvela"))
    if (e.path().extension() == ".db") db = e.path();
  const std::string def = "bench_" + std::to_string(count);
  AddSQLiteConnectionDef(db.string(), def, DBSaltSetting());
  auto connection = NewFDConnection(def);
  connection->StartTransaction();
  for (int i = 0; i < count; ++i) {
    boost::json::object o = StoredRegister(50000 + i, i < kBound).AsJSONObject();
    o.erase("ID");
    JSON_Object_Save(connection.get(), o, "TKKMObject");
  }
  connection->Commit();
  connection.reset();
  RemoveConnectionDef(def);
}

std::uint16_t StartFilled(TKorvaneProcess& p, int count) {
  const std::uint16_t port = fakes::FreePort();
  std::ofstream(p.Dir() / "Korvane.conf")
      << R"({"http_port": )" << port
      << R"(, "log_level_to_file": 2, "log_level_to_screen": 1, "log_level_to_graylog": 2,)"
         R"( "db_driver": "SQLite", "db_name": "KRVNE"})";
  p.Start();
  if (!p.WaitForPing(port)) throw std::runtime_error("korvane did not start: " + p.Stdout());
  p.Signal(SIGTERM);
  p.WaitExit();
  Fill(p, count);
  p.Start();
  if (!p.WaitForPing(port)) throw std::runtime_error("korvane did not start: " + p.Stdout());
  return port;
}

double OneCallMs(std::uint16_t port, std::size_t expected) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto a = fakes::Http(port, "POST", "/GetKKMList", "{}", "Authorization: Bearer 5824\r\n");
  const auto t1 = std::chrono::steady_clock::now();
  if (!a || a->status != 200) throw std::runtime_error("GetKKMList failed");
  const auto data = boost::json::parse(a->body).at("response_data");
  if (data.as_array().size() != expected) throw std::runtime_error("wrong number of registers");
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

int Run() {
  ::setenv("KORVANE_ADMIN_PIN", "5824", 1);
  TKorvaneProcess small("bench_list_10"), large("bench_list_1000");
  const std::uint16_t small_port = StartFilled(small, kBound);
  const std::uint16_t large_port = StartFilled(large, 1000);
  for (int i = 0; i < 20; ++i) {  // warm-up of both
    OneCallMs(small_port, kBound);
    OneCallMs(large_port, kBound);
  }
  std::vector<double> ref, value;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) ref.push_back(OneCallMs(small_port, kBound));
    for (int i = 0; i < kPerRound; ++i) value.push_back(OneCallMs(large_port, kBound));
  }
  const double v = Median(value), r = Median(ref);
  const double ratio = r > 0 ? v / r : 0;
  std::printf("BENCH getkkmlist_1000_registers_ms %.3f ms ref=%.3f ratio=%.3f target=ratio<=3 %s\n",
              v, r, ratio, ratio <= 3 ? "PASS" : "MISS");
  small.Signal(SIGTERM);
  large.Signal(SIGTERM);
  small.WaitExit();
  large.WaitExit();
  return 0;
}

}  // namespace
}  // namespace korvane::bench

int main() {
  return korvane::bench::RunMain("kkm_list_bench", korvane::bench::Run);
}
