// Upload of a 1,000-row offline queue to the fake OFD on 127.0.0.1, in rows per second, against
// what every row needs at least, measured in the same run: the bare exchange of the same
// journalled request (SendRequest with its stored number) plus one journal commit (the row's
// response with the register's state, which must be durable before the next row is sent,
// BM_RowCommit). The reference rate is 1 / (bare exchange time + commit time).
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench/bench_report.h"
#include "cashregister/document_journal.h"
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
    reg.req_num = 1;
    reg.SetOFD(fakes::LoopbackOfdRecord(server.Port()));
    reg.SetDBConnectionName(def);
    StoreRegister(reg);  // its row, which every uploaded row is committed with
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

// One row's commit alone, as the upload makes it for each row: its response and the register.
void BM_RowCommit(benchmark::State& state) {
  TCashRegister& reg = bench_reg->reg;
  proto::message::TResponse response;
  response.set_command(proto::message::COMMAND_MONEY_PLACEMENT);
  response.mutable_result()->set_result_code(0);
  std::int64_t id = 0;
  for (auto _ : state) {
    if (!CommitUploadedRow(reg, response, id % kRows + 1)) state.SkipWithError("commit failed");
    ++id;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RowCommit)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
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
  const char* kUpload = "BM_OfflineUpload/iterations:3/real_time";
  const char* kBare = "BM_BareExchange/min_time:2.000/real_time";
  const char* kCommit = "BM_RowCommit/min_time:1.000/real_time";
  if (rates.count(kUpload) && rates.count(kBare) && rates.count(kCommit) && rates[kBare] > 0 &&
      rates[kCommit] > 0)
    korvane::bench::PrintBenchLine("offline_upload_vs_bare_exchange", rates[kUpload], "rows/s",
                                   1.0 / (1.0 / rates[kBare] + 1.0 / rates[kCommit]), 0.8, true);
  bench_reg = nullptr;
  benchmark::Shutdown();
  return 0;
}
