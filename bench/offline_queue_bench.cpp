// Upload of an offline queue to the fake OFD on 127.0.0.1, in rows per second, against what every
// row needs at least: the bare exchange of the same journalled request (SendRequest with its
// stored number) followed by one journal commit (the row's response with the register's state,
// CommitUploadedRow), row after row, as the answer must be durable before the next row leaves.
//
// The floor is measured as that same alternation, not as exchanges and commits each in a loop of
// their own: each runs faster in a loop of its own than with the other's step between two of its
// own, which no upload can avoid. The sides run in alternating rounds (each first in every other
// one), as fsync latency on a shared disk drifts several times over within seconds; the figure is
// the median of the rounds' ratios. Every round starts from the same journal: the rows queued again
// (no response yet) and the write-ahead log checkpointed, so neither side pays for the re-queueing.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "bench/bench_stats.h"
#include "cashregister/engine/document_journal.h"
#include "cashregister/engine/ofd_exchange.h"
#include "cashregister/engine/offline_queue.h"
#include "cashregister/journal/journal.h"
#include "cashregister/proto/proto_codec.h"
#include "foundation/core/main_thread.h"
#include "foundation/core/utils.h"
#include "foundation/db/db_helpers.h"
#include "tests/fakes/fake_ofd_server.h"
#include "tests/fakes/ofd_test_messages.h"

namespace {

namespace fs = std::filesystem;
using namespace korvane;

constexpr int kRows = 100;
constexpr int kRounds = 11;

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
  // The rows back in the queue without their responses, and the log's pages in the file.
  void Requeue() {
    QueryExecSQL(*conn, "UPDATE `" + CashRegisterOperationsTableName.Get() +
                            "` SET `is_processed` = 0, `response_data` = NULL");
    QueryOpenSQL(*conn, "PRAGMA wal_checkpoint(TRUNCATE)");
    conn->Close();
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

// What each row needs at least, in the order the upload must keep: the bare exchange of the
// journalled request, then the commit of its answer with the register, before the next row.
void BM_RowFloor(benchmark::State& state) {
  TCashRegister& reg = bench_reg->reg;
  const auto stored =
      fakes::MoneyPlacementRequest(proto::report::MONEY_PLACEMENT_DEPOSIT, TMoney{10000}, 1);
  const std::string bytes = Encode(stored);
  for (auto _ : state) {
    state.PauseTiming();
    bench_reg->Requeue();
    state.ResumeTiming();
    for (int id = 1; id <= kRows; ++id) {
      proto::message::TRequest request;
      Decode(request, bytes);
      proto::message::TResponse response;
      if (SendRequest(reg, request, response, 7).ResultCode != 0) {
        state.SkipWithError("exchange failed");
        break;
      }
      if (!CommitUploadedRow(reg, response, id)) {
        state.SkipWithError("commit failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

std::string Round(const char* name, int round) {
  return std::string(name) + "/round:" + std::to_string(round);
}

double RateOf(const bench::TCollectingReporter& r, const std::string& prefix) {
  for (const auto& [key, rate] : r.rates)
    if (key.starts_with(prefix + "/")) return rate;
  return 0;
}

void Register(const char* name, void (*fn)(benchmark::State&), int round) {
  benchmark::RegisterBenchmark(Round(name, round).c_str(), fn)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SetMainThread();
  TBenchRegister reg;
  bench_reg = &reg;
  // Each side goes first in every other round.
  for (int round = 1; round <= kRounds; ++round) {
    if (round % 2) Register("upload", BM_OfflineUpload, round);
    Register("row_floor", BM_RowFloor, round);
    if (round % 2 == 0) Register("upload", BM_OfflineUpload, round);
  }
  bench::TCollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::vector<double> uploads, floors, ratios;
  for (int round = 1; round <= kRounds; ++round) {
    const double upload = RateOf(reporter, Round("upload", round));
    const double floor = RateOf(reporter, Round("row_floor", round));
    if (upload <= 0 || floor <= 0) continue;
    uploads.push_back(upload);
    floors.push_back(floor);
    ratios.push_back(upload / floor);
  }
  if (ratios.size() == kRounds)
    bench::PrintRatioLine("offline_upload_vs_bare_exchange", bench::Median(uploads), "rows/s",
                          bench::Median(floors), bench::Median(ratios), "ratio>=0.80",
                          bench::Median(ratios) >= 0.8);
  bench_reg = nullptr;
  benchmark::Shutdown();
  return 0;
}
