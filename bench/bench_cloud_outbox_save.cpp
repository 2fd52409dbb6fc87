// The account outbox: saving the account workspace against the number of linked canvases and the
// workspace size (unchanged, and with one canvas changed), capture of an 8 MiB canvas split into
// validation, serialisation and hashing, the fixed cost of one store operation, and the floor of
// reading, hashing, writing and flushing the same bytes. Files live under $TMPDIR (or /tmp). The
// smoke run takes the smallest workspace, 20 canvases with 10 linked and a 256 KiB canvas, once each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "cloud/outbox/outbox.hpp"
#include "cloud/outbox/snapshot.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"
#include "storage/validator.hpp"
#include "smoke.hpp"

namespace {

using kd::json::Value;
namespace fs = std::filesystem;
namespace outbox = kd::outbox;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr const char* kAccount = "account_0b8f4d55-2f0a-4c0e-9d4e-2b7a1f3c9e10";

std::string uuid(unsigned n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", n + 1);
  return text;
}

Value note(int n) {
  return Value{{"id", "item-" + std::to_string(n)},
               {"type", "text"},
               {"title", "Note " + std::to_string(n)},
               {"createdAt", "2026-03-01T08:05:09.042Z"},
               {"x", n * 1.5},
               {"y", -n * 0.25},
               {"width", 240},
               {"height", 120},
               {"fontSize", 16},
               {"textStyle", "note"},
               {"fill", "#FFEEAA"},
               {"content", std::string(200, static_cast<char>('a' + n % 26))}};
}

// A freehand stroke of `points` coordinates in 0..1 (floats with many digits).
Value stroke(int n, int points) {
  Value list = Value::array();
  for (int i = 0; i < points; ++i) list.push_back(static_cast<double>((n * 7919 + i * 104729) % 1000003) / 1000003.0);
  return Value{{"id", "stroke-" + std::to_string(n)}, {"type", "shape"}, {"shape", "path"},
               {"title", ""},  {"createdAt", "2026-03-01T08:05:09.042Z"},
               {"x", n},       {"y", n},        {"width", 300}, {"height", 200}, {"points", std::move(list)}};
}

Value board(unsigned n, Value items) {
  return Value{{"id", uuid(n)},
               {"name", "Canvas " + std::to_string(n)},
               {"createdAt", "2026-03-01T08:05:09.042Z"},
               {"updatedAt", "2026-03-01T08:05:09.042Z"},
               {"viewport", Value{{"x", 0}, {"y", 0}, {"zoom", 1}}},
               {"items", std::move(items)}};
}

// A canvas of notes whose compact text is just under `bytes`.
Value notes_board(unsigned n, std::int64_t bytes) {
  Value items = Value::array();
  std::int64_t size = 300;
  int i = 0;
  while (size + 420 < bytes && items.size() < 20'000) {
    Value v = note(i++);
    size += static_cast<std::int64_t>(kd::json::to_compact(v).size()) + 1;
    items.push_back(std::move(v));
  }
  return board(n, std::move(items));
}

Value strokes_board(unsigned n, std::int64_t bytes) {
  Value items = Value::array();
  std::int64_t size = 300;
  int i = 0;
  while (size + 40'000 < bytes) {
    Value v = stroke(i++, 2000);
    size += static_cast<std::int64_t>(kd::json::to_compact(v).size()) + 1;
    items.push_back(std::move(v));
  }
  return board(n, std::move(items));
}

Value workspace_of(Value projects) {
  std::string active = projects[0]["id"].get<std::string>();
  Value doc{{"schemaVersion", 4u}, {"activeProjectId", active}, {"projects", std::move(projects)}};
  return doc;
}

// A workspace of about `bytes` in canvases of at most 6 MiB.
Value sized_workspace(std::int64_t bytes) {
  Value projects = Value::array();
  std::int64_t left = bytes - 4096;
  unsigned n = 0;
  while (left > 64 * 1024) {
    std::int64_t part = std::min<std::int64_t>(left, 6 * kMiB);
    projects.push_back(notes_board(n++, part));
    left -= part;
  }
  return workspace_of(std::move(projects));
}

// 2,000 small canvases (a handful of notes each).
Value many_canvases() {
  Value projects = Value::array();
  for (unsigned n = 0; n < kd::bench::sized(2000u, 20u); ++n) {
    Value items = Value::array();
    for (int i = 0; i < 4; ++i) items.push_back(note(i));
    projects.push_back(board(n, std::move(items)));
  }
  return workspace_of(std::move(projects));
}

void edit(Value& doc, int n) {
  doc["projects"][0]["items"][0]["title"] = n % 2 == 0 ? "Note" : "Note (edited)";
}

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "kd-bench-outbox-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Links the first `linked` canvases of `doc` as acknowledged records (no pending change), written
// straight into the file: linking them one by one would read every record again each time.
bool link_synced(const fs::path& base, const Value& doc, unsigned linked) {
  const fs::path file = base / "cloud-v1" / "production" / kAccount / "outbox-v1.sqlite3";
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO cloud_canvases VALUES (?1, ?2, ?1, 1, 1, 'r0', ?3, NULL, NULL)", -1, &insert, nullptr);
  bool good = true;
  for (unsigned i = 0; i < linked && good; ++i) {
    auto snapshot = outbox::DescriptionSnapshot::capture(doc["projects"][i]);
    if (!snapshot) return false;
    const std::string id = uuid(i);
    const std::string latest = snapshot->to_json();
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, kAccount, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, latest.c_str(), static_cast<int>(latest.size()), SQLITE_TRANSIENT);
    good = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return good;
}

// Saves `doc` with `linked` canvases linked (the first ones, acknowledged), then times saves of
// the unchanged document or of the document with one linked canvas edited (which queues a change
// on the first save and keeps it pending on the later ones).
void run_save(benchmark::State& state, const Value& base, unsigned linked, bool changed) {
  Scratch scratch;
  {
    auto box = outbox::SqliteOutbox::open(scratch.dir, kAccount);
    if (!box) return state.SkipWithError(box.error().c_str());
    if (!box->save_workspace_inner(base, std::nullopt)) return state.SkipWithError("first save");
  }
  if (!link_synced(scratch.dir, base, linked)) return state.SkipWithError("link");
  const std::size_t size = kd::json::to_compact(base).size();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Value doc = base;
    if (changed) edit(doc, n++);
    state.ResumeTiming();
    auto box = outbox::SqliteOutbox::open(scratch.dir, kAccount);
    if (!box) return state.SkipWithError(box.error().c_str());
    auto saved = box->save_workspace_inner(std::move(doc), std::nullopt);
    if (!saved) return state.SkipWithError(std::string(outbox::message(saved.error())).c_str());
  }
  state.counters["doc_bytes"] = static_cast<double>(size);
}

void BM_SaveLinkedCanvases(benchmark::State& state) {
  static const Value doc = many_canvases();
  run_save(state, doc, static_cast<unsigned>(state.range(0)), state.range(1) != 0);
}

void BM_SaveWorkspaceSize(benchmark::State& state) {
  const Value doc = sized_workspace(state.range(0) * kMiB);
  // Every canvas of the account workspace is linked.
  run_save(state, doc, static_cast<unsigned>(doc["projects"].size()), state.range(1) != 0);
}

// Read the bytes back from a file, hash them, write them to a new file and flush it.
void BM_Floor(benchmark::State& state) {
  Scratch scratch;
  const std::string bytes = kd::json::to_compact(sized_workspace(state.range(0) * kMiB));
  const fs::path source = scratch.dir / "source";
  {
    int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
  }
  std::string buffer(bytes.size(), '\0');
  int n = 0;
  for (auto _ : state) {
    int in = ::open(source.c_str(), O_RDONLY);
    if (::pread(in, buffer.data(), buffer.size(), 0) != static_cast<ssize_t>(buffer.size())) std::abort();
    ::close(in);
    benchmark::DoNotOptimize(kd::sha256(buffer));
    const fs::path target = scratch.dir / ("copy" + std::to_string(n++ % 2));
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::write(out, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) std::abort();
    ::fsync(out);
    ::close(out);
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes.size());
}

const Value& capture_board(int kind) {
  static const Value notes = notes_board(0, kd::bench::sized(8 * kMiB, kMiB / 4));
  static const Value strokes = strokes_board(0, kd::bench::sized(8 * kMiB, kMiB / 4));
  return kind == 0 ? notes : strokes;
}

void BM_Capture(benchmark::State& state) {
  const Value& canvas = capture_board(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto snapshot = outbox::DescriptionSnapshot::capture(canvas);
    if (!snapshot) return state.SkipWithError("capture");
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["doc_bytes"] = static_cast<double>(kd::json::to_compact(canvas).size());
}

void BM_CaptureValidate(benchmark::State& state) {
  const Value& canvas = capture_board(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kd::storage::validate_project(canvas));
}

void BM_CaptureSerialize(benchmark::State& state) {
  const Value& canvas = capture_board(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string text;
    kd::json::write_compact(canvas, text);
    benchmark::DoNotOptimize(text);
  }
}

void BM_CaptureHash(benchmark::State& state) {
  const std::string text = kd::json::to_compact(capture_board(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(kd::sha256(text));
}

void BM_CaptureParse(benchmark::State& state) {
  const std::string text = kd::json::to_compact(capture_board(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(kd::json::parse(text));
}

// Opening the outbox and one read transaction: what every outbox command pays besides its work.
void BM_CommandFixedCost(benchmark::State& state) {
  Scratch scratch;
  (void)outbox::SqliteOutbox::open(scratch.dir, kAccount);
  for (auto _ : state) {
    auto box = outbox::SqliteOutbox::open(scratch.dir, kAccount);
    if (!box) return state.SkipWithError(box.error().c_str());
    benchmark::DoNotOptimize(box->get(uuid(1)));
  }
}

// Acknowledging the pending change of canvas 0 with the stored workspace of the given size: the
// change frame reads and checks the whole stored workspace and serialises it again.
void BM_Acknowledge(benchmark::State& state) {
  Scratch scratch;
  Value doc = sized_workspace(state.range(0) * kMiB);
  auto box = outbox::SqliteOutbox::open(scratch.dir, kAccount);
  if (!box || !box->save_workspace_inner(doc, std::nullopt)) return state.SkipWithError("save");
  auto record = box->enable_project(uuid(0));
  if (!record) return state.SkipWithError("enable");
  std::string pending = record->pending->mutation_id;
  int n = 0;
  for (auto _ : state) {
    auto fresh = outbox::SqliteOutbox::open(scratch.dir, kAccount);
    auto acked = fresh->acknowledge(uuid(0), pending, "r" + std::to_string(n));
    if (!acked) return state.SkipWithError(std::string(outbox::message(acked.error())).c_str());
    state.PauseTiming();
    Value next = doc;
    edit(next, ++n);
    if (!fresh->save_workspace_inner(std::move(next), std::nullopt)) return state.SkipWithError("save");
    pending = (*fresh->get(uuid(0)))->pending->mutation_id;
    state.ResumeTiming();
  }
}

// Adopting a new server version of canvas 0 (Synced) with the stored workspace of the given size.
void BM_Adopt(benchmark::State& state) {
  Scratch scratch;
  Value doc = sized_workspace(state.range(0) * kMiB);
  auto box = outbox::SqliteOutbox::open(scratch.dir, kAccount);
  if (!box || !box->save_workspace_inner(doc, std::nullopt)) return state.SkipWithError("save");
  auto record = box->enable_project(uuid(0));
  if (!record || !box->acknowledge(uuid(0), record->pending->mutation_id, "r0")) return state.SkipWithError("link");
  Value server = doc["projects"][0];
  int n = 0;
  for (auto _ : state) {
    server["items"][0]["title"] = "server " + std::to_string(++n);
    auto fresh = outbox::SqliteOutbox::open(scratch.dir, kAccount);
    if (!fresh->adopt_project(uuid(0), server, "r" + std::to_string(n))) return state.SkipWithError("adopt");
  }
}

using kd::bench::once_in_smoke;
using kd::bench::sized;

// Workspace sizes in MiB.
void workspace_sizes(benchmark::internal::Benchmark* b) { kd::bench::args_or_first(b, {1, 8, 32}); }

BENCHMARK(BM_Acknowledge)->Apply(workspace_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Adopt)->Apply(workspace_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Floor)->Apply(workspace_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveWorkspaceSize)
    ->ArgsProduct({sized<std::vector<std::int64_t>>({1, 8, 32}, {1}), {0, 1}})
    ->ArgNames({"MiB", "changed"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(once_in_smoke);
BENCHMARK(BM_SaveLinkedCanvases)
    ->ArgsProduct({sized<std::vector<std::int64_t>>({0, 10, 100, 1000, 2000}, {10}), {0, 1}})
    ->ArgNames({"linked", "changed"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(once_in_smoke);
// Argument: 0 = many small notes, 1 = float-heavy pen strokes; an 8 MiB canvas.
BENCHMARK(BM_Capture)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(once_in_smoke);
BENCHMARK(BM_CaptureValidate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(once_in_smoke);
BENCHMARK(BM_CaptureSerialize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(once_in_smoke);
BENCHMARK(BM_CaptureHash)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(once_in_smoke);
BENCHMARK(BM_CaptureParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(once_in_smoke);
BENCHMARK(BM_CommandFixedCost)->Unit(benchmark::kMicrosecond)->UseRealTime()->Apply(once_in_smoke);

}  // namespace
