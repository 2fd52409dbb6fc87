#pragma once
// Media imports besides the byte import of the asset store: files by path (AssetLibrary::
// import_files, declared with the store) and raw pixels pasted from another application, which
// are stored as a PNG.
#include <cstdint>
#include <string>
#include <string_view>

#include "assets/asset_store.hpp"
#include "core/result.hpp"

namespace kd::assets {

// At most this many files per import_files call (and at least one).
inline constexpr std::size_t kMaxImportFiles = 500;
// Largest pasted image: 32,000,000 pixels (4 bytes each).
inline constexpr std::uint64_t kMaxPastedPixels = 32'000'000;

inline constexpr std::string_view kImportCountText = "一次请选择 1 至 500 个文件";
inline constexpr std::string_view kPastedSizeText = "剪贴板图片尺寸无效或超过 3200 万像素，请改用文件导入";

// "粘贴图片-" + the UTC time as %Y%m%d-%H%M%S + ".png".
std::string pasted_image_name(std::int64_t unix_ms);

// Width × height RGBA pixels (rows top to bottom, no padding) stored as an 8-bit RGBA PNG under
// the pasted-image name of the current time. The size rule is checked first: both sides above 0,
// at most 32,000,000 pixels, and exactly 4 bytes per pixel.
Result<ImportedAsset> import_rgba(const AssetLibrary& library, std::uint32_t width, std::uint32_t height,
                                  std::string_view pixels);

}  // namespace kd::assets
