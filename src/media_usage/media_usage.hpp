#pragma once
// Media usage and cleanup of the local library: how much room the asset files take, and which of
// them nothing refers to any more. A medium is unused only when it is a regular file with a valid
// asset id and a known media extension, is not kept by the caller, is at least seven days old,
// and its id occurs as a token nowhere in the stored workspace, in any snapshot or in any
// recovery copy; so no medium a snapshot or a recovery copy names is ever deleted.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/result.hpp"

namespace kd::storage {
class Repository;
}

namespace kd::media {

namespace fs = std::filesystem;

// A medium must be at least this old (whole seconds) to count as unused.
inline constexpr std::int64_t kMinUnusedAgeSeconds = 604'800;

struct MediaUsage {
  std::uint64_t total_bytes = 0;
  std::uint64_t total_files = 0;
  std::uint64_t unused_bytes = 0;
  std::uint64_t unused_files = 0;
  // {"totalBytes","totalFiles","unusedBytes","unusedFiles"} in this order.
  std::string to_json() const;
};

struct MediaCleanup {
  std::uint64_t removed_files = 0;
  std::uint64_t removed_bytes = 0;
  std::uint64_t failed_files = 0;
  MediaUsage usage;
  // {"removedFiles","removedBytes","failedFiles","usage"} in this order.
  std::string to_json() const;
};

// Looked up by std::string_view without making a string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
// Asset id -> its size as listed.
using SizeByName = std::unordered_map<std::string, std::uint64_t, NameHash, std::equal_to<>>;

struct ScanResult {
  MediaUsage usage;
  SizeByName unused;
};

using KeepSet = std::unordered_set<std::string>;

// Scans the "assets" folder of `data_dir` against the texts stored in `repository` (the workspace
// row and every snapshot) and the recovery copies in `data_dir`. `now_ms` is the wall clock in
// milliseconds since the epoch.
Result<ScanResult> scan(const fs::path& data_dir, const storage::Repository* repository, const KeepSet& keep,
                        std::int64_t now_ms);

// Every maximal run of ASCII letters, digits, ".", "_" and "-" in `text` that names a candidate is
// removed from `candidates`. Feed a long text in pieces through one Tokenizer.
class Tokenizer {
 public:
  explicit Tokenizer(SizeByName& candidates) : candidates_(candidates) {}
  void feed(std::string_view text);
  void finish();

 private:
  void match(std::string_view token);
  SizeByName& candidates_;
  std::string carried_;  // a run that may continue in the next piece
};

// One scan at the current time (the injectable clock of core).
Result<MediaUsage> media_usage(storage::Repository& repository, const KeepSet& keep);
// Deletes the unused media of one scan, then scans again with the same time; files already
// deleted stay deleted when the second scan fails.
Result<MediaCleanup> remove_unused_media(storage::Repository& repository, const KeepSet& keep);

}  // namespace kd::media
