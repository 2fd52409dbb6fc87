// media_usage over 50,000 asset files, half of them named by the stored workspace and by each of
// 30 snapshots, the rest unused (500 files, once, in the smoke run).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/random.hpp"
#include "media_usage/media_usage.hpp"
#include "storage/repository.hpp"
#include "smoke.hpp"

namespace {

namespace fs = std::filesystem;

// Runs one statement whose only parameter is `text`. No transaction is opened around the calls, so
// each insert commits on its own.
void store(sqlite3* db, const char* sql, const std::string& text) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
}

// Argument: the number of asset files.
void BM_MediaUsage(benchmark::State& state) {
  // mkdtemp() writes the final name over the X's, so the template has to be a writable array.
  char tmpl[] = "/tmp/kd-bench-usage-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  {
    // The repository is opened first because the connection below opens the database without the
    // flag to create it. The inner block closes the repository before the folder is deleted.
    auto repo = kd::storage::Repository::open(root);
    if (!repo) {
      state.SkipWithError(repo.error().c_str());
      return;
    }
    std::string document = "{\"items\":[";
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      const std::string id = kd::new_uuid() + ".png";
      std::ofstream(root / "assets" / id) << "x";
      // Even numbers are named and odd ones are not: of 50,000 files, 25,000 appear in the
      // document.
      if (i % 2 == 0) document += "{\"assetId\":\"" + id + "\",\"type\":\"image\"},";
    }
    // Every entry above ends in a comma, so an empty object closes the list and keeps the JSON
    // valid.
    document += "{}]}";
    sqlite3* raw = nullptr;
    sqlite3_open_v2((root / kd::storage::kDatabaseFile).c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    store(raw, "INSERT INTO workspace(id,data,updated_at) VALUES(1,?1,'t')", document);
    for (int i = 0; i < 30; ++i) store(raw, "INSERT INTO snapshots(data,created_at) VALUES(?1,'t')", document);
    sqlite3_close_v2(raw);
    // The time is 30 days ahead, in milliseconds, so code that asks kd::clock sees the new files
    // as a month old. The product, 2,592,000,000, is too large for a 32-bit int, hence the `ll`.
    const std::int64_t later =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        30ll * 86'400'000;
    kd::clock::set_for_tests([later] { return later; });
    std::uint64_t unused = 0;
    for (auto _ : state) {
      auto usage = kd::media::media_usage(*repo, {});
      if (!usage) {
        state.SkipWithError(usage.error().c_str());
        // Breaking instead of returning lets the clock be reset and the folder be removed after a
        // failure too.
        break;
      }
      unused = usage->unused_files;
    }
    state.counters["unused_files"] = static_cast<double>(unused);
    kd::clock::set_for_tests({});
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

// With a fixed iteration count the library need not call the function again and again to find one,
// which would repeat the costly setup each time.
BENCHMARK(BM_MediaUsage)
    ->Unit(benchmark::kMillisecond)
    ->ArgName("files")
    ->Arg(kd::bench::sized(50'000, 500))
    ->Iterations(5)
    ->Apply(kd::bench::once_in_smoke);
