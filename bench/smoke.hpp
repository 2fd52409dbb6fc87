#pragma once
// The benchmarks' smoke run: bench/smoke sets KD_BENCH_SMOKE=1, and each benchmark then runs its
// smallest form once, only to show that it still runs (no figure is judged).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace kd::bench {

// Whether this is the smoke run.
inline bool smoke() {
  static const bool on = [] {
    const char* value = std::getenv("KD_BENCH_SMOKE");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return on;
}

// `measured` when measuring, `smallest` in the smoke run.
template <class T>
T sized(T measured, T smallest) {
  return smoke() ? smallest : measured;
}

// For a case's registration (->Apply(once_in_smoke)): one iteration in the smoke run, the case's
// own count otherwise.
inline void once_in_smoke(::benchmark::internal::Benchmark* b) {
  if (smoke()) b->Iterations(1);
}

// The arguments a case is measured with, or in the smoke run the first of them alone, once.
inline void args_or_first(::benchmark::internal::Benchmark* b, std::initializer_list<std::int64_t> measured) {
  for (const std::int64_t arg : measured) {
    b->Arg(arg);
    if (smoke()) break;
  }
  once_in_smoke(b);
}

}  // namespace kd::bench
