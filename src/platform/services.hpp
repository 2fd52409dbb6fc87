#pragma once
// The platform services besides windows: facts about the process and the user's session, the
// login item, the opener and deep links. Each has a Linux form in platform/gtk and an in-memory
// form in platform/fake.
#include <filesystem>
#include <functional>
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

// The update feed and package installation. Registered with the feed settings; the update flow
// drives it through shell services.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual std::string feed_url() const = 0;
};

}  // namespace kd::platform
