/*
 * Decides whether a path may be served from a set of allowed folders. allow_directory stores
 * canonical folders; covers and resolve compare the path's canonical form with each folder's
 * present one through is_within. Both copy the list under the mutex and touch the file system
 * without it, so a slow disk does not block other callers.
 */
#include "platform/asset_scope.hpp"

#include <sys/stat.h>

#include <system_error>

namespace kd::platform {

namespace fs = std::filesystem;

bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator yields an empty last component
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

Status AssetScope::allow_directory(const fs::path& dir) {
  if (dir.empty() || !dir.is_absolute()) return fail("the asset folder must be an absolute path");
  std::error_code ec;
  // Resolves links in the part that exists and normalises the rest, so a folder still to be
  // created is accepted.
  fs::path canonical = fs::weakly_canonical(dir, ec);
  if (ec) return fail(ec.message());
  std::lock_guard lock(mutex_);
  for (const auto& r : roots_) {
    if (r == canonical) return ok();
  }
  roots_.push_back(canonical);
  return ok();
}

bool AssetScope::covers(const fs::path& path) const {
  if (path.empty() || !path.is_absolute()) return false;
  for (const auto& part : path) {
    // Refused before weakly_canonical, which would fold these parts away and hide them.
    if (part == "." || part == "..") return false;
  }
  std::error_code ec;
  fs::path where = fs::weakly_canonical(path, ec);
  if (ec) return false;
  std::vector<fs::path> roots;
  {
    std::lock_guard lock(mutex_);
    roots = roots_;
  }
  for (const auto& root : roots) {
    std::error_code root_ec;
    fs::path now = fs::weakly_canonical(root, root_ec);
    if (root_ec) now = root;
    // The folder itself is not an asset: with root /a, /a/b is covered and /a is not.
    if (where != now && is_within(where, now)) return true;
  }
  return false;
}

Result<fs::path> AssetScope::resolve(const fs::path& path) const {
  if (path.empty() || !path.is_absolute()) return fail("asset path is not absolute");
  std::error_code ec;
  // Unlike in covers the path must exist, so a missing file ends here with the system's message.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(ec.message());
  std::vector<fs::path> roots;
  {
    std::lock_guard lock(mutex_);
    roots = roots_;
  }
  bool inside = false;
  for (const auto& root : roots) {
    // The folder may have been replaced by a link since it was added, so compare with its
    // current canonical form.
    std::error_code root_ec;
    fs::path now = fs::weakly_canonical(root, root_ec);
    if (root_ec) now = root;
    if (canonical != now && is_within(canonical, now)) {
      inside = true;
      break;
    }
  }
  if (!inside) return fail("asset path is outside the allowed scope");
  struct stat st{};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("asset is not a file");
  return canonical;
}

std::vector<fs::path> AssetScope::roots() const {
  std::lock_guard lock(mutex_);
  return roots_;
}

}  // namespace kd::platform
