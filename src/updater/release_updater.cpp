/*
 * Fetches the update feed, downloads the release it names and replaces the program file with it,
 * in three steps that must come in that order. check stores a release, download turns it into a
 * verified package held in memory, and install writes that package out. Both requests go through
 * get, which follows redirects itself and turns failures into texts for the caller. The mutex
 * guards the release, the package and the generation counter but is not held during network or
 * disk work; the generation tells a download that a newer check has begun meanwhile.
 */
#include "updater/release_updater.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/files.hpp"
#include "core/url.hpp"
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

using namespace std::chrono_literals;

// Redirects are followed by hand, each to an https address, at most this many.
constexpr int kMaxRedirects = 5;
// The longest time-out a caller may give, and the longest wait for a connection.
constexpr std::chrono::milliseconds kLongestExchange = 3'600'000ms;
constexpr std::chrono::milliseconds kConnectTimeout = 30'000ms;

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Reply {
  long status = 0;
  std::string body;
};

// One GET. Statuses other than 200 and 204 are failures; the body is kept only for 200.
Result<Reply> get(const net::Transport* transport, const std::string& address, std::chrono::milliseconds timeout,
                  std::uint64_t limit, const std::function<void(const DownloadEvent&)>* on_event, std::string_view what) {
  if (transport == nullptr) return fail(std::string(what) + ": the network is unavailable");
  // One deadline covers the whole chain of redirects: with 10 s given and 4 s spent on the first
  // hop, the second gets 6 s.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string current = address;
  for (int redirects = 0;; ++redirects) {
    Reply reply;
    std::optional<std::string> location;
    std::optional<std::uint64_t> length;
    bool too_large = false;
    bool begun = false;
    net::Exchange e;
    e.url = current;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    e.total_timeout = left;
    e.connect_timeout = std::min(left, kConnectTimeout);
    e.body_limit = limit;
    e.on_head = [&](const net::Head& head) {
      reply.status = head.status;
      // A redirect status without a Location header is not followed; it ends below as a refused
      // status.
      if (is_redirect_status(head.status) && head.find("location") != nullptr) {
        location = *head.find("location");
        return false;
      }
      length = head.content_length();
      // An announced length over the limit ends the exchange before the body; body_limit covers
      // replies that announce none. A length equal to the limit passes.
      if (length && *length > limit) {
        too_large = true;
        return false;
      }
      return head.status == 200 || head.status == 204;  // the body of a refusal is not wanted
    };
    e.on_body = [&](std::string_view piece) {
      if (!begun) {
        // The first body bytes: the download has started.
        begun = true;
        // The pointer is null for the feed, and the function it points to may be empty, which
        // would throw when called.
        if (on_event != nullptr && *on_event) {
          DownloadEvent started;
          started.started = true;
          started.content_length = length;
          (*on_event)(started);
        }
      }
      reply.body.append(piece);
      if (on_event != nullptr && *on_event) {
        DownloadEvent chunk;
        chunk.chunk_length = piece.size();
        (*on_event)(chunk);
      }
      return true;
    };
    auto outcome = transport->perform(e);
    if (!outcome) return fail(std::string(what) + ": the network is unavailable");
    if (location) {
      // The count starts at 0, so five redirects are followed and a sixth fails.
      if (redirects == kMaxRedirects) {
        return fail(std::string(what) + ": Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
      }
      // Location may be relative, so it is resolved against the address just asked, not the first
      // one.
      auto base = url::parse(current);
      auto next = base ? url::parse(*location, &*base) : base;
      if (!next) return fail(std::string(what) + ": the redirect address is not valid");
      next->fragment.reset();
      // The next address goes to the transport as it is: one that is not https is refused there
      // without a connection, with libcurl's own description.
      current = next->href();
      continue;
    }
    // The particular causes come first: on_head itself stops the exchange for a size or status it
    // refuses, so that reason is reported rather than the transport's detail. Status 0 means no
    // head arrived, and then the detail is used.
    if (too_large || outcome->stop == net::Outcome::Stop::body_limit) {
      return fail(std::string(what) + ": the reply is too large");
    }
    if (reply.status != 0 && reply.status != 200 && reply.status != 204) {
      return fail(std::string(what) + ": the server answered with status " + std::to_string(reply.status));
    }
    if (!outcome->completed()) return fail(std::string(what) + ": " + outcome->detail);
    return reply;
  }
}

}  // namespace

bool is_linux_x86_64_program(std::string_view bytes) {
  // The literal is split because \x7fE would read as one longer hex escape. 64 bytes is the size
  // of an ELF64 header, so the indexes below stay in range.
  if (bytes.size() < 64 || bytes.substr(0, 4) != "\x7f" "ELF") return false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const bool elf64 = byte(4) == 2;
  const bool little = byte(5) == 1;
  // The low byte comes first: 3E 00 gives 0x3E | (0 << 8) = 62.
  const unsigned machine = byte(18) | (byte(19) << 8);
  const unsigned type = byte(16) | (byte(17) << 8);
  return elf64 && little && machine == 62 && (type == 2 || type == 3);  // EM_X86_64; executable or PIE
}

ReleaseUpdater::ReleaseUpdater(ReleaseUpdaterOptions options) : options_(std::move(options)) {}

const net::Transport* ReleaseUpdater::transport() {
  // Runs once even if creation fails: transport_ then stays null, and later checks and downloads
  // fail as well.
  std::call_once(transport_made_, [this] {
    net::Settings settings{.schemes = net::Schemes::https_only,
                           .connect_timeout = kConnectTimeout,
                           .total_timeout = kLongestExchange,
                           .ca_file = options_.ca_file};
    if (!options_.user_agent.empty()) settings.user_agent = options_.user_agent;
    if (auto made = net::Transport::create(std::move(settings))) transport_ = std::move(*made);
  });
  return transport_.get();
}

Result<std::optional<UpdateRelease>> ReleaseUpdater::check(std::chrono::milliseconds timeout) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // Advancing the generation and dropping the old results under one lock keeps a download begun
    // under an earlier check from storing its package.
    generation = ++generation_;
    release_.reset();
    package_.reset();
  }
  auto address = https_address(expand_feed_url(options_.feed, options_.current_version));
  if (!address) return fail("The update feed address is " + address.error());
  auto reply = KD_TRY(
      get(transport(), *address, timeout, options_.max_feed_bytes, nullptr, "The update feed could not be read"));
  if (reply.status == 204) return std::optional<UpdateRelease>();
  auto release = KD_TRY(parse_feed(reply.body, options_.current_version));
  std::lock_guard lock(mutex_);
  // An overtaken check still returns its result but does not store it: if this one took generation
  // 1 and another has since taken 2, release_ belongs to the second.
  if (generation == generation_) release_ = release;
  return release;
}

Status ReleaseUpdater::download(std::chrono::milliseconds timeout,
                                const std::function<void(const DownloadEvent&)>& on_event) {
  UpdateRelease release;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // Dropped first, so a failed download leaves no earlier package to install.
    package_.reset();
    if (!release_) return fail("No checked update");
    release = *release_;
    generation = generation_;
  }
  // Without a usable key nothing could be verified: nothing is fetched.
  if (options_.public_key.empty()) return fail(std::string(kNoUpdateKeyText));
  KD_TRY(parse_update_key(options_.public_key));

  auto reply = KD_TRY(get(transport(), release.url, timeout, options_.max_package_bytes, &on_event,
                          "The update could not be downloaded"));
  if (reply.status != 200)
    return fail("The update could not be downloaded: the server answered with status " + std::to_string(reply.status));
  KD_TRY(verify_update_package(options_.public_key, release.signature, reply.body));
  if (!is_linux_x86_64_program(reply.body)) return fail("The update package is not a Linux x86-64 program");
  std::lock_guard lock(mutex_);
  // A check begun during the transfer has advanced the generation, so these bytes may belong to a
  // superseded release.
  if (generation != generation_) return fail("The update was replaced by a newer check");
  package_ = std::make_shared<const std::string>(std::move(reply.body));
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
  // The new file keeps the old one's permission bits, the mask removing the file type: 0100755 &
  // 07777 = 0755. If stat fails, 0755 is used.
  if (::stat(options_.executable.c_str(), &st) == 0) mode = st.st_mode & 07777;
  auto written = files::atomic_replace(options_.executable, *package, {.mode = mode, .sync_folder = true});
  if (!written) return fail("The update could not be installed: " + written.error());
  std::lock_guard lock(mutex_);
  // A download finished during the write has stored another pointer, which must stay. A failed
  // write returns earlier and keeps the package, so install can be tried again.
  if (package_ == package) package_.reset();
  return ok();
}

}  // namespace kd::updater
