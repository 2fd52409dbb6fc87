// Kill -9 during saves of a 32 MiB account workspace: a child saves numbered workspaces in a loop
// and reports each save after it returned; the parent kills it at a random moment, reopens the
// outbox and counts corrupt outboxes (integrity check or the checked workspace read failing) and
// reported saves missing after the reopen. Both must be 0.
//   bench_cloud_outbox_kill [rounds=100] [MiB=32]   (the smoke run: 3 rounds of 2 MiB)
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <sqlite3.h>

#include "cloud/outbox/outbox.hpp"
#include "core/json.hpp"
#include "smoke.hpp"

namespace {

using kd::json::Value;
namespace fs = std::filesystem;
constexpr const char* kAccount = "account_0b8f4d55-2f0a-4c0e-9d4e-2b7a1f3c9e10";

// Pads n + 1 to twelve hex digits, so uuid(0) ends in 000000000001.
std::string uuid(unsigned n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", n + 1);
  return text;
}

// Splits the budget into canvases of at most 6 MiB and drops a remainder of 64 KiB or less. The
// default 32 MiB arrives as 33,488,896 bytes; less 4,096 for the outer fields, that makes five
// full canvases and one of 2,027,520 bytes.
Value workspace_of(std::int64_t bytes) {
  Value projects = Value::array();
  std::int64_t left = bytes - 4096;
  unsigned n = 0;
  while (left > 64 * 1024) {
    const std::int64_t part = std::min<std::int64_t>(left, 6 * 1024 * 1024);
    Value items = Value::array();
    // The running size starts at 300 for the canvas's own fields. An item takes a little over 400
    // bytes, so stopping 600 short of the part keeps the next one from overshooting it.
    for (std::int64_t size = 300; size + 600 < part && items.size() < 20'000;) {
      const int i = static_cast<int>(items.size());
      Value item{{"id", "item-" + std::to_string(i)}, {"type", "text"}, {"title", "Note"},
                 {"createdAt", "2026-03-01T08:05:09.042Z"}, {"x", i * 1.5}, {"y", -i * 0.25},
                 {"width", 240}, {"height", 120}, {"content", std::string(280, static_cast<char>('a' + i % 26))}};
      size += static_cast<std::int64_t>(kd::json::to_compact(item).size()) + 1;
      items.push_back(std::move(item));
    }
    projects.push_back(Value{{"id", uuid(n)}, {"name", "Canvas " + std::to_string(n)},
                             {"createdAt", "2026-03-01T08:05:09.042Z"}, {"updatedAt", "2026-03-01T08:05:09.042Z"},
                             {"viewport", Value{{"x", 0}, {"y", 0}, {"zoom", 1}}}, {"items", std::move(items)}});
    left -= part;
    ++n;
  }
  return Value{{"schemaVersion", 2u}, {"activeProjectId", uuid(0)}, {"projects", std::move(projects)}};
}

std::string integrity(const fs::path& file) {
  sqlite3* db = nullptr;
  std::string out = "cannot open";
  // Read-only mode does not create a missing file, so a lost database ends as "cannot open" and
  // not as a new, empty one that passes the check.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Collects one eight-byte number, over several short reads if need be; end of the pipe or a read
// error gives nullopt.
std::optional<std::int64_t> read_report(int fd) {
  std::int64_t n = 0;
  std::size_t got = 0;
  while (got < sizeof n) {
    ssize_t r = ::read(fd, reinterpret_cast<char*>(&n) + got, sizeof n - got);
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : kd::bench::sized(100, 3);
  const std::int64_t mib = argc > 2 ? std::atoll(argv[2]) : kd::bench::sized(32, 2);
  std::string tmpl = (fs::temp_directory_path() / "kd-bench-outbox-kill-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path base = tmpl;
  const fs::path file = base / "cloud-v1" / "production" / kAccount / "outbox-v1.sqlite3";
  const Value doc = workspace_of(mib * 1024 * 1024 - 64 * 1024);
  std::printf("workspace: %zu bytes, %zu canvases\n", kd::json::to_compact(doc).size(), doc["projects"].size());

  std::mt19937 rng(42);
  std::int64_t start = 0;
  std::optional<std::int64_t> last;
  int corrupt = 0;
  int missing = 0;
  int committed = 0;
  auto began = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      for (std::int64_t n = start;; ++n) {
        Value next = doc;
        next["projects"][0]["items"][0]["title"] = "save " + std::to_string(n);
        auto box = kd::outbox::SqliteOutbox::open(base, kAccount);
        // _exit leaves the stdio buffer copied by fork unflushed; exit could print the parent's
        // pending output a second time.
        if (!box) ::_exit(2);
        // Canvas 0 is linked on the first save and queues a change on every later one.
        if (!box->save_workspace_inner(std::move(next), uuid(0))) ::_exit(3);
        // Written only once the save has returned, so a number in the pipe is a claim that this
        // save survives the kill. A write this small is atomic on a pipe and is never read torn.
        if (::write(fds[1], &n, sizeof n) != sizeof n) ::_exit(4);
      }
    }
    ::close(fds[1]);
    // Waiting for at least one report means the kill comes after a finished save and last has a
    // value below.
    const int wanted = 1 + static_cast<int>(rng() % 2);
    for (int i = 0; i < wanted; ++i) {
      auto n = read_report(fds[0]);
      if (!n) {
        std::printf("child stopped early\n");
        return 1;
      }
      last = *n;
      ++committed;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 600'000));
    ::kill(pid, SIGKILL);
    // The child is reaped before the file is examined, so it no longer holds descriptors or locks
    // on it.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Reports sent during the sleep count as well. The loop ends because both write ends are
    // closed by now, the parent's explicitly and the child's by its death.
    while (auto n = read_report(fds[0])) {
      last = *n;
      ++committed;
    }
    ::close(fds[0]);

    bool broken = integrity(file) != "ok";
    std::optional<std::int64_t> stored;
    auto box = kd::outbox::SqliteOutbox::open(base, kAccount);
    if (!box) {
      broken = true;
    } else {
      auto loaded = box->load_workspace();
      // A failed read and an absent workspace both count as corrupt, since a save has been
      // reported by now.
      if (!loaded || !*loaded) {
        broken = true;
      } else {
        const std::string title = (**loaded)["projects"][0]["items"][0]["title"].get<std::string>();
        stored = std::atoll(title.c_str() + 5);
      }
    }
    if (broken) ++corrupt;
    // A newer stored number is fine: the child may die between saving and reporting. With last 7,
    // a stored 8 passes and a stored 6 is missing.
    if (!stored || *stored < *last) ++missing;
    // Starting above both numbers keeps them rising across rounds, so an old title cannot pass for
    // a later save: stored 8 and last 7 give 9.
    start = (stored ? std::max(*stored, *last) : *last) + 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("rounds %d, saves reported %d, corrupt outboxes %d, reported saves missing %d, %.1f s\n", rounds,
              committed, corrupt, missing, seconds);
  std::error_code ec;
  fs::remove_all(base, ec);
  return corrupt == 0 && missing == 0 ? 0 : 1;
}
