// Media imports: import_files of 500 × 1 MiB and of one 2 GiB file against cp(1), and
// import_rgba of a 32-megapixel paste (PNG encoding included).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "assets/asset_store.hpp"
#include "assets/media_import.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using kd::bench::run_cp;
using kd::bench::Scratch;
using kd::bench::write_random;

// A fresh, empty target folder for one iteration.
fs::path fresh(const fs::path& root) {
  const fs::path dir = root / "target";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directory(dir);
  ::sync();
  return dir;
}

// Random bytes behind a PNG signature: the import looks at a picture's leading bytes only.
std::vector<std::string> make_sources(const fs::path& root, int count, std::uint64_t size) {
  std::mt19937_64 random(7);
  fs::create_directories(root / "sources");
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    const fs::path p = root / "sources" / ("file-" + std::to_string(i) + ".png");
    write_random(p, size, random);
    std::fstream(p, std::ios::binary | std::ios::in | std::ios::out).write("\x89PNG\r\n\x1a\n", 8);
    paths.push_back(p.string());
  }
  return paths;
}

void import_files(benchmark::State& state, int count, std::uint64_t size) {
  Scratch scratch;
  const auto paths = make_sources(scratch.root, count, size);
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path target = fresh(scratch.root);
    state.ResumeTiming();
    auto records = kd::assets::AssetLibrary(target).import_files(paths);
    if (!records) {
      state.SkipWithError(records.error().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
}

void cp_files(benchmark::State& state, int count, std::uint64_t size) {
  Scratch scratch;
  const auto paths = make_sources(scratch.root, count, size);
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path target = fresh(scratch.root);
    state.ResumeTiming();
    if (run_cp(paths, target) != 0) {
      state.SkipWithError("cp failed");
      break;
    }
    // cp does not flush; import_files flushes every file it writes.
    ::sync();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
}

void BM_ImportFiles_500x1MiB(benchmark::State& state) { import_files(state, 500, 1 << 20); }
void BM_Cp_500x1MiB(benchmark::State& state) { cp_files(state, 500, 1 << 20); }
void BM_ImportFiles_1x2GiB(benchmark::State& state) { import_files(state, 1, 2ull << 30); }
void BM_Cp_1x2GiB(benchmark::State& state) { cp_files(state, 1, 2ull << 30); }

// A paste of 8000 × 4000 pixels: a smooth gradient with some noise, like a photograph.
void BM_ImportRgba_32MP(benchmark::State& state) {
  Scratch scratch;
  const std::uint32_t w = 8000, h = 4000;
  std::string pixels(std::size_t{w} * h * 4, '\0');
  std::mt19937 random(3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      char* p = pixels.data() + (std::size_t{y} * w + x) * 4;
      const unsigned noise = random() % 9;
      p[0] = static_cast<char>((x / 32 + noise) & 0xFF);
      p[1] = static_cast<char>((y / 16 + noise) & 0xFF);
      p[2] = static_cast<char>(((x + y) / 48) & 0xFF);
      p[3] = static_cast<char>(0xFF);
    }
  std::uint64_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path target = fresh(scratch.root);
    state.ResumeTiming();
    auto record = kd::assets::import_rgba(kd::assets::AssetLibrary(target), w, h, pixels);
    if (!record) {
      state.SkipWithError(record.error().c_str());
      break;
    }
    stored = record->size;
  }
  state.counters["png_bytes"] = static_cast<double>(stored);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixels.size()));
}

}  // namespace

BENCHMARK(BM_ImportFiles_500x1MiB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Cp_500x1MiB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ImportFiles_1x2GiB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Cp_1x2GiB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ImportRgba_32MP)->Unit(benchmark::kMillisecond)->Iterations(3);
