// Collects Google Benchmark results so a program can print its BENCH lines:
//   BENCH <name> <value> <unit> ref=<reference> ratio=<value/reference> target=<condition>
//   PASS|MISS
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace korvane::bench {

class TCollectingReporter : public benchmark::ConsoleReporter {
 public:
  TCollectingReporter() : benchmark::ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
      times_ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
  std::map<std::string, double> times_ns;
};

// Higher is better when `higher_better`; the target is ratio >= min_ratio (or <= for lower).
inline void PrintBenchLine(const std::string& name, double value, const std::string& unit,
                           double reference, double bound, bool higher_better) {
  const double ratio = reference > 0 ? value / reference : 0;
  const bool pass = higher_better ? ratio >= bound : ratio <= bound;
  std::printf("\nBENCH %s %.2f %s ref=%.2f ratio=%.3f target=ratio%s%.2f %s\n", name.c_str(), value,
              unit.c_str(), reference, ratio, higher_better ? ">=" : "<=", bound,
              pass ? "PASS" : "MISS");
  std::fflush(stdout);
}

}  // namespace korvane::bench
