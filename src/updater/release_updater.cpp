#include "updater/release_updater.hpp"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/files.hpp"
#include "platform/update_feed.hpp"
#include "platform/update_signature.hpp"

namespace kd::updater {

using platform::DownloadEvent;
using platform::expand_feed_url;
using platform::https_address;
using platform::kNoUpdateKeyText;
using platform::parse_feed;
using platform::parse_update_key;
using platform::UpdateRelease;
using platform::verify_update_package;


namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string body;
  std::uint64_t limit = 0;
  bool too_large = false;
  bool begun = false;
  long status = 0;
  CURL* curl = nullptr;
  const std::function<void(const DownloadEvent&)>* on_event = nullptr;

  // The first body bytes: the final response's status and length are known.
  bool begin() {
    begun = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0 && static_cast<std::uint64_t>(length) > limit) {
      too_large = true;
      return false;
    }
    if (status != 200) return false;  // the body of a refusal is not wanted
    if (on_event != nullptr && *on_event) {
      DownloadEvent e;
      e.started = true;
      if (length >= 0) e.content_length = static_cast<std::uint64_t>(length);
      (*on_event)(e);
    }
    return true;
  }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  try {
    if (!t->begun && !t->begin()) return CURL_WRITEFUNC_ERROR;
    if (t->body.size() + n > t->limit) {
      t->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->body.append(data, n);
    if (t->on_event != nullptr && *t->on_event) {
      DownloadEvent e;
      e.chunk_length = n;
      (*t->on_event)(e);
    }
    return n;
  } catch (...) {
    return CURL_WRITEFUNC_ERROR;
  }
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// One GET. Statuses other than 200 and 204 are failures; the body is kept only for 200.
Result<Transfer> get(const ReleaseUpdaterOptions& options, const std::string& address, std::chrono::milliseconds timeout,
                     std::uint64_t limit, const std::function<void(const DownloadEvent&)>* on_event, std::string_view what) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail(std::string(what) + ": the network is unavailable");
  Transfer t;
  t.limit = limit;
  t.curl = curl.get();
  t.on_event = on_event;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<std::int64_t>(timeout.count(), 30'000)));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode code = curl_easy_perform(c);
  if (!t.begun) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) return fail(std::string(what) + ": the reply is too large");
  if (t.status != 0 && t.status != 200 && t.status != 204) {
    return fail(std::string(what) + ": the server answered with status " + std::to_string(t.status));
  }
  if (code != CURLE_OK) {
    return fail(std::string(what) + ": " + (error[0] != '\0' ? std::string(error) : curl_easy_strerror(code)));
  }
  return t;
}

}  // namespace

bool is_linux_x86_64_program(std::string_view bytes) {
  if (bytes.size() < 64 || bytes.substr(0, 4) != "\x7f" "ELF") return false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const bool elf64 = byte(4) == 2;
  const bool little = byte(5) == 1;
  const unsigned machine = byte(18) | (byte(19) << 8);
  const unsigned type = byte(16) | (byte(17) << 8);
  return elf64 && little && machine == 62 && (type == 2 || type == 3);  // EM_X86_64; executable or PIE
}

ReleaseUpdater::ReleaseUpdater(ReleaseUpdaterOptions options) : options_(std::move(options)) {}

Result<std::optional<UpdateRelease>> ReleaseUpdater::check(std::chrono::milliseconds timeout) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = ++generation_;
    release_.reset();
    package_.reset();
  }
  auto address = https_address(expand_feed_url(options_.feed, options_.current_version));
  if (!address) return fail("The update feed address is " + address.error());
  auto reply = get(options_, *address, timeout, options_.max_feed_bytes, nullptr, "The update feed could not be read");
  if (!reply) return fail(reply.error());
  if (reply->status == 204) return std::optional<UpdateRelease>();
  auto release = parse_feed(reply->body, options_.current_version);
  if (!release) return fail(release.error());
  std::lock_guard lock(mutex_);
  if (generation == generation_) release_ = *release;
  return release;
}

Status ReleaseUpdater::download(std::chrono::milliseconds timeout,
                                const std::function<void(const DownloadEvent&)>& on_event) {
  UpdateRelease release;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    package_.reset();
    if (!release_) return fail("No checked update");
    release = *release_;
    generation = generation_;
  }
  // Without a usable key nothing could be verified: nothing is fetched.
  if (options_.public_key.empty()) return fail(std::string(kNoUpdateKeyText));
  if (auto key = parse_update_key(options_.public_key); !key) return fail("The configured " + key.error().substr(4));

  auto reply = get(options_, release.url, timeout, options_.max_package_bytes, &on_event, "The update could not be downloaded");
  if (!reply) return fail(reply.error());
  if (reply->status != 200) return fail("The update could not be downloaded: the server answered with status " +
                                        std::to_string(reply->status));
  if (auto verified = verify_update_package(options_.public_key, release.signature, reply->body); !verified) {
    return verified;
  }
  if (!is_linux_x86_64_program(reply->body)) return fail("The update package is not a Linux x86-64 program");
  std::lock_guard lock(mutex_);
  if (generation != generation_) return fail("The update was replaced by a newer check");
  package_ = std::make_shared<const std::string>(std::move(reply->body));
  return ok();
}

Status ReleaseUpdater::install() {
  std::shared_ptr<const std::string> package;
  {
    std::lock_guard lock(mutex_);
    package = package_;
  }
  if (!package) return fail("No verified update");
  if (options_.public_key.empty()) return fail(std::string(kNoUpdateKeyText));
  if (options_.executable.empty()) return fail("The program file is unknown");
  mode_t mode = 0755;
  struct stat st {};
  if (::stat(options_.executable.c_str(), &st) == 0) mode = st.st_mode & 07777;
  auto written = files::atomic_replace(options_.executable, *package, {.mode = mode, .sync_folder = true});
  if (!written) return fail("The update could not be installed: " + written.error());
  std::lock_guard lock(mutex_);
  if (package_ == package) package_.reset();
  return ok();
}

}  // namespace kd::updater
