#pragma once
// The asset store: the media files of one "assets" folder, each named by its asset id (a random
// UUID, a dot and the stored extension). Imports write through a temporary ".pending" file, so no
// half-written import ever carries an asset id. Nothing here takes a lock or keeps state.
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

// Largest byte import (a paste or a web image): 128 MiB.
inline constexpr std::uint64_t kMaxByteImport = 134'217'728;
// Largest single asset: 8 GiB.
inline constexpr std::uint64_t kMaxAssetSize = 8'589'934'592;

struct MediaType {
  std::string_view extension;  // the stored extension a new asset id ends with
  std::string_view mime;
  bool operator==(const MediaType&) const = default;
};

// What every media import returns to the interface.
struct ImportedAsset {
  std::string id;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> width;   // present together with height, for images whose header
  std::optional<std::uint32_t> height;  // could be read

  // {"id","name","mime","size"} and "width","height" when known, in this order.
  std::string to_json() const;
};

// The entry of the media type table for the extension of the path's last component.
std::optional<MediaType> media_type(std::string_view path);
// The display name: the last component of a file name or path, valid UTF-8, at most 1,000 bytes.
Result<std::string> clean_name(std::string_view path);
// "不支持的素材格式：" followed by the name: a file whose type is not one of the media types.
std::string unsupported_format(std::string_view name);
// Refuses empty media and media above 8 GiB.
Status ensure_size(std::uint64_t bytes);
// Describes a stored file; width and height from the image header when the stored extension has a
// header reader and the header can be read. The type is the display name's extension's: what the
// bytes are is never looked into, and a picture whose header cannot be read (of another type, or
// no picture at all) is stored all the same, without width and height.
Result<ImportedAsset> describe(std::string id, std::string name, const fs::path& file);

// A view of one asset folder.
class AssetLibrary {
 public:
  explicit AssetLibrary(fs::path folder) : folder_(std::move(folder)) {}
  const fs::path& folder() const { return folder_; }

  // Stores the bytes as a new asset named after `name` (only its last component counts).
  Result<ImportedAsset> import_bytes(std::string_view name, std::string_view bytes) const;
  // Copies 1 to 500 files (by path, in order) in as new assets: every one of them or none
  // (media_import.cpp).
  Result<std::vector<ImportedAsset>> import_files(const std::vector<std::string>& paths) const;

 private:
  fs::path folder_;
};

}  // namespace kd::assets
