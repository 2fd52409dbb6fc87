// Saving the workspace the way the interface does it: "save_workspace" with the JSON text the
// page sends, through the command channel, for a realistic workspace of about 8 MiB with one item
// changed each time. Each round times, one after the other:
//   floor     writing the stored bytes to a new file, flushing it, and their SHA-256;
//   local     a save into the local library (no snapshot due);
//   account   a save into the account's outbox, every canvas linked (the edited one queued);
//   snapshot  a local save whose previous text is due for a snapshot;
// and prints medians and p95 of the times and of each one's ratio to the floor of its round. Each
// measure starts once the process is quiet (see settle()).
//
//   bench_app_save [--rounds N] [--mib M] [--only local|account|snapshot]
// --only times one kind alone, without the floor. When KD_PERF_CTL names the control fifo of
// `perf record --control fifo:CTL -D -1`, profiling is switched on only around the timed rounds.
//   bench_app_save --prepare DIR [--mib M]   data folders and bodies for the one-save runs
//   bench_app_save --once DIR local|account|snapshot [--warm]   one save (for /usr/bin/time -v);
//     --warm saves the stored text again first (the save a running program makes after another)
//     and prints the peak resident memory of the second save alone
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/frame/frame.hpp"
#include "app/harness.hpp"
#include "cloud/outbox/outbox.hpp"
#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/memory.hpp"
#include "paired.hpp"
#include "platform/scheme.hpp"
#include "workspace_text.hpp"

namespace {

namespace fs = std::filesystem;
using kd::bench::save_body;

constexpr const char* kAccount = "account_0b8f4d55-2f0a-4c0e-9d4e-2b7a1f3c9e10";
constexpr std::uint64_t kGeneration = 7;

std::string with_generation(std::string body) {
  body.pop_back();
  body += ",\"expectedGeneration\":" + std::to_string(kGeneration) + "}";
  return body;
}

std::atomic<std::int64_t> g_clock{0};
std::atomic<unsigned> g_sink{0};  // keeps the floor's digest from being optimised away

// A shell on fake platform services over a data folder; `account` puts it in the account workspace.
struct Shell {
  kd::test::Harness harness;
  explicit Shell(const fs::path& data, bool account) {
    if (auto r = harness.setup_local_library(data); !r) {
      std::fprintf(stderr, "setup: %s\n", r.error().c_str());
      std::exit(1);
    }
    if (account && !harness.enter_account_workspace(kGeneration)) {
      std::fprintf(stderr, "cannot enter the account workspace\n");
      std::exit(1);
    }
  }
  // One call through the channel, from the body text, as the web view hands it over.
  void save(std::string body) {
    kd::platform::SchemeRequest request;
    request.method = "POST";
    request.path = "/save_workspace";
    request.headers.emplace_back("content-type", "application/json");
    request.body = std::move(body);
    request.window = "main";
    std::promise<kd::platform::SchemeResponse> done;
    auto future = done.get_future();
    kd::app::handle_ipc(*harness.dispatcher, std::move(request),
                        [&done](kd::platform::SchemeResponse r) { done.set_value(std::move(r)); });
    // The wait ends as soon as the reply is there; main-loop jobs run between waits of at most
    // 1 ms (waking every few microseconds instead cost the process more CPU time than some saves).
    while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      harness.shell.run_pending();
      future.wait_for(std::chrono::milliseconds(1));
    }
    auto response = future.get();
    if (response.status != 200 || response.body != "null") {
      std::fprintf(stderr, "save failed: %d %s\n", response.status, response.body.c_str());
      std::exit(1);
    }
  }
  // What the program does once the page's calls pause: the write-ahead logs written back.
  void quiet() {
    if (const kd::app::AppState* state = harness.dispatcher->state()) kd::app::write_back_logs(*state);
  }
};

// Links every canvas of the stored account workspace as acknowledged (nothing pending).
void link_all(const fs::path& data) {
  auto box = kd::outbox::SqliteOutbox::open(data, kAccount);
  if (!box) std::exit(1);
  auto workspace = box->load_workspace();
  if (!workspace || !*workspace) std::exit(1);
  for (const auto& canvas : (**workspace)["projects"]) {
    const std::string id = canvas["id"].get<std::string>();
    auto record = box->enable_project(id);
    if (!record || !box->acknowledge(id, record->pending->mutation_id, "r1")) {
      std::fprintf(stderr, "cannot link %s\n", id.c_str());
      std::exit(1);
    }
  }
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::string out(fs::file_size(path), '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// A body copied into the buffer the shell makes for a body of its length.
std::string received(std::string_view bytes) {
  kd::platform::RequestBody body(bytes.size(), kd::platform::kMaxRequestBody);
  if (!body.append(bytes)) std::exit(1);
  return body.take();
}

// A save body read as the shell reads a command's body: in pieces, into the buffer it makes for
// the length the request declares, so that a one-save run holds the blocks the program holds.
std::string read_body(const fs::path& path) {
  kd::platform::RequestBody body(fs::file_size(path), kd::platform::kMaxRequestBody);
  std::ifstream in(path, std::ios::binary);
  std::string piece(256 * 1024, '\0');
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    if (!body.append(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())))) std::exit(1);
  }
  return body.take();
}

// The floor: the bytes written to a file of their own, new in each round, flushed, and hashed.
// The file of the round before is removed outside the timing.
void floor_round(const fs::path& dir, std::string_view bytes, int n) {
  const fs::path target = dir / ("floor" + std::to_string(n));
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
    std::exit(1);
  }
  ::close(fd);
  g_sink += kd::sha256(bytes)[0];
}

// Waits until the process is quiet: less than 1 ms of CPU time (all threads) in 20 ms, so that
// no measure pays for work another one left running (at most 2 s).
void settle() {
  const double start = kd::bench::now_ms();
  for (;;) {
    const double cpu = kd::bench::cpu_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (kd::bench::cpu_ms() - cpu < 1.0 || kd::bench::now_ms() - start > 2'000) return;
  }
}

std::int64_t mib_arg(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0) return std::atoll(argv[i + 1]);
  }
  return 8;
}

// Data folders with the workspace stored (the account one with every canvas linked) and the
// bodies, for --once. The clock stays at the instant written to "clock", so that the newest
// snapshot of the local folders is as old as the one-save runs want it.
void prepare(const fs::path& given, std::int64_t mib) {
  const fs::path dir = fs::absolute(given);
  fs::create_directories(dir);
  const std::int64_t instant = kd::clock::now_ms();
  write_file(dir / "clock", std::to_string(instant));
  g_clock = instant;
  kd::clock::set_for_tests([] { return g_clock.load(); });
  const std::string a = save_body(mib * 1024 * 1024, 0);
  const std::string b = save_body(mib * 1024 * 1024, 1);
  write_file(dir / "a.json", a);
  write_file(dir / "a-account.json", with_generation(a));
  write_file(dir / "b.json", b);
  write_file(dir / "b-account.json", with_generation(b));
  for (const char* folder : {"local", "snapshot"}) {
    // The second save snapshots the first text; the third is not due for one.
    Shell local(dir / folder, false);
    local.save(a);
    local.save(b);
    local.save(a);
  }
  {
    Shell account(dir / "account", true);
    account.save(with_generation(a));
  }
  link_all(dir / "account");
}

// One save of the second body into the folder of `kind` ("none": the shell started, no save).
// Peak resident memory of the process so far (VmHWM), in KiB, and its reset to the current size.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int once(const fs::path& given, std::string_view kind, bool warm) {
  const fs::path dir = fs::absolute(given);
  const bool account = kind == "account";
  g_clock = std::stoll(read_file(dir / "clock"));
  // A snapshot is due when the clock is more than a minute past the newest one.
  if (kind == "snapshot") g_clock += 3'600'000;
  kd::clock::set_for_tests([] { return g_clock.load(); });
  const std::string suffix = account ? "-account.json" : ".json";
  std::string body = kind == "none" ? std::string() : read_body(dir / ("b" + suffix));
  Shell shell(dir / (kind == "none" ? "none" : std::string(kind)), account);
  if (warm && kind != "none") {
    shell.save(read_body(dir / ("a" + suffix)));
    // The measured save is due for a snapshot again.
    if (kind == "snapshot") g_clock += 61'000;
    reset_peak();
    const long before = peak_kib();
    shell.save(std::move(body));
    std::printf("save %s after another: peak %.1f MiB (%.1f MiB before it)\n", std::string(kind).c_str(),
                static_cast<double>(peak_kib()) / 1024, static_cast<double>(before) / 1024);
    return 0;
  }
  if (kind != "none") shell.save(std::move(body));
  return 0;
}

// Switches `perf record --control fifo:...` on or off when KD_PERF_CTL names its fifo.
void perf_control(const char* command) {
  const char* fifo = std::getenv("KD_PERF_CTL");
  if (fifo == nullptr) return;
  std::ofstream out(fifo);
  out << command << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  // The program's own allocator settings.
  kd::memory::tune_allocator();
  if (argc >= 3 && std::strcmp(argv[1], "--prepare") == 0) {
    prepare(argv[2], mib_arg(argc, argv));
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "--once") == 0) {
    return once(argv[2], argv[3], argc >= 5 && std::strcmp(argv[4], "--warm") == 0);
  }
  int rounds = 30;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  const std::int64_t mib = mib_arg(argc, argv);
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }

  kd::test_support::TempDir scratch("kd-bench-save");
  // The local saves run at one fixed instant (their newest snapshot stays younger than a minute);
  // each snapshot save runs a minute and a second after the one before.
  const std::int64_t base = kd::clock::now_ms();
  g_clock = base;
  kd::clock::set_for_tests([] { return g_clock.load(); });

  const std::string bodies[2] = {save_body(mib * 1024 * 1024, 0), save_body(mib * 1024 * 1024, 1)};
  const std::string account_bodies[2] = {with_generation(bodies[0]), with_generation(bodies[1])};
  const std::string stored = kd::json::to_compact((*kd::json::parse(bodies[0]))["workspace"]);
  std::printf("workspace: %zu bytes of body, %zu bytes stored, %d rounds\n", bodies[0].size(), stored.size(), rounds);

  Shell local(scratch / "local", false);
  Shell snapshot(scratch / "snapshot", false);
  Shell account(scratch / "account", true);
  // Two saves each: the second one snapshots the first text.
  for (const std::string& body : {bodies[0], bodies[1]}) {
    local.save(body);
    snapshot.save(body);
  }
  account.save(account_bodies[0]);
  link_all(scratch / "account");
  account.save(account_bodies[1]);
  for (Shell* shell : {&local, &snapshot, &account}) shell->quiet();

  kd::bench::Series floor{"write+fsync+sha256", {}, {}};
  std::vector<kd::bench::Series> subjects = {{"save local", {}, {}},
                                            {"save account", {}, {}},
                                            {"save local + snapshot", {}, {}},
                                            {"logs written back at idle", {}, {}}};
  const auto wanted = [&](std::string_view kind) { return only.empty() || only == kind; };
  perf_control("enable");
  for (int round = 0; round < rounds; ++round) {
    const int v = round % 2;
    // The bodies are copied before the timing, as the shell receives them: the page hands over a
    // body the channel then owns.
    std::string body = received(bodies[v]);
    if (only.empty()) {
      if (round > 0) fs::remove(scratch / ("floor" + std::to_string(round - 1)));
      settle();
      floor.time([&] { floor_round(scratch.path(), stored, round); });
    }
    settle();
    if (wanted("local")) subjects[0].time([&] { local.save(std::move(body)); });
    body = received(account_bodies[v]);
    settle();
    if (wanted("account")) subjects[1].time([&] { account.save(std::move(body)); });
    body = received(bodies[v]);
    g_clock = base + 61'000 * (round + 1);
    settle();
    if (wanted("snapshot")) subjects[2].time([&] { snapshot.save(std::move(body)); });
    g_clock = base;
    // The pause after the saves: the three folders' logs, timed together (not part of a save).
    settle();
    subjects[3].time([&] {
      local.quiet();
      account.quiet();
      snapshot.quiet();
    });
  }
  perf_control("disable");
  if (!only.empty()) {
    for (const auto& s : subjects) {
      if (!s.ms.empty()) std::printf("%s: median %.2f ms\n", s.name.c_str(), kd::bench::quantile(s.ms, 0.5));
    }
    return 0;
  }
  kd::bench::print_paired(floor, subjects);
  kd::clock::set_for_tests({});
  return 0;
}
