// The JSON reader against simdjson's DOM parser on the same bytes, in paired rounds: the 8 MiB
// workspace body of the save benchmark, an 8 MiB workspace as a person's library looks after months
// of use (pictures, notes with styled text, links, shapes, some pen strokes), and an 8 MiB canvas
// of long freehand strokes (mostly floats). simdjson reuses one parser, as a program reading many documents would.
// "parse" is the reader alone (its value is released outside the timing), "parse+drop" includes the release.
//   bench_core_json_parse [--rounds N]
//   bench_core_json_parse --once none|parse|drop   the peak resident memory of the process with
//                                            the workspace text alone, after one parse of it (the
//                                            value kept), or after a parse whose value is dropped
//                                            (then also the memory still resident, and what of it
//                                            the reader's pool keeps, right away and once idle)
// KD_BENCH_SMOKE=1: texts of 256 KiB and one round, only to show that the benchmark still runs.
#include <simdjson.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/memory.hpp"
#include "paired.hpp"
#include "smoke.hpp"
#include "workspace_text.hpp"

namespace {

// A canvas of freehand strokes, about `bytes` long.
std::string strokes_text(std::size_t bytes) {
  std::string out;
  kd::json::Writer w(out);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  w.begin_object().member("id", kd::bench::canvas_id(0)).member("name", "Strokes").key("items").begin_array();
  for (int n = 0; out.size() < bytes; ++n) {
    w.begin_object().member("id", "stroke-" + std::to_string(n)).member("type", "shape").member("shape", "path");
    w.member("x", unit(rng) * 1000).member("y", unit(rng) * 1000).member("width", 300).member("height", 200);
    w.key("points").begin_array();
    for (int i = 0; i < 2000; ++i) w.number(unit(rng));
    w.end_array().end_object();
  }
  w.end_array().end_object();
  return out;
}

// The process's resident memory now (VmRSS).
double resident_mib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0.0;
  char line[256];
  double kib = 0.0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atof(line + 6);
  }
  std::fclose(status);
  return kib / 1024.0;
}

void run(const char* name, const std::string& text, int rounds) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  if (parser.parse(padded).error()) std::abort();
  if (!kd::json::parse(text)) std::abort();
  kd::bench::Series floor{"simdjson dom", {}, {}};
  std::vector<kd::bench::Series> subjects = {{"kd::json::parse", {}, {}}, {"kd::json::parse+drop", {}, {}}};
  for (int round = 0; round < rounds; ++round) {
    floor.time([&] {
      auto doc = parser.parse(padded);
      if (doc.error()) std::abort();
    });
    kd::Result<kd::json::Value> kept;
    subjects[0].time([&] { kept = kd::json::parse(text); });
    kept = kd::Result<kd::json::Value>();
    subjects[1].time([&] { (void)kd::json::parse(text); });
  }
  const double mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  std::printf("== %s: %.1f MiB (MiB/s at the medians: simdjson %.0f, kd::json::parse %.0f)\n", name, mib,
              mib * 1000.0 / kd::bench::quantile(floor.ms, 0.5),
              mib * 1000.0 / kd::bench::quantile(subjects[0].ms, 0.5));
  // The ratio printed is time over simdjson's time; its speed relative to simdjson is 1/ratio.
  kd::bench::print_paired(floor, subjects);
}

}  // namespace

int main(int argc, char** argv) {
  // The program's own allocator settings.
  kd::memory::tune_allocator();
  const bool smallest = kd::bench::smoke();
  const std::int64_t bytes = smallest ? 256 << 10 : 8 << 20;
  int rounds = smallest ? 1 : 30;
  const char* once = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--once") == 0) once = argv[i + 1];
  }
  std::string workspace = kd::bench::save_body(bytes, 0);
  if (once != nullptr) {
    const bool parse = std::strcmp(once, "parse") == 0;
    const bool drop = std::strcmp(once, "drop") == 0;
    kd::Result<kd::json::Value> kept;
    if ((parse || drop) && !(kept = kd::json::parse(workspace))) std::abort();
    if (drop) kept = kd::Result<kd::json::Value>();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const std::string size = smallest ? "256 KiB" : "8 MiB";
    std::printf("%-28s peak %.1f MiB",
                (size + (parse  ? " workspace parsed"
                         : drop ? " workspace parsed, dropped"
                                : " workspace text only"))
                    .c_str(),
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    if (drop) {
      std::printf(", resident after the drop %.1f MiB (the pool keeps %zu free slabs of 64 KiB)", resident_mib(),
                  kd::json::pool::slabs_kept());
      // The pool gives back its surplus once it has been idle a while.
      const auto start = std::chrono::steady_clock::now();
      const auto wait = smallest ? std::chrono::seconds(0) : std::chrono::seconds(30);
      while (kd::json::pool::slabs_kept() > 16 && std::chrono::steady_clock::now() - start < wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::printf(", once idle %.1f MiB (%zu)", resident_mib(), kd::json::pool::slabs_kept());
    }
    std::printf("\n");
    return 0;
  }
  run("workspace", workspace, rounds);
  run("user workspace", kd::bench::user_workspace(bytes), rounds);
  run("strokes", strokes_text(static_cast<std::size_t>(bytes)), rounds);
  return 0;
}
