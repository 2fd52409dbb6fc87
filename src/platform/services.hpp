#pragma once
// The platform services besides windows: facts about the process and the user's session, the
// login item, the opener and deep links. Each has a Linux form in platform/gtk and an in-memory
// form in platform/fake.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kd::platform {

class System {
 public:
  virtual ~System() = default;
  // The application data directory (created with mode 0700 when missing), or why it cannot be.
  virtual Result<std::filesystem::path> data_dir() = 0;
  // The running executable.
  virtual Result<std::filesystem::path> executable_path() = 0;
  // The user's preferred languages as BCP 47 tags, most preferred first (may be empty).
  virtual std::vector<std::string> preferred_languages() = 0;
  // The process's launch arguments, the program path first.
  virtual std::vector<std::string> launch_args() = 0;
};

// Start at login with the single argument "--background".
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

// Hands an address to the system's handler. Callers check the address first (allowed_opener_url).
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_url(std::string_view url) = 0;
};

// Links of the program's own URL scheme: those the process was started with, and each later
// delivery (a second launch hands its arguments over).
class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  virtual std::vector<std::string> current() = 0;
  // Registers the listener for later deliveries (called on the main thread).
  virtual void on_open(std::function<void(std::vector<std::string>)> listener) = 0;
};

// A newer release found in the update feed.
struct UpdateRelease {
  std::string version;
  std::string current_version;
  std::string notes;     // "" when the feed gives none
  std::string date;      // as the feed gives it; "" when none
  std::string raw_json;  // the feed's release object, compact
  std::string url;       // the package for this platform
  std::string signature;
};

// What a download reports: once "started" (with the length when the server announces it), then
// each received chunk.
struct DownloadEvent {
  bool started = false;
  std::optional<std::uint64_t> content_length;  // started only
  std::uint64_t chunk_length = 0;               // chunks only
};

// The update feed and package installation. Registered with the feed settings; the update flow
// drives it through shell services. It keeps the release of the last check and the package
// downloaded for it. check, download and install block (worker threads).
class Updater {
 public:
  virtual ~Updater() = default;
  virtual std::string feed_url() const = 0;
  // Reads the feed: a release newer than the running version for this platform, or nothing.
  // Forgets the release of an earlier check and any package downloaded for it.
  virtual Result<std::optional<UpdateRelease>> check(std::chrono::milliseconds timeout) {
    (void)timeout;
    return fail(std::string(kUpdaterUnavailable));
  }
  // Downloads the package of the last checked release and verifies its signature; keeps it only
  // when it is verified. "No checked update" without a checked release.
  virtual Status download(std::chrono::milliseconds timeout, const std::function<void(const DownloadEvent&)>& on_event) {
    (void)timeout;
    (void)on_event;
    return fail(std::string(kUpdaterUnavailable));
  }
  // Replaces the program file with the verified package. "No verified update" without one.
  virtual Status install() { return fail(std::string(kUpdaterUnavailable)); }

  static constexpr std::string_view kUpdaterUnavailable = "The updater is not available";
};

}  // namespace kd::platform
