// Canvas packages: export and import of a canvas with 1,000 media of 1 MiB and of one with a
// single 2 GiB medium, against cp(1) copying the same bytes into an empty folder and against a
// copy that flushes every file as the import does. The counters say the media's number and size;
// the smoke run takes 10 of 64 KiB and one of 1 MiB, once each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "package/package.hpp"
#include "bench_support.hpp"
#include "smoke.hpp"

namespace {

namespace fs = std::filesystem;
using kd::bench::run_cp;
using kd::bench::Scratch;
using kd::bench::write_random;
using kd::json::Value;

// One prepared canvas: its assets folder, the canvas and an exported package of it.
struct Fixture {
  Scratch scratch;
  fs::path assets;
  fs::path package;
  Value project;
  // The full paths of the media. The copy benchmarks read from them, and set_bytes() takes the
  // sizes from them.
  std::vector<std::string> files;

  // Writes `count` media of `size` bytes, describes them in a canvas and exports that canvas once.
  // The import benchmarks read this package, so a failed export ends the program.
  Fixture(int count, std::uint64_t size) {
    assets = scratch.root / "assets";
    fs::create_directory(assets);
    std::mt19937_64 random(42);
    Value items = Value::array();
    for (int i = 0; i < count; ++i) {
      // The id is both the file's name in the assets folder and the item's assetId, for example
      // asset-0.mp4. The two must agree, as this is what ties an item to its medium.
      std::string id = "asset-";
      id += std::to_string(i);
      id += ".mp4";
      std::string item_id = "i";
      item_id += std::to_string(i);
      write_random(assets / id, size, random);
      files.push_back((assets / id).string());
      items.push_back(Value{{"id", item_id}, {"type", "video"}, {"title", ""}, {"createdAt", "c"},
                            {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"assetId", id}});
    }
    project = Value{{"id", "canvas"}, {"name", "Bench"}, {"createdAt", "c"}, {"updatedAt", "u"},
                    {"viewport", Value{{"x", 0}, {"y", 0}, {"zoom", 1}}}, {"items", items}};
    package = scratch.root / "fixture.kdawn";
    if (auto r = kd::package::export_project(assets, project, package.string()); !r) std::abort();
  }

  // A fresh, empty output folder for one iteration, with everything written so far on disk.
  fs::path fresh() {
    const fs::path dir = scratch.root / "out";
    std::error_code ec;
    // The last iteration's output has to go, because copy_synced() creates its files with O_EXCL
    // and would fail on a name that is already there. The sync that follows keeps write-back of
    // earlier data from slowing the next timed part.
    fs::remove_all(dir, ec);
    fs::create_directory(dir);
    ::sync();
    return dir;
  }
};

// The fixture is built on first use and kept until the program ends, so the four benchmarks on it
// share one set of files. Being separate from one_large(), it can be used without writing the 2
// GiB medium.
Fixture& many() {
  static Fixture f(kd::bench::sized(1000, 10), kd::bench::sized<std::uint64_t>(1 << 20, 64 << 10));
  return f;
}
Fixture& one_large() {
  // The shift is done in 64 bits because 2 GiB, or 2,147,483,648, is one more than a 32-bit int
  // can hold.
  static Fixture f(1, kd::bench::sized<std::uint64_t>(std::uint64_t{2} << 30, 1 << 20));
  return f;
}

// The same bytes copied file by file in 1 MiB pieces, each copy flushed to disk like an import.
bool copy_synced(const std::vector<std::string>& sources, const fs::path& target) {
  std::vector<char> buffer(1 << 20);
  for (const auto& source : sources) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open((target / fs::path(source).filename()).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) return false;
    ssize_t n;
    // The loop ends both at the end of the file, where read() gives 0, and on an error, where it
    // gives -1. The test of `n` after the loop tells the two apart.
    while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
      if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) return false;
    }
    // The flush is part of the copy's time and of its success. The result is kept in `ok` so that
    // both descriptors are closed before the function can return.
    const bool ok = n == 0 && ::fsync(out) == 0;
    ::close(in);
    ::close(out);
    if (!ok) return false;
  }
  return true;
}

// The throughput counts the bytes of the media, not those of the package, so that export, import
// and both copies can be compared directly. For 1,000 files of 1 MiB one iteration counts
// 1,048,576,000 bytes. The fixture needs at least one file, because the mean size divides by their
// number.
void set_bytes(benchmark::State& state, const Fixture& f) {
  std::uint64_t total = 0;
  for (const auto& file : f.files) total += fs::file_size(file);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.counters["files"] = static_cast<double>(f.files.size());
  state.counters["file_bytes"] = static_cast<double>(total / f.files.size());
}

void export_package(benchmark::State& state, Fixture& f) {
  for (auto _ : state) {
    // Clearing the output folder and syncing the disk take real time, so they happen with the
    // clock stopped. The other three loops do the same.
    state.PauseTiming();
    const fs::path out = f.fresh();
    state.ResumeTiming();
    if (auto r = kd::package::export_project(f.assets, f.project, (out / "board.kdawn").string()); !r)
      state.SkipWithError(r.error().c_str());
  }
  set_bytes(state, f);
}

// Each iteration imports the package that the fixture's constructor made, so no export is timed
// here.
void import_package(benchmark::State& state, Fixture& f) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = f.fresh();
    state.ResumeTiming();
    auto r = kd::package::import_project(out, f.package.string());
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  set_bytes(state, f);
}

void copy_raw(benchmark::State& state, Fixture& f) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = f.fresh();
    state.ResumeTiming();
    if (run_cp(f.files, out) != 0) state.SkipWithError("cp failed");
  }
  set_bytes(state, f);
}

// This is the fairer floor for the import where flushing dominates, while copy_raw() shows the
// cost without a flush for each file.
void copy_raw_synced(benchmark::State& state, Fixture& f) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = f.fresh();
    state.ResumeTiming();
    if (!copy_synced(f.files, out)) state.SkipWithError("copy failed");
  }
  set_bytes(state, f);
}

// The fixture is an argument, so it is complete before the timed loop starts. The first benchmark
// to use it bears the wait, but not in its result.
void BM_Export_ManyMedia(benchmark::State& state) { export_package(state, many()); }
void BM_Import_ManyMedia(benchmark::State& state) { import_package(state, many()); }
void BM_RawCopy_ManyMedia(benchmark::State& state) { copy_raw(state, many()); }
void BM_RawCopySynced_ManyMedia(benchmark::State& state) { copy_raw_synced(state, many()); }
void BM_Export_OneLargeMedium(benchmark::State& state) { export_package(state, one_large()); }
void BM_Import_OneLargeMedium(benchmark::State& state) { import_package(state, one_large()); }
void BM_RawCopy_OneLargeMedium(benchmark::State& state) { copy_raw(state, one_large()); }
void BM_RawCopySynced_OneLargeMedium(benchmark::State& state) { copy_raw_synced(state, one_large()); }

// Real time is used because much of the work is waiting for the disk or for another process, which
// this thread's CPU time would leave out. Three fixed iterations bound the run, as each one may
// move gigabytes.
void settings(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Apply(kd::bench::once_in_smoke);
}

BENCHMARK(BM_Export_ManyMedia)->Apply(settings);
BENCHMARK(BM_Import_ManyMedia)->Apply(settings);
BENCHMARK(BM_RawCopy_ManyMedia)->Apply(settings);
BENCHMARK(BM_RawCopySynced_ManyMedia)->Apply(settings);
BENCHMARK(BM_Export_OneLargeMedium)->Apply(settings);
BENCHMARK(BM_Import_OneLargeMedium)->Apply(settings);
BENCHMARK(BM_RawCopy_OneLargeMedium)->Apply(settings);
BENCHMARK(BM_RawCopySynced_OneLargeMedium)->Apply(settings);

}  // namespace
