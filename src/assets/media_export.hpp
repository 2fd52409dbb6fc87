#pragma once
// Taking stored media back out of an asset folder: one medium to a chosen path, many media into a
// folder under names made from their titles, and the bytes of one medium for the interface.
// Failure texts are short English texts or the system's own description.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace kd::assets {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxExportEntries = 10'000;
// Largest medium read_asset_bytes hands out: 64 MiB.
inline constexpr std::uint64_t kMaxReadBytes = 67'108'864;
// Numbered names go up to "<stem> (9999)".
inline constexpr int kLastExportNumber = 9'999;

inline constexpr std::string_view kInvalidAssetText = "Invalid asset";
inline constexpr std::string_view kMissingMediaText = "Media file is missing";
inline constexpr std::string_view kTooLargeToCopyText = "Media too large to copy";
inline constexpr std::string_view kInvalidSelectionText = "Invalid selection";
inline constexpr std::string_view kFolderNotFoundText = "Folder not found";
inline constexpr std::string_view kInvalidTargetText = "Invalid export target";

// One exported original: its title as given, and either the file name it was saved under or why
// it was not saved.
struct SavedOriginal {
  std::string name;
  std::optional<std::string> saved;
  std::optional<std::string> error;
  // {"name", then "saved" or "error"}.
  std::string to_json() const;
};
std::string saved_originals_to_json(const std::vector<SavedOriginal>& results);

// The title made safe as a file name stem, or "KelpDawn" when nothing usable remains.
std::string export_stem(std::string_view title);
// The asset id's extension (after its last "."), ASCII lower-cased; empty without a ".".
std::string export_extension(std::string_view id);

// Copies the medium `id` of `assets_folder` to `target` (contents and permission bits) through a
// temporary file beside the target that is renamed over it, so an existing file there is replaced
// whole or not at all. A target inside the asset folder, or the medium's own file, is refused.
Status export_asset(const fs::path& assets_folder, std::string_view id, const fs::path& target);

// Saves each [asset id, title] entry into `folder` under a new file name made from the title;
// never replaces an existing file. One result per entry, in order.
std::vector<SavedOriginal> export_originals(const fs::path& assets_folder,
                                            const std::vector<std::pair<std::string, std::string>>& entries,
                                            const fs::path& folder);

// The whole content of the medium `id`, at most 64 MiB.
Result<std::string> read_asset_bytes(const fs::path& assets_folder, std::string_view id);

}  // namespace kd::assets
