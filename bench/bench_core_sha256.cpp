// SHA-256 throughput over an 8 MiB buffer, whole and streamed in 64 KiB pieces (once each in the smoke
// run).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "core/digest.hpp"
#include "smoke.hpp"

namespace {

// The data is made once by a xorshift generator with a fixed start, so both benchmarks hash the
// same bytes in every run. The start must not be zero, since shifts and XORs would then yield
// zeros for ever.
const std::string& input() {
  static const std::string data = [] {
    std::string d(8u << 20, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : d) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return d;
  }();
  return data;
}

void BM_Sha256_8MiB(benchmark::State& state) {
  const std::string& data = input();
  for (auto _ : state) benchmark::DoNotOptimize(kd::sha256(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Sha256_8MiB)->Unit(benchmark::kMillisecond)->Apply(kd::bench::once_in_smoke);

void BM_Sha256_8MiB_Streamed64KiB(benchmark::State& state) {
  // A view makes substr() return another view, so cutting the pieces copies nothing.
  const std::string_view data = input();
  // One hasher serves all iterations, so the loop relies on finish() leaving it ready for a new
  // message.
  kd::Sha256 h;
  for (auto _ : state) {
    // 8 MiB in steps of 65,536 bytes makes 128 updates for each digest.
    for (std::size_t off = 0; off < data.size(); off += 65536) h.update(data.substr(off, 65536));
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Sha256_8MiB_Streamed64KiB)->Unit(benchmark::kMillisecond)->Apply(kd::bench::once_in_smoke);

}  // namespace
