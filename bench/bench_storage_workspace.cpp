// Workspace save, load and validation for documents of about 1, 8 and 32 MiB (1 MiB, once each, in
// the smoke run).
// Counters: "written" = bytes handed to write()/pwrite() per iteration (from /proc/self/io), which
// covers the write-ahead log, checkpoints into the database file and the file flushes' data.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "storage/repository.hpp"
#include "storage/validator.hpp"
#include "smoke.hpp"

namespace {

using kd::json::Value;
namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1024 * 1024;

// A workspace of realistic items (about 400 bytes each), 10,000 to a canvas, whose compact text is
// just under `target` bytes (and never above the 32 MiB cap).
Value document_of(std::int64_t target) {
  const std::int64_t limit = std::min<std::int64_t>(target, 32 * kMiB) - 64 * 1024;
  Value projects = Value::array();
  std::int64_t size = 64;
  int item = 0;
  while (size < limit) {
    Value items = Value::array();
    while (size < limit && items.size() < 10'000) {
      Value v{{"id", "item-" + std::to_string(item)},
              {"type", "text"},
              {"title", "Note " + std::to_string(item)},
              {"createdAt", "2026-03-01T08:05:09.042Z"},
              {"x", item * 1.5},
              {"y", -item * 0.25},
              {"width", 240},
              {"height", 120},
              {"fontSize", 16},
              {"textStyle", "note"},
              {"fill", "#FFEEAA"},
              {"content", std::string(200, static_cast<char>('a' + item % 26))}};
      size += static_cast<std::int64_t>(kd::json::to_compact(v).size()) + 1;
      items.push_back(std::move(v));
      ++item;
    }
    const std::string id = "canvas-" + std::to_string(projects.size());
    projects.push_back(Value{{"id", id},
                             {"name", "Canvas " + std::to_string(projects.size())},
                             {"createdAt", "2026-03-01T08:05:09.042Z"},
                             {"updatedAt", "2026-03-01T08:05:09.042Z"},
                             {"viewport", Value{{"x", 0}, {"y", 0}, {"zoom", 1}}},
                             {"items", std::move(items)}});
    size += 200;
  }
  return Value{{"schemaVersion", 2u}, {"activeProjectId", "canvas-0"}, {"projects", std::move(projects)}};
}

// The document with the first item's title edited: a change near the start that also changes the
// length, so everything after it moves (as most edits do).
Value variant(const Value& doc, int n) {
  Value v = doc;
  v["projects"][0]["items"][0]["title"] = n % 2 == 0 ? "Note" : "Note (edited)";
  return v;
}

std::int64_t bytes_written() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "kd-bench-storage-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void report(benchmark::State& state, std::int64_t written, std::size_t text_bytes) {
  state.counters["written"] = benchmark::Counter(static_cast<double>(written) / static_cast<double>(state.iterations()));
  state.counters["doc_bytes"] = static_cast<double>(text_bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text_bytes));
}

void BM_ParseWorkspace(benchmark::State& state) {
  const std::string text = kd::json::to_compact(document_of(state.range(0) * kMiB));
  for (auto _ : state) {
    auto doc = kd::storage::parse_workspace(text);
    if (!doc) state.SkipWithError(doc.error().c_str());
    benchmark::DoNotOptimize(doc);
  }
  report(state, 0, text.size());
}

void BM_ValidateWorkspace(benchmark::State& state) {
  const Value doc = document_of(state.range(0) * kMiB);
  const std::size_t size = kd::json::to_compact(doc).size();
  for (auto _ : state) {
    auto r = kd::storage::validate_workspace(doc);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  report(state, 0, size);
}

enum class SaveKind { unchanged, changed_without_snapshot, changed_with_snapshot };

void run_save(benchmark::State& state, SaveKind kind) {
  Scratch scratch;
  // A fixed clock keeps the newest snapshot younger than 60 s for the whole run.
  kd::clock::set_for_tests([] { return std::int64_t{1'780'000'000'000}; });
  auto repo = kd::storage::Repository::open(scratch.dir);
  if (!repo) {
    state.SkipWithError(repo.error().c_str());
    return;
  }
  const Value base = document_of(state.range(0) * kMiB);
  const Value a = variant(base, 0);
  const Value b = variant(base, 1);
  const std::size_t size = kd::json::to_compact(a).size();
  // Stored: b, with a snapshot of a taken now.
  (void)repo->save(a, false);
  (void)repo->save(b, false);
  int n = 0;
  const std::int64_t before = bytes_written();
  for (auto _ : state) {
    const Value& doc = kind == SaveKind::unchanged ? b : (n % 2 == 0 ? a : b);
    auto r = repo->save(doc, kind == SaveKind::changed_with_snapshot);
    if (!r) state.SkipWithError(r.error().c_str());
    ++n;
  }
  report(state, bytes_written() - before, size);
  kd::clock::set_for_tests({});
}

void BM_SaveUnchanged(benchmark::State& state) { run_save(state, SaveKind::unchanged); }
void BM_SaveChangedWithoutSnapshot(benchmark::State& state) { run_save(state, SaveKind::changed_without_snapshot); }
void BM_SaveChangedWithSnapshot(benchmark::State& state) { run_save(state, SaveKind::changed_with_snapshot); }

void BM_Load(benchmark::State& state) {
  Scratch scratch;
  auto repo = kd::storage::Repository::open(scratch.dir);
  if (!repo) {
    state.SkipWithError(repo.error().c_str());
    return;
  }
  const Value doc = document_of(state.range(0) * kMiB);
  const std::size_t size = kd::json::to_compact(doc).size();
  (void)repo->save(doc, false);
  const std::int64_t before = bytes_written();
  for (auto _ : state) {
    auto r = repo->load();
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  report(state, bytes_written() - before, size);
}

void sizes(benchmark::internal::Benchmark* b) { kd::bench::args_or_first(b, {1, 8, 32}); }

#define SIZES ->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime()

BENCHMARK(BM_ParseWorkspace) SIZES;
BENCHMARK(BM_ValidateWorkspace) SIZES;
BENCHMARK(BM_SaveUnchanged) SIZES;
BENCHMARK(BM_SaveChangedWithoutSnapshot) SIZES;
BENCHMARK(BM_SaveChangedWithSnapshot) SIZES;
BENCHMARK(BM_Load) SIZES;

}  // namespace
