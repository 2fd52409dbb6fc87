#pragma once
// The folders the "asset" URLs may read. A path is inside when its canonical form (links resolved)
// lies under the canonical form of a scope folder on a component boundary: "/a/assets2/x" is not
// under "/a/assets". Thread-safe.
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/result.hpp"

namespace kd::platform {

class AssetScope {
 public:
  // Adds a folder with everything below it. The folder need not exist yet.
  Status allow_directory(const std::filesystem::path& dir);
  // Whether `path` names a place inside the scope, existing or not: absolute, without "." or ".."
  // components, and inside once the links of its existing part are resolved. Decided before
  // anything about the file itself, so a refusal tells nothing about what exists outside.
  bool covers(const std::filesystem::path& path) const;
  // The canonical path of an existing regular file inside the scope, or why it is refused.
  Result<std::filesystem::path> resolve(const std::filesystem::path& path) const;
  std::vector<std::filesystem::path> roots() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> roots_;
};

// True when `path` equals `root` or lies below it, comparing whole components.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace kd::platform
