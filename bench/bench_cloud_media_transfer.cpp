// Asset transfers on loopback against the stand-in cloud service (plain and TLS): the
// cloud_asset_upload_part calls of a whole file and cloud_asset_download of a whole asset, next to
// single-core SHA-256 of the same bytes; the manifest rate of cloud_asset_info; the latency of an
// 8 MiB "cloudasset" range; peak memory of 8 concurrent whole-file replies of 64 MiB; kill -9
// rounds during 64 MiB downloads (KD_BENCH_KILL_ROUNDS, default 100). The smoke run takes files of
// 1 MiB, a medium of 24 MiB and 2 kill rounds during 4 MiB downloads, once each.
//
//   build/bin/bench_cloud_media_transfer [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "support/standin_process.hpp"
#include "cloud_auth/gateway.hpp"
#include "cloud_auth/runtime.hpp"
#include "cloud_auth/sign_in.hpp"
#include "cloud_auth/vault.hpp"
#include "cloud_media/media_scheme.hpp"
#include "cloud_media/transfers.hpp"
#include "core/digest.hpp"
#include "core/random.hpp"
#include "smoke.hpp"

namespace {

using namespace kd;
using kd::testing::StandinProcess;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;

using kd::bench::once_in_smoke;
using kd::bench::sized;

// The sizes hashed, in MiB (the smoke run: the first alone).
void file_sizes(benchmark::internal::Benchmark* b) { kd::bench::args_or_first(b, {64, 512}); }
// The sizes of the files moved, in MiB (the smoke run: 1 MiB), each over plain HTTP and TLS.
void transfer_sizes(benchmark::internal::Benchmark* b) {
  // Both transports are registered for a size before the next size, so the full run goes 64 MiB
  // plain, 64 MiB TLS, 512 MiB plain, 512 MiB TLS. The second argument comes back as
  // state.range(1) and picks the side.
  for (const std::int64_t mib : sized<std::vector<std::int64_t>>({64, 512}, {1})) b->Args({mib, 0})->Args({mib, 1});
  // The count is fixed because an iteration moves a whole file. The smoke adjustment is applied
  // after Iterations(2) so that it has the last word.
  b->Iterations(2)->Apply(once_in_smoke);
}
// The medium the scheme serves.
const std::uint64_t kMediumBytes = sized<std::uint64_t>(64, 24) * kMiB;

struct Side {
  std::unique_ptr<StandinProcess> standin;
  kd::bench::Scratch data;
  std::shared_ptr<cloud_auth::CloudRuntime> runtime;
  cloud_auth::CloudStatus status;
};

// Builds a side on first use and keeps it until the program ends, so start-up and sign-in are paid
// once per transport and not by every benchmark. Callers share the returned object, including
// status.generation, which account_medium() changes on the plain side. A failed step aborts, since
// no transfer could be measured without it.
Side& side(bool tls) {
  static std::unique_ptr<Side> sides[2];
  auto& s = sides[tls ? 1 : 0];
  if (!s) {
    s = std::make_unique<Side>();
    auto started = StandinProcess::start({.tls = tls, .max_lifetime = 3600});
    if (!started) std::abort();
    s->standin = std::move(*started);
    cloud_auth::HttpConfig config;
    config.base_url = s->standin->url();
    config.ca_file = s->standin->ca_file();
    config.total_timeout = std::chrono::seconds(600);
    auto runtime = cloud_auth::CloudRuntime::open_with(s->data.root, std::make_shared<cloud_auth::MemoryVault>(), config);
    if (!runtime) std::abort();
    s->runtime = *runtime;
    auto status = cloud_auth::sign_in_password(*s->runtime, "bench@b.c", SecureBuffer(std::string_view("pw")));
    if (!status) std::abort();
    s->status = *status;
    // local_asset() writes its files straight into this folder and does not create it.
    fs::create_directories(s->data.root / "assets");
  }
  return *s;
}

// A local asset of `size` random bytes (made once per size).
std::string local_asset(Side& s, std::uint64_t size) {
  // The size, padded with zeros to 12 digits, forms the last group of a UUID-shaped name: 64 MiB
  // is 67108864, giving 000067108864. The size must have at most 12 digits, or the unsigned
  // subtraction wraps round.
  const std::string name = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(size).size(), '0') +
                           std::to_string(size) + ".bin";
  const fs::path path = s.data.root / "assets" / name;
  // One generator serves all sizes and both sides, so a file's bytes depend on which files were
  // made before it. Callers therefore take hashes from the file itself and not from constants.
  static std::mt19937_64 rng64(7);
  if (!fs::exists(path)) kd::bench::write_random(path, size, rng64);
  return name;
}

// Hashes one random buffer of a part's length over and over, so neither disk reads nor a
// file-sized allocation enter the figure. The loop works in whole buffers: a size that is not a
// multiple of kPartBytes would hash more than the byte rate counts.
void BM_Sha256SingleCore(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  std::string bytes(kd::cloud_media::kPartBytes, 'x');
  std::mt19937_64 rng(1);
  for (auto& c : bytes) c = static_cast<char>(rng());
  for (auto _ : state) {
    Sha256 h;
    for (std::uint64_t done = 0; done < size; done += bytes.size()) h.update(bytes);
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Sha256SingleCore)->Apply(file_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Uses the plain side, though nothing here depends on the transport. The file is made before the
// loop, and the rate is counted in bytes of the file described, which makes it comparable with the
// SHA-256 figure.
void BM_AssetInfo(benchmark::State& state) {
  auto& s = side(false);
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  const std::string name = local_asset(s, size);
  for (auto _ : state) {
    auto info = cloud_media::asset_info(*s.runtime, s.status.generation, name, "local");
    if (!info) state.SkipWithError(info.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_AssetInfo)->Arg(sized(64, 1))->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(once_in_smoke);

// The upload_part calls of a whole file (reserve, manifest and complete outside the timing).
void BM_Upload(benchmark::State& state) {
  const bool tls = state.range(1) != 0;
  auto& s = side(tls);
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  const std::string name = local_asset(s, size);
  // Read once for all iterations: the file does not change, so its part numbers and hashes hold
  // for every upload made from it.
  auto info = json::parse(*cloud_media::asset_info(*s.runtime, s.status.generation, name, "local"));
  for (auto _ : state) {
    state.PauseTiming();
    // Every iteration reserves an upload of its own under a new mutation id, so no parts are sent
    // to an upload that already has them.
    auto reserved = cloud_auth::api_request(*s.runtime, s.status.generation, "POST", "/assets/uploads",
                                            json::Value{{"mutationId", new_uuid()}, {"bytes", size}}, std::nullopt);
    if (!reserved || reserved->status != 201) {
      state.SkipWithError("reserve failed");
      break;
    }
    const std::string upload_id = reserved->body["uploadId"];
    state.ResumeTiming();
    // Parts go one after another, each call returning before the next starts, so the result is the
    // throughput of a single sequential sender. The call is given the asset's name, part number
    // and hash, not the bytes.
    for (const auto& part : (*info)["parts"]) {
      auto receipt = cloud_media::upload_part(*s.runtime, s.status.generation,
                                              {name, "local", upload_id, part["partNumber"].get<std::uint32_t>(),
                                               part["sha256"].get<std::string>()});
      if (!receipt) state.SkipWithError(receipt.error().c_str());
    }
    // The upload was never completed, so it is dropped here, outside the timing, before the next
    // reservation. The reply is ignored because the parts have already been measured.
    state.PauseTiming();
    (void)cloud_auth::api_request(*s.runtime, s.status.generation, "DELETE", "/assets/uploads/" + upload_id,
                                  std::nullopt, std::nullopt);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetLabel(tls ? "tls" : "plain");
}
BENCHMARK(BM_Upload)->Apply(transfer_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Download(benchmark::State& state) {
  const bool tls = state.range(1) != 0;
  auto& s = side(tls);
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  auto seeded = s.standin->must("POST", "assets", json::Value{{"email", "bench@b.c"}, {"bytes", size}});
  const std::string asset_id = seeded["assetId"];
  const fs::path folder = s.data.root / "cloud-v1" / "production" / *s.status.account_id / "assets";
  for (auto _ : state) {
    // A new local name each time means the target does not exist yet. The finished file is removed
    // with the clock stopped, so copies of up to 512 MiB do not pile up in the scratch folder.
    const std::string local = new_uuid() + ".bin";
    auto done = cloud_media::download(*s.runtime, s.status.generation, local, asset_id);
    if (!done) state.SkipWithError(done.error().c_str());
    state.PauseTiming();
    fs::remove(folder / local);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetLabel(tls ? "tls" : "plain");
}
BENCHMARK(BM_Download)->Apply(transfer_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The account workspace of the plain side made active, with a medium of kMediumBytes in its folder.
std::string account_medium(Side& s, std::uint64_t& generation) {
  static std::string name;
  static std::uint64_t gen = 0;
  if (name.empty()) {
    // The mode and the generation change together under the runtime's lock. This happens on the
    // first call alone; later calls return the remembered name and generation. Those are kept
    // once, not per side, so every caller must pass the same side, as both do with the plain one.
    auto held = s.runtime->lock();
    (*held)->mode = cloud_auth::WorkspaceMode::cloud;
    gen = ++(*held)->generation;
    held->release();
    // The other benchmarks pass s.status.generation with their calls, so the copy has to follow
    // the runtime's new value.
    s.status.generation = gen;
    const fs::path folder = s.data.root / "cloud-v1" / "production" / *s.status.account_id / "assets";
    fs::create_directories(folder);
    name = new_uuid() + ".mp4";
    std::mt19937_64 rng64(9);
    kd::bench::write_random(folder / name, kMediumBytes, rng64);
  }
  generation = gen;
  return name;
}

// Calls the scheme's handler directly, without a web view. The range has no end, and the reply is
// expected to be a 206 of exactly 8 MiB.
void BM_SchemeRange8MiB(benchmark::State& state) {
  auto& s = side(false);
  std::uint64_t generation = 0;
  const std::string name = account_medium(s, generation);
  const std::vector<std::string> origins = {"kdapp://localhost"};
  std::uint64_t offset = 0;
  for (auto _ : state) {
    // Ranges that straddle two parts, so each reads from both.
    const std::string range = "bytes=" + std::to_string(offset + 4 * kMiB) + "-";
    const std::string path = "/" + std::to_string(generation) + "%2F" + name;
    auto reply = cloud_media::respond(s.runtime, origins, {"GET", "cloudasset://localhost" + path, path, {{"range", range}}});
    if (reply.status != 206 || reply.body.size() != 8 * kMiB) state.SkipWithError("range failed");
    // Steps through the medium and wraps before a range could pass its end. With 64 MiB the offset
    // runs 0, 8, ... 40 MiB and back to 0, so the last range covers 44 to 52 MiB. With the smoke
    // run's 24 MiB the modulus is 8 MiB and the offset stays 0; a medium of 16 MiB would make the
    // modulus zero.
    offset = (offset + 8 * kMiB) % (kMediumBytes - 16 * kMiB);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 8 * kMiB));
}
BENCHMARK(BM_SchemeRange8MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(once_in_smoke);

// The kernel's high-water mark of resident memory for this process, in KiB. atoll skips the blanks
// after the label and stops at the unit; 0 means the line was not found.
std::int64_t peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}
// Writing 5 to clear_refs makes Linux set the high-water mark back to the current resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_SchemeWholeFile8Concurrent(benchmark::State& state) {
  auto& s = side(false);
  std::uint64_t generation = 0;
  const std::string name = account_medium(s, generation);
  const std::vector<std::string> origins = {"kdapp://localhost"};
  std::int64_t before = 0, peak = 0;
  for (auto _ : state) {
    // Without the reset the mark would still hold the peak of earlier benchmarks or iterations.
    reset_peak_rss();
    before = peak_rss_kib();
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) {
      readers.emplace_back([&] {
        const std::string path = "/" + std::to_string(generation) + "%2F" + name;
        auto reply = cloud_media::respond(s.runtime, origins, {"GET", "cloudasset://localhost" + path, path, {}});
        std::uint64_t total = 0;
        // Pieces are counted and dropped at once, so the peak reflects what the replies hold and
        // not a reader collecting the file. The total is checked because a short stream would make
        // the peak look too good.
        while (auto piece = reply.stream()) {
          if (piece->empty()) break;
          total += piece->size();
        }
        if (total != kMediumBytes) std::abort();
      });
    }
    // The readers capture locals by reference, so they must end before the iteration does; the
    // peak is read once all eight are done.
    for (auto& t : readers) t.join();
    peak = std::max(peak, peak_rss_kib());
  }
  // The starting figure comes from the last iteration, while the peak is the highest of all
  // iterations, so the two need not belong together.
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 8 * kMediumBytes));
}
BENCHMARK(BM_SchemeWholeFile8Concurrent)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Apply(once_in_smoke);

// kdcall downloads of 64 MiB (4 MiB in the smoke run) killed at a random moment; every target must
// be absent or whole.
void BM_KillDuringDownload(benchmark::State& state) {
  const char* kdcall = std::getenv("KD_BENCH_KDCALL");
  if (kdcall == nullptr) {
    state.SkipWithError("set KD_BENCH_KDCALL to build/bin/kdcall");
    return;
  }
  // The variable overrides the smoke count too. Text that is not a number gives 0 rounds, and the
  // counters then stay at zero.
  const int rounds = std::getenv("KD_BENCH_KILL_ROUNDS") ? std::atoi(std::getenv("KD_BENCH_KILL_ROUNDS")) : sized(100, 2);
  const std::uint64_t bytes = sized<std::uint64_t>(64, 4) * kMiB;
  auto& s = side(false);
  auto session = s.standin->must("POST", "sessions", json::Value{{"email", "kill@b.c"}});
  auto seeded = s.standin->must("POST", "assets", json::Value{{"email", "kill@b.c"}, {"bytes", bytes}});
  const std::string asset_id = seeded["assetId"];
  kd::bench::Scratch data;
  const fs::path folder = data.root / "cloud-v1" / "production" / session["accountId"].get<std::string>() / "assets";
  const std::string stored = json::to_compact(json::Value{
      {"accountId", session["accountId"]}, {"sessionId", session["sessionId"]}, {"expiresAt", session["expiresAt"]}});
  // The fixed seed gives the same sequence of delays in every run, though where a kill lands in a
  // download still depends on the machine's speed.
  std::mt19937 rng(42);
  // From before the first request to after a typical completion, so some rounds end whole.
  std::uniform_int_distribution<int> delay_ms(0, sized(5000, 1000));
  int corrupt = 0, whole = 0, absent = 0;
  std::size_t leftovers = 0;
  std::string expected_digest;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      const std::string local = new_uuid() + ".bin";
      std::vector<std::string> args = {kdcall, "--data", data.root.string(), "--cloud", s.standin->url(),
                                       "--stored-session", stored, "--credential", session["credential"].get<std::string>(),
                                       "cloud_asset_download",
                                       R"({"expectedGeneration":1,"localAssetId":")" + local + R"(","assetId":")" + asset_id + R"("})"};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // The child's standard output is discarded so that it does not mix with the benchmark's
      // report.
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      pid_t pid = -1;
      if (posix_spawn(&pid, kdcall, &actions, nullptr, argv.data(), environ) != 0) std::abort();
      posix_spawn_file_actions_destroy(&actions);
      // The child may have finished before the signal. Until waitpid collects it, its process id
      // cannot be reused, so the kill cannot hit another process. Waiting also ensures the child
      // is gone before its file is examined.
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!fs::exists(folder / local)) {
        ++absent;
        continue;
      }
      std::ifstream in(folder / local, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (expected_digest.empty()) {
        std::string seeded_bytes(bytes, '\0');
        for (std::size_t i = 0; i + 4 <= seeded_bytes.size(); i += 4) {
          // Each 4-byte word holds its own offset, lowest byte first: the word at offset 260 is 04
          // 01 00 00.
          for (int k = 0; k < 4; ++k) seeded_bytes[i + k] = static_cast<char>((static_cast<std::uint32_t>(i) >> (8 * k)) & 0xff);
        }
        expected_digest = sha256_hex(seeded_bytes);
      }
      if (sha256_hex(bytes) == expected_digest) {
        ++whole;
      } else {
        ++corrupt;
      }
    }
    // Counted once after all rounds, so files left by any of them show up. The error code lets a
    // folder that was never created count as empty instead of throwing.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (e.path().filename().string().starts_with(".download-")) ++leftovers;
    }
  }
  state.counters["rounds"] = rounds;
  state.counters["corrupt"] = corrupt;
  state.counters["whole"] = whole;
  state.counters["absent"] = absent;
  // Leftover partial files are reported but do not fail the run; a corrupt target does.
  state.counters["leftovers"] = static_cast<double>(leftovers);
  if (corrupt > 0) state.SkipWithError("a killed download left a corrupt file");
}
// One iteration, because the body already loops over the rounds. Wall time is used since the work
// happens in child processes, whose CPU time is not this process's.
BENCHMARK(BM_KillDuringDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
