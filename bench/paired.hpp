#pragma once
// Paired rounds for benchmarks that compare a measure with its floor on a shared, noisy machine:
// every round times each subject and the floor one after the other, and the ratio is taken round
// by round, so a drift of the machine's speed moves both sides of a ratio alike. Prints medians
// and 95th percentiles of the times and of the ratios.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace kd::bench {

inline double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Milliseconds spent in `work()`.
template <class F>
double time_ms(F&& work) {
  const double start = now_ms();
  work();
  return now_ms() - start;
}

// The value at quantile q (0..1) of `values`, by the nearest rank.
inline double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

struct Series {
  std::string name;
  std::vector<double> ms;
};

// One line per subject: its median and p95 time, and the median and p95 of its round-by-round
// ratio to `floor`. The floor's own line comes first.
inline void print_paired(const Series& floor, const std::vector<Series>& subjects) {
  std::printf("%-28s %10s %10s %12s %12s\n", "measure", "median ms", "p95 ms", "ratio median", "ratio p95");
  std::printf("%-28s %10.2f %10.2f %12s %12s\n", floor.name.c_str(), quantile(floor.ms, 0.5), quantile(floor.ms, 0.95),
              "1.00", "1.00");
  for (const Series& s : subjects) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < s.ms.size() && i < floor.ms.size(); ++i) ratios.push_back(s.ms[i] / floor.ms[i]);
    std::printf("%-28s %10.2f %10.2f %12.2f %12.2f\n", s.name.c_str(), quantile(s.ms, 0.5), quantile(s.ms, 0.95),
                quantile(ratios, 0.5), quantile(ratios, 0.95));
  }
  std::fflush(stdout);
}

}  // namespace kd::bench
