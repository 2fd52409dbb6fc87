#include "app/startup/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/state/services.hpp"
#include "core/files.hpp"

namespace kd::app::startup {

namespace {

namespace fs = std::filesystem;

// A marker holds the single byte "1"; only its presence matters.
Status write_marker(const fs::path& dir, const char* name) {
  return files::atomic_replace(dir / name, "1", {.mode = 0600, .sync_folder = true});
}

// Any failure to read the marker's metadata counts as absent.
bool marker_present(const fs::path& dir, const char* name) {
  struct stat st {};
  return ::lstat((dir / name).c_str(), &st) == 0;
}

}  // namespace

Status initialize(Services& services) {
  if (services.config().identifier != kProductionIdentifier) return ok();
  auto dir = services.system().data_dir();
  if (!dir) return fail(dir.error());
  if (auto st = files::create_dirs(*dir, 0700); !st) return st;
  auto& login = services.login_item();
  if (!marker_present(*dir, kInitializedMarker)) {
    if (auto st = login.enable(); !st) return st;
    if (auto st = write_marker(*dir, kInitializedMarker); !st) return st;
  }
  if (!marker_present(*dir, kBackgroundMarker)) {
    // Renewing an enabled registration brings its launch arguments up to date.
    auto enabled = login.is_enabled();
    if (enabled && *enabled) {
      if (auto st = login.enable(); !st) return st;
    }
    if (auto st = write_marker(*dir, kBackgroundMarker); !st) return st;
  }
  return ok();
}

Result<bool> set_autostart(Services& services, std::optional<bool> enabled) {
  auto& login = services.login_item();
  if (enabled) {
    if (auto st = *enabled ? login.enable() : login.disable(); !st) return fail(st.error());
    auto dir = services.system().data_dir();
    if (!dir) return fail(dir.error());
    if (auto st = files::create_dirs(*dir, 0700); !st) return fail(st.error());
    if (auto st = write_marker(*dir, kInitializedMarker); !st) return fail(st.error());
    if (auto st = write_marker(*dir, kBackgroundMarker); !st) return fail(st.error());
  }
  return login.is_enabled();
}

Status set_reopen_after_update(Services& services, bool pending) {
  auto dir = services.system().data_dir();
  if (!dir) return fail(dir.error());
  if (pending) {
    if (auto st = files::create_dirs(*dir, 0700); !st) return st;
    return write_marker(*dir, kReopenMarker);
  }
  if (::unlink((*dir / kReopenMarker).c_str()) != 0 && errno != ENOENT) return fail(files::describe_errno(errno));
  return ok();
}

}  // namespace kd::app::startup
