/*
 * Records launch decisions as marker files in the data directory and switches the login item along
 * with them. Each marker is written only after the step it stands for has succeeded, so a failed
 * step is tried again at the next start. An explicit choice writes the same markers as the first
 * start, which keeps a later start from overriding it.
 */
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
  // lstat does not follow symbolic links, so even a dangling link under this name counts as
  // present.
  struct stat st {};
  return ::lstat((dir / name).c_str(), &st) == 0;
}

}  // namespace

Status initialize(Services& services) {
  if (services.config().identifier != kProductionIdentifier) return ok();
  const auto dir = KD_TRY(services.system().data_dir());
  KD_TRY(files::create_dirs(dir, 0700));
  auto& login = services.login_item();
  if (!marker_present(dir, kInitializedMarker)) {
    KD_TRY(login.enable());
    KD_TRY(write_marker(dir, kInitializedMarker));
  }
  if (!marker_present(dir, kBackgroundMarker)) {
    // Renewing an enabled registration brings its launch arguments up to date.
    auto enabled = login.is_enabled();
    // On a first start both markers are missing, so a login item enabled just above is enabled a
    // second time here. When its status cannot be read, the renewal is skipped and the marker is
    // still written.
    if (enabled && *enabled) KD_TRY(login.enable());
    KD_TRY(write_marker(dir, kBackgroundMarker));
  }
  return ok();
}

Result<bool> set_autostart(Services& services, std::optional<bool> enabled) {
  auto& login = services.login_item();
  if (enabled) {
    KD_TRY(*enabled ? login.enable() : login.disable());
    const auto dir = KD_TRY(services.system().data_dir());
    KD_TRY(files::create_dirs(dir, 0700));
    // Without this marker, the next start would enable the login item again after it had been
    // switched off.
    KD_TRY(write_marker(dir, kInitializedMarker));
    KD_TRY(write_marker(dir, kBackgroundMarker));
  }
  return login.is_enabled();
}

Status set_reopen_after_update(Services& services, bool pending) {
  const auto dir = KD_TRY(services.system().data_dir());
  if (pending) {
    KD_TRY(files::create_dirs(dir, 0700));
    return write_marker(dir, kReopenMarker);
  }
  if (::unlink((dir / kReopenMarker).c_str()) != 0 && errno != ENOENT) return fail(files::describe_errno(errno));
  return ok();
}

}  // namespace kd::app::startup
