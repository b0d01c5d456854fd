// Upload of a 1,000-row offline queue to the fake OFD on 127.0.0.1, in rows per second, against
// the bare exchange of the same journalled request (SendRequest with its stored number) in the
// same run. The difference is the queue's read and the journal update of every uploaded row
// (measured alone as BM_JournalUpdate).
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench/bench_report.h"
#include "cashregister/journal.h"
#include "cashregister/ofd_exchange.h"
#include "cashregister/offline_queue.h"
#include "cashregister/proto/proto_codec.h"
#include "foundation/db_helpers.h"
#include "foundation/main_thread.h"
#include "foundation/utils.h"
#include "tests/fakes/fake_ofd_server.h"
#include "tests/fakes/ofd_test_messages.h"

namespace {

namespace fs = std::filesystem;
using namespace korvane;

constexpr int kRows = 1000;

struct TBenchRegister {
  TBenchRegister() {
    dir = fs::temp_directory_path() / ("korvane_offline_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    AddSQLiteConnectionDef((dir / "KRVNE1V1.db").string(), def, DBSaltSetting());
    conn = NewFDConnection(def);
    CreateRegisterTables(conn);
    reg.ofd_id = 5150;
    reg.ofd_token = 777;
    reg.ID = 3;
    reg.req_num = 1;
    reg.SetOFD(fakes::LoopbackOfdRecord(server.Port()));
    reg.SetDBConnectionName(def);
    reg.is_offline = true;
    reg.offline_start_date = Now();
    for (int i = 0; i < kRows; ++i) {
      auto request = fakes::MoneyPlacementRequest(proto::report::MONEY_PLACEMENT_DEPOSIT,
                                                  TMoney{10000 + i}, 1);
      SaveRequest(reg, &request, nullptr, static_cast<std::uint16_t>(i + 1));
    }
  }
  ~TBenchRegister() {
    reg.SetDBConnectionName("");
    SafeFreeConnection(conn);
    RemoveConnectionDef(def);
    fs::remove_all(dir);
  }
  void Requeue() {
    QueryExecSQL(*conn, "UPDATE `" + CashRegisterOperationsTableName.Get() +
                            "` SET `is_processed` = 0, `response_data` = NULL");
    reg.is_offline = true;
    reg.offline_start_date = Now();
  }

  fs::path dir;
  std::string def = "KorvaneOfflineBench";
  TDBConnectionPtr conn;
  fakes::TFakeOfdServer server;
  TCashRegister reg;
};

TBenchRegister* bench_reg = nullptr;

void BM_BareExchange(benchmark::State& state) {
  TCashRegister& reg = bench_reg->reg;
  const auto stored =
      fakes::MoneyPlacementRequest(proto::report::MONEY_PLACEMENT_DEPOSIT, TMoney{10000}, 1);
  const std::string bytes = Encode(stored);
  for (auto _ : state) {
    proto::message::TRequest request;
    Decode(request, bytes);
    proto::message::TResponse response;
    const TResultRecord r = SendRequest(reg, request, response, 7);
    if (r.ResultCode != 0) state.SkipWithError("exchange failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OfflineUpload(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    bench_reg->Requeue();
    state.ResumeTiming();
    CheckOfflineQueue(bench_reg->reg, false);
    if (bench_reg->reg.is_offline) state.SkipWithError("upload incomplete");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The journal update alone, as the upload makes it for each row: where the difference goes.
void BM_JournalUpdate(benchmark::State& state) {
  TCashRegister& reg = bench_reg->reg;
  proto::message::TResponse response;
  response.set_command(proto::message::COMMAND_MONEY_PLACEMENT);
  response.mutable_result()->set_result_code(0);
  std::int64_t id = 0;
  for (auto _ : state) {
    if (!SaveResponse(reg, response, id % kRows + 1)) state.SkipWithError("update failed");
    ++id;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_JournalUpdate)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_BareExchange)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_OfflineUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SetMainThread();
  TBenchRegister reg;
  bench_reg = &reg;
  korvane::bench::TCollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& rates = reporter.rates;
  if (rates.count("BM_OfflineUpload/iterations:3/real_time") &&
      rates.count("BM_BareExchange/min_time:2.000/real_time"))
    korvane::bench::PrintBenchLine("offline_upload_vs_bare_exchange",
                                   rates["BM_OfflineUpload/iterations:3/real_time"], "rows/s",
                                   rates["BM_BareExchange/min_time:2.000/real_time"], 0.8, true);
  bench_reg = nullptr;
  benchmark::Shutdown();
  return 0;
}
