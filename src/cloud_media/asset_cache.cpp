/*
 * Creates and checks the account's asset folder one level at a time below the canonical data
 * directory and hands back its path; a failure stops the walk and leaves the levels already made
 * in place.
 */
#include "cloud_media/asset_cache.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace kd::cloud_media {

namespace {

constexpr std::string_view kInvalidAsset = "Invalid cloud asset";
constexpr std::string_view kFileOperation = "Cloud file operation failed";
constexpr std::string_view kAssetsFolder = "assets";

// The entry's own metadata (no link followed) must say directory.
Status real_directory(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(std::string(kFileOperation));
  if (!S_ISDIR(st.st_mode)) return fail(std::string(kInvalidAsset));
  return ok();
}

}  // namespace

Result<AccountAssetCache> AccountAssetCache::open(const fs::path& data_dir, const cloud_auth::AccountNamespace& account) {
  KD_TRY(real_directory(data_dir));
  std::error_code ec;
  fs::path path = fs::canonical(data_dir, ec);
  if (ec) return fail(std::string(kFileOperation));
  // Each level is checked before the next is made inside it, so a link is found before mkdir would
  // follow it.
  for (std::string_view level : {cloud_auth::kCloudFolder, account.environment(), std::string_view(account.name), kAssetsFolder}) {
    path /= level;
    // EEXIST also covers a file or a link of that name, which the check below refuses.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::string(kFileOperation));
    KD_TRY(real_directory(path));
  }
  return AccountAssetCache(std::move(path));
}

}  // namespace kd::cloud_media
