// Small figures the benchmark programs share: percentiles of samples, a timed call in
// microseconds, and the BENCH line with its own target text.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <vector>

namespace korvane::bench {

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

inline double Median(std::vector<double> v) {
  return Percentile(std::move(v), 0.5);
}

template <class F>
double TimeUs(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

// Both sides of one round of a comparison, the side that goes first changing from round to round,
// so that neither always meets the machine as the other left it.
template <class A, class B>
void BothInTurn(int round, A&& a, B&& b) {
  if (round % 2 == 0) {
    a();
    b();
  } else {
    b();
    a();
  }
}

// The ratio given apart, for figures whose ratio is a median of per-round ratios rather than the
// ratio of the medians.
inline void PrintRatioLine(const char* name, double value, const char* unit, double ref,
                           double ratio, const char* target, bool pass) {
  std::printf("BENCH %s %.2f %s ref=%.2f ratio=%.3f target=%s %s\n", name, value, unit, ref, ratio,
              target, pass ? "PASS" : "MISS");
  std::fflush(stdout);
}

inline void PrintLine(const char* name, double value, const char* unit, double ref,
                      const char* target, bool pass) {
  PrintRatioLine(name, value, unit, ref, ref > 0 ? value / ref : 0, target, pass);
}

// A benchmark program's main: what `run` returns, or 1 with the program's name and the failure
// on stderr.
template <class F>
int RunMain(const char* program, F&& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
}

}  // namespace korvane::bench
