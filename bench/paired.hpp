#pragma once
// Paired rounds for benchmarks that compare a measure with its floor on a shared, noisy machine:
// every round times each subject and the floor one after the other, and the ratio is taken round
// by round, so a drift of the machine's speed moves both sides of a ratio alike. Prints medians
// and 95th percentiles of the times and of the ratios, for the elapsed time and for the CPU time
// of the process (all its threads), which a machine busy with other work disturbs less.
#include <algorithm>
#include <time.h>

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

inline double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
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
  std::vector<double> ms;      // elapsed
  std::vector<double> cpu;     // CPU time of the process

  // Times one run of `work()`.
  template <class F>
  void time(F&& work) {
    const double start = now_ms();
    const double start_cpu = cpu_ms();
    work();
    cpu.push_back(cpu_ms() - start_cpu);
    ms.push_back(now_ms() - start);
  }
};

// One line per subject and clock: its median and p95 time, and the median and p95 of its
// round-by-round ratio to `floor`. The floor's own lines come first.
inline void print_paired(const Series& floor, const std::vector<Series>& subjects) {
  for (const bool cpu : {false, true}) {
    const auto& f = cpu ? floor.cpu : floor.ms;
    std::printf("%-28s %10s %10s %12s %12s   (%s)\n", "measure", "median ms", "p95 ms", "ratio median", "ratio p95",
                cpu ? "CPU time" : "elapsed");
    std::printf("%-28s %10.2f %10.2f %12s %12s\n", floor.name.c_str(), quantile(f, 0.5), quantile(f, 0.95), "1.00", "1.00");
    for (const Series& s : subjects) {
      const auto& v = cpu ? s.cpu : s.ms;
      std::vector<double> ratios;
      for (std::size_t i = 0; i < v.size() && i < f.size(); ++i) ratios.push_back(v[i] / f[i]);
      std::printf("%-28s %10.2f %10.2f %12.2f %12.2f\n", s.name.c_str(), quantile(v, 0.5), quantile(v, 0.95),
                  quantile(ratios, 0.5), quantile(ratios, 0.95));
    }
  }
  std::fflush(stdout);
}

}  // namespace kd::bench
