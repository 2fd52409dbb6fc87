#pragma once
// One running instance per user and data directory: a lock file and a Unix socket in a 0700
// folder. The first process holds the lock (flock) and listens; a later one connects, hands over
// its working directory and arguments, and exits. Both sides check that the peer runs under the
// same user id (SO_PEERCRED). Runs before GTK starts, so a second launch needs no display.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kd::platform::gtk {

struct HandOver {
  std::string cwd;
  std::vector<std::string> args;  // the program path first
};

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  struct Acquired {
    std::unique_ptr<SingleInstance> primary;  // null when another instance holds the lock
  };
  // Takes the lock in `dir` (created with mode 0700) and listens, or reports another instance.
  static Result<Acquired> acquire(const std::filesystem::path& dir);

  // Hands `message` to the instance holding the lock in `dir`, waiting at most `timeout_ms`.
  static Status hand_over(const std::filesystem::path& dir, const HandOver& message, int timeout_ms = 5000);

  // Starts accepting hand-overs on the default GLib main context; `on_message` runs on it.
  void attach(std::function<void(HandOver)> on_message);

  // Stops listening and releases the lock (before the process replaces itself).
  void release();

  // Message framing, exposed for tests.
  static std::string encode(const HandOver& message);
  static Result<HandOver> decode(std::string_view payload);

  struct Impl;

 private:
  SingleInstance() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kd::platform::gtk
