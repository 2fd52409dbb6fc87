#pragma once
// The updater on Linux: the feed and the package over the program's transport (https only, also
// after redirects, which are followed by hand, at most five; TLS verified against the system store
// or a CA file given by tests; no proxy from the environment), the package's minisign signature
// verified with the configured Ed25519 key, and the
// install as an atomic replacement of the program file (a temporary file beside it, flushed,
// renamed over it, the folder flushed). The restart that follows is the shell's.
//
// Without a configured key nothing is downloaded and nothing is ever installed. The package must
// be a Linux x86-64 program (ELF), since it replaces the running executable.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/transport.hpp"
#include "platform/services.hpp"

namespace kd::updater {

struct ReleaseUpdaterOptions {
  std::string feed;              // the configured address, placeholders included
  std::string public_key;        // the configured key line; "" refuses every package
  std::string current_version;
  std::filesystem::path executable;  // the file an install replaces
  std::optional<std::filesystem::path> ca_file;  // extra trust anchors (tests)
  std::string user_agent;
  std::uint64_t max_feed_bytes = 1024 * 1024;
  std::uint64_t max_package_bytes = 512ull * 1024 * 1024;
};

class ReleaseUpdater final : public platform::Updater {
 public:
  explicit ReleaseUpdater(ReleaseUpdaterOptions options);

  std::string feed_url() const override { return options_.feed; }
  Result<std::optional<platform::UpdateRelease>> check(std::chrono::milliseconds timeout) override;
  Status download(std::chrono::milliseconds timeout,
                  const std::function<void(const platform::DownloadEvent&)>& on_event) override;
  Status install() override;

 private:
  // The transport, made by the first check or download: the program builds its updater at start,
  // and making a transport is what loads libcurl.
  const net::Transport* transport();

  ReleaseUpdaterOptions options_;
  std::once_flag transport_made_;
  std::shared_ptr<const net::Transport> transport_;  // null when libcurl cannot be set up
  std::mutex mutex_;
  std::uint64_t generation_ = 0;  // advanced by every check
  std::optional<platform::UpdateRelease> release_;
  std::shared_ptr<const std::string> package_;  // verified
};

// Whether `bytes` start like a 64-bit little-endian ELF file for x86-64.
bool is_linux_x86_64_program(std::string_view bytes);

}  // namespace kd::updater
