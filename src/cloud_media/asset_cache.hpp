#pragma once
// The account's asset folder: <data directory>/"cloud-v1"/"production"/<account>/"assets".
// Every level is made when missing with the bits 0700 (it holds the account's media, so only the
// owner may read it) and must be a real directory, never a symbolic link; a folder that already
// exists keeps its own bits.
#include <filesystem>

#include "cloud_auth/identity.hpp"
#include "core/result.hpp"

namespace kd::cloud_media {

namespace fs = std::filesystem;

class AccountAssetCache {
 public:
  // Checks the data directory (a real directory, not a link; "Invalid cloud asset", or "Cloud file
  // operation failed" when it cannot be read or resolved), then makes and checks each level below
  // its canonical path. A failure to make a level other than "already exists" is "Cloud file
  // operation failed"; a level that is a link or not a directory is "Invalid cloud asset".
  static Result<AccountAssetCache> open(const fs::path& data_dir, const cloud_auth::AccountNamespace& account);

  // The assembled folder (not resolved again after the levels were made).
  const fs::path& root() const { return root_; }

 private:
  explicit AccountAssetCache(fs::path root) : root_(std::move(root)) {}
  fs::path root_;
};

}  // namespace kd::cloud_media
