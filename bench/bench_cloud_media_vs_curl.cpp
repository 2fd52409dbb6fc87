// A 64 MiB asset moved through the program's transfer commands and by libcurl alone, against the
// same stand-in cloud service on loopback, in paired rounds:
//   upload    cloud_asset_info (the manifest: every part read and hashed) and cloud_asset_upload_part
//             for each part, as the interface sends a file; the floor reads each part once,
//             hashes it (its SHA-256 goes in the request's header) and sends it on one reused
//             connection;
//   download  cloud_asset_download; the floor reads the asset's descriptor, fetches each part's
//             range on one reused connection straight into a new file, hashing every part and the
//             whole file as the bytes arrive, checks every part against the descriptor, flushes
//             the file and renames it into place.
// Reserving and cancelling upload sessions and removing downloaded files happen outside the
// timing. Prints medians and p95 of the times and of each round's ratio to its floor.
//
//   bench_cloud_media_vs_curl [--rounds N] [--mib M] [--tls]
//   bench_cloud_media_vs_curl --once upload|download|none [--mib M]   one transfer, then the peak
//                                       resident memory of this process (the stand-in apart)
// KD_BENCH_SMOKE=1: 1 MiB and one round unless given, only to show that the benchmark still runs.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "cloud_auth/gateway.hpp"
#include "cloud_auth/runtime.hpp"
#include "cloud_auth/sign_in.hpp"
#include "cloud_auth/vault.hpp"
#include "cloud_media/transfers.hpp"
#include "core/digest.hpp"
#include "core/memory.hpp"
#include "core/random.hpp"
#include "paired.hpp"
#include "smoke.hpp"
#include "support/standin_process.hpp"

namespace {

using namespace kd;
using kd::testing::StandinProcess;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr const char* kEmail = "bench@b.c";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The stand-in, a signed-in runtime, a 64 MiB local file and a 64 MiB account asset.
struct World {
  std::unique_ptr<StandinProcess> standin;
  kd::bench::Scratch data;
  std::shared_ptr<cloud_auth::CloudRuntime> runtime;
  std::uint64_t generation = 0;
  std::string credential;  // a second session of the same account, for the floor
  std::string local_name;
  std::string asset_id;
  std::uint64_t size = 0;
  fs::path account_assets;

  World(std::uint64_t bytes, bool tls) : size(bytes) {
    auto started = StandinProcess::start({.tls = tls, .max_lifetime = 3600});
    if (!started) die("stand-in: " + started.error());
    standin = std::move(*started);
    cloud_auth::HttpConfig config;
    config.base_url = standin->url();
    config.ca_file = standin->ca_file();
    config.total_timeout = std::chrono::seconds(600);
    auto opened = cloud_auth::CloudRuntime::open_with(data.root, std::make_shared<cloud_auth::MemoryVault>(), config);
    if (!opened) die("runtime: " + opened.error());
    runtime = *opened;
    auto status = cloud_auth::sign_in_password(*runtime, kEmail, SecureBuffer(std::string_view("pw")));
    if (!status) die("sign-in: " + status.error());
    generation = status->generation;
    credential = standin->must("POST", "sessions", json::Value{{"email", kEmail}})["credential"].get<std::string>();
    fs::create_directories(data.root / "assets");
    local_name = new_uuid() + ".bin";
    std::mt19937_64 rng(7);
    kd::bench::write_random(data.root / "assets" / local_name, size, rng);
    asset_id = standin->must("POST", "assets", json::Value{{"email", kEmail}, {"bytes", size}})["assetId"].get<std::string>();
    account_assets = data.root / "cloud-v1" / "production" / *status->account_id / "assets";
    fs::create_directories(account_assets);
  }

  std::string api(std::string_view path) const { return standin->url() + "/api/cloud/v1" + std::string(path); }

  std::string reserve() {
    auto reserved = cloud_auth::api_request(*runtime, generation, "POST", "/assets/uploads",
                                            json::Value{{"mutationId", new_uuid()}, {"bytes", size}}, std::nullopt);
    if (!reserved || reserved->status != 201) die("reserve failed");
    return reserved->body["uploadId"].get<std::string>();
  }
  void cancel(const std::string& upload_id) {
    (void)cloud_auth::api_request(*runtime, generation, "DELETE", "/assets/uploads/" + upload_id, std::nullopt,
                                  std::nullopt);
  }
};

// ---- The program ----

void program_upload(World& w, const std::string& upload_id) {
  auto info = cloud_media::asset_info(*w.runtime, w.generation, w.local_name, "local");
  if (!info) die("cloud_asset_info: " + info.error());
  auto manifest = json::parse(*info);
  for (const auto& part : (*manifest)["parts"]) {
    auto receipt = cloud_media::upload_part(
        *w.runtime, w.generation,
        {w.local_name, "local", upload_id, part["partNumber"].get<std::uint32_t>(), part["sha256"].get<std::string>()});
    if (!receipt) die("cloud_asset_upload_part: " + receipt.error());
  }
}

void program_download(World& w, const std::string& local) {
  auto done = cloud_media::download(*w.runtime, w.generation, local, w.asset_id);
  if (!done) die("cloud_asset_download: " + done.error());
}

// ---- The floor: libcurl with one handle, so its connection is reused ----

struct Curl {
  CURL* h = curl_easy_init();
  curl_slist* auth = nullptr;
  std::string reply;
  World& w;

  explicit Curl(World& world) : w(world) {
    auth = curl_slist_append(auth, ("Authorization: Bearer " + w.credential).c_str());
    auth = curl_slist_append(auth, "X-KelpDawn-Client: native-v1");
    auth = curl_slist_append(auth, "Accept: application/json");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (w.standin->ca_file()) curl_easy_setopt(h, CURLOPT_CAINFO, w.standin->ca_file()->c_str());
  }
  ~Curl() {
    curl_slist_free_all(auth);
    curl_easy_cleanup(h);
  }

  static std::size_t to_string(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }
  long status() {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  void reset_method() {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_RANGE, nullptr);
  }

  void upload(const std::string& upload_id) {
    files::Fd fd(::open((w.data.root / "assets" / w.local_name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) die("open");
    std::string part(cloud_media::kPartBytes, '\0');
    for (std::uint64_t first = 0, n = 1; first < w.size; first += cloud_media::kPartBytes, ++n) {
      const std::uint64_t length = std::min<std::uint64_t>(cloud_media::kPartBytes, w.size - first);
      if (::pread(fd.get(), part.data(), length, static_cast<off_t>(first)) != static_cast<ssize_t>(length)) die("read");
      const std::string digest = sha256_hex(std::string_view(part.data(), length));
      curl_slist* headers = nullptr;
      for (curl_slist* a = auth; a != nullptr; a = a->next) headers = curl_slist_append(headers, a->data);
      headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
      headers = curl_slist_append(headers, ("X-Content-SHA256: " + digest).c_str());
      reply.clear();
      const std::string url = w.api("/assets/uploads/" + upload_id + "/parts/" + std::to_string(n));
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, part.data());
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Curl::to_string);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
      const CURLcode rc = curl_easy_perform(h);
      curl_slist_free_all(headers);
      if (rc != CURLE_OK || status() / 100 != 2) die("curl upload: " + reply);
      auto receipt = json::parse(reply);
      if (!receipt || (*receipt)["sha256"] != digest) die("curl upload receipt: " + reply);
    }
    reset_method();
  }

  // Range bytes go straight to the file, hashed for their part and for the whole file.
  struct Sink {
    int fd;
    Sha256* part;
    Sha256* whole;
    std::uint64_t bytes = 0;
  };
  static std::size_t to_file(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::string_view piece(data, size * count);
    if (!files::write_all(sink->fd, piece)) return 0;
    sink->part->update(piece);
    sink->whole->update(piece);
    sink->bytes += piece.size();
    return piece.size();
  }

  void download(const fs::path& target) {
    reply.clear();
    const std::string descriptor_url = w.api("/assets/" + w.asset_id);
    curl_easy_setopt(h, CURLOPT_URL, descriptor_url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, auth);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Curl::to_string);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    if (curl_easy_perform(h) != CURLE_OK || status() != 200) die("curl descriptor: " + reply);
    auto body = json::parse(reply);
    if (!body) die("descriptor");
    auto manifest = cloud_media::descriptor(*body, w.asset_id);
    if (!manifest) die("descriptor: " + manifest.error());

    const fs::path temp = target.parent_path() / (".floor-" + target.filename().string());
    files::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) die("create");
    const std::string range_url = w.api("/assets/" + w.asset_id + "/download");
    curl_easy_setopt(h, CURLOPT_URL, range_url.c_str());
    Sha256 whole;
    std::uint64_t first = 0;
    for (const auto& part : manifest->parts) {
      Sha256 digest;
      Sink sink{fd.get(), &digest, &whole};
      const std::string range = std::to_string(first) + "-" + std::to_string(first + part.bytes - 1);
      curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Curl::to_file);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
      if (curl_easy_perform(h) != CURLE_OK || status() != 206) die("curl range");
      if (sink.bytes != part.bytes || digest.finish() != part.sha256) die("curl part mismatch");
      first += part.bytes;
    }
    (void)whole.finish();
    if (first != manifest->size || ::fsync(fd.get()) != 0) die("curl file");
    fd.reset();
    if (::rename(temp.c_str(), target.c_str()) != 0) die("rename");
    reset_method();
  }
};

std::uint64_t mib_arg(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0) return static_cast<std::uint64_t>(std::atoll(argv[i + 1]));
  }
  return kd::bench::sized(64, 1);
}

}  // namespace

int main(int argc, char** argv) {
  // The program's own allocator settings.
  kd::memory::tune_allocator();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int rounds = kd::bench::sized(9, 1);
  bool tls = false;
  const char* once = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--tls") == 0) tls = true;
    if (std::strcmp(argv[i], "--once") == 0 && i + 1 < argc) once = argv[++i];
  }
  World world(mib_arg(argc, argv) * kMiB, tls);

  if (once != nullptr) {
    const std::string kind = once;
    if (kind == "upload") {
      const std::string id = world.reserve();
      program_upload(world, id);
      world.cancel(id);
    } else if (kind == "download") {
      program_download(world, new_uuid() + ".bin");
    } else if (kind != "none") {
      die("--once upload|download|none");
    }
    // This process alone: /usr/bin/time would report the stand-in's node process, its child.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%-28s peak %.1f MiB\n", ("transfer " + kind).c_str(), static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
  }

  std::printf("asset: %llu MiB, %s, %d rounds\n", static_cast<unsigned long long>(world.size / kMiB),
              tls ? "https" : "http", rounds);
  Curl curl(world);
  kd::bench::Series up_floor{"curl upload", {}, {}};
  std::vector<kd::bench::Series> up = {{"program upload", {}, {}}};
  kd::bench::Series down_floor{"curl download", {}, {}};
  std::vector<kd::bench::Series> down = {{"program download", {}, {}}};
  for (int round = 0; round < rounds; ++round) {
    const std::string floor_id = world.reserve();
    const std::string program_id = world.reserve();
    up_floor.time([&] { curl.upload(floor_id); });
    up[0].time([&] { program_upload(world, program_id); });
    world.cancel(floor_id);
    world.cancel(program_id);

    const std::string floor_name = new_uuid() + ".bin";
    const std::string program_name = new_uuid() + ".bin";
    down_floor.time([&] { curl.download(world.account_assets / floor_name); });
    down[0].time([&] { program_download(world, program_name); });
    fs::remove(world.account_assets / floor_name);
    fs::remove(world.account_assets / program_name);
  }
  std::printf("== upload\n");
  kd::bench::print_paired(up_floor, up);
  std::printf("== download\n");
  kd::bench::print_paired(down_floor, down);
  return 0;
}
