// Lines per second through the logger from 16 threads against the same lines written straight to
// a file, one write per line, by one thread.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "foundation/core/logger.h"
#include "foundation/core/main_thread.h"

namespace {

namespace fs = std::filesystem;
const fs::path kDir =
    fs::temp_directory_path() / ("korvane_logger_bench_" + std::to_string(getpid()));
constexpr int kThreads = 16;
constexpr int kLinesPerThread = 2000;
const std::string kLine =
    "[1733212345678] [GET] http://127.0.0.1:8080/Ping, RemoteIP: 127.0.0.1, Headers: Host";

void BM_Logger16Threads(benchmark::State& state) {
  korvane::TLogger log;
  log.LogPrefix = "bench";
  log.LogDirectory = (kDir / "LOGS").string();
  log.log_level_to_file = korvane::llAll;
  for (auto _ : state) {
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kLinesPerThread; ++i) log.WriteLog(kLine, korvane::ltInfo);
        ++done;
      });
    // The main thread runs RunMainThreadUntil, checking the counter every millisecond until all 16
    // writers have finished; only then are the threads joined.
    korvane::RunMainThreadUntil([&] { return done.load() == kThreads; },
                                std::chrono::milliseconds(1));
    for (auto& th : threads) th.join();
  }
  // Each iteration counts 16 × 2000 = 32,000 lines, so the reported rate is in lines per second.
  state.SetItemsProcessed(state.iterations() * kThreads * kLinesPerThread);
  // The logger's sinks are closed once, after the timed loop has finished.
  korvane::CloseLogSinks();
}

void BM_RawFileOneThread(benchmark::State& state) {
  fs::create_directories(kDir);
  const int fd = ::open((kDir / "raw.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0640);
  // The stamped line is built once, outside the loop, so only the write calls are timed.
  const std::string stamped = "[2024-05-01 13:45:10.123]: " + kLine + "\r\n";
  for (auto _ : state) {
    // Each iteration writes the same 32,000 lines as the logger side, from one thread, one write
    // call per line.
    for (int i = 0; i < kThreads * kLinesPerThread; ++i)
      benchmark::DoNotOptimize(::write(fd, stamped.data(), stamped.size()));
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * kThreads * kLinesPerThread);
}

// Wall-clock time is used because the logger's work runs on threads other than the benchmark's
// own.
BENCHMARK(BM_Logger16Threads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawFileOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  // This thread is marked as the main thread before any benchmark runs, since the logger benchmark
  // pumps it.
  korvane::SetMainThread();
  benchmark::Initialize(&argc, argv);
  korvane::bench::TCollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fs::remove_all(kDir);
  // These keys must match the names the benchmark library builds from the registration options;
  // changing MinTime or UseRealTime changes the names.
  korvane::bench::PrintBenchLine(
      "logger_16_threads_vs_raw_file",
      reporter.rates["BM_Logger16Threads/min_time:1.000/real_time"], "lines/s",
      reporter.rates["BM_RawFileOneThread/min_time:1.000/real_time"], 0.25, true);
  return 0;
}
