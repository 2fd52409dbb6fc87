// Media imports: import_files of 500 × 1 MiB and of one 2 GiB file against cp(1), and
// import_rgba of a 32-megapixel paste (PNG encoding included). The smoke run takes 4 × 64 KiB, one
// 1 MiB file and a 400 × 200 paste, once each.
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
#include "smoke.hpp"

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

// Arguments: the number of files and the bytes of each.
void BM_ImportFiles(benchmark::State& state) {
  import_files(state, static_cast<int>(state.range(0)), static_cast<std::uint64_t>(state.range(1)));
}
void BM_Cp(benchmark::State& state) { cp_files(state, static_cast<int>(state.range(0)), static_cast<std::uint64_t>(state.range(1))); }

// A paste of width × height pixels (8000 × 4000 measured): a smooth gradient with some noise, like
// a photograph.
void BM_ImportRgba(benchmark::State& state) {
  Scratch scratch;
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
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

using kd::bench::once_in_smoke;
using kd::bench::sized;

// Many small files, then one large one.
void many_files(benchmark::internal::Benchmark* b) {
  b->ArgNames({"files", "bytes"})->Args({sized(500, 4), sized(1 << 20, 64 << 10)})->Iterations(5)->Apply(once_in_smoke);
}
void one_large_file(benchmark::internal::Benchmark* b) {
  b->ArgNames({"files", "bytes"})->Args({1, sized<std::int64_t>(2ll << 30, 1 << 20)})->Iterations(2)->Apply(once_in_smoke);
}

BENCHMARK(BM_ImportFiles)->Unit(benchmark::kMillisecond)->Apply(many_files);
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->Apply(many_files);
BENCHMARK(BM_ImportFiles)->Unit(benchmark::kMillisecond)->Apply(one_large_file);
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->Apply(one_large_file);
BENCHMARK(BM_ImportRgba)
    ->Unit(benchmark::kMillisecond)
    ->ArgNames({"width", "height"})
    ->Args({sized(8000, 400), sized(4000, 200)})
    ->Iterations(3)
    ->Apply(once_in_smoke);
