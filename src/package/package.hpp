#pragma once
// Canvas packages (".kdawn"): one ZIP file carrying one canvas and every media file it refers to.
//
// Entries, in this order: "project.json" (the description: {"format","project","version"},
// pretty-printed, keys in byte order), then "assets/<asset id>" for every distinct asset id the
// canvas refers to, sorted by id in byte order, each holding the asset file's bytes unchanged.
// Every entry is stored with the fixed header fields of ZipWriter; there is no directory entry and
// no archive comment.
//
// The export writes the package through a temporary file beside the target and renames it into
// place. The import checks the whole archive (names, links, declared sizes) before it extracts
// anything, copies the referenced media under new asset ids and gives the canvas and its items new
// ids; when a copy fails, every file it wrote is removed again.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kd::package {

namespace fs = std::filesystem;

inline constexpr std::string_view kFormat = "kelpdawn-canvas";
inline constexpr std::string_view kLegacyFormat = "orvel-project";
inline constexpr std::string_view kDescriptionName = "project.json";
inline constexpr std::string_view kAssetPrefix = "assets/";

inline constexpr std::uint64_t kMaxDescriptionBytes = 33'554'432;  // 32 MiB
inline constexpr std::uint64_t kMaxEntryBytes = 8'589'934'592;     // 8 GiB
inline constexpr std::uint64_t kMaxPackageBytes = 17'179'869'184;  // 16 GiB
inline constexpr std::uint64_t kMaxEntries = 20'001;
inline constexpr std::size_t kCopyPiece = 8192;

namespace text {
// Export.
inline constexpr std::string_view bad_extension = "画布文件请使用 .kdawn 扩展名";
inline constexpr std::string_view bad_target = "导出位置无效";
inline constexpr std::string_view no_target_folder = "导出目录不存在";
inline constexpr std::string_view bad_asset_path = "素材路径无效";
// "素材 " + id + " 丢失，无法完整导出画布"
inline constexpr std::string_view asset_missing_head = "素材 ";
inline constexpr std::string_view asset_missing_tail = " 丢失，无法完整导出画布";
inline constexpr std::string_view export_too_large = "单个画布导出不能超过 16 GB";
inline constexpr std::string_view cannot_create_export = "无法创建导出文件：";
inline constexpr std::string_view export_asset_failed = "导出素材失败：";
inline constexpr std::string_view cannot_finish_export = "无法完成画布导出：";
// Import.
inline constexpr std::string_view cannot_read_package = "无法读取画布文件：";
inline constexpr std::string_view not_a_package = "画布文件不是有效的岚苇压缩包：";
inline constexpr std::string_view too_many_entries = "画布压缩包文件过多";
inline constexpr std::string_view unsafe_path = "画布包含不安全或重复的文件路径";
inline constexpr std::string_view description_too_large = "画布描述过大";
inline constexpr std::string_view entry_too_large = "画布中有超过 8 GB 的素材";
inline constexpr std::string_view package_too_large = "画布解压后超过 16 GB";
inline constexpr std::string_view no_description = "画布缺少 project.json";
inline constexpr std::string_view description_not_utf8 = "project.json is not valid UTF-8 text";
inline constexpr std::string_view description_unparsable = "画布描述无法解析：";
inline constexpr std::string_view unsupported_format = "画布文件格式或版本不受支持";
inline constexpr std::string_view no_project = "画布文件缺少内容";
inline constexpr std::string_view missing_asset = "画布缺少素材或格式不支持：";
inline constexpr std::string_view extract_failed = "素材解压失败：";
inline constexpr std::string_view size_mismatch = "画布素材大小不一致";
}  // namespace text

// The description text of a package holding `project`.
std::string description(const json::Value& project);

// Writes the package of `project` (a canvas) with its media from `assets_folder` to `target`.
// The target changes only through the final rename; a failure leaves no temporary file behind.
Status export_project(const fs::path& assets_folder, const json::Value& project, const std::string& target);

// Reads the package at `package_path`, copies the media its canvas refers to into `assets_folder`
// under new asset ids and returns the canvas with a new id, a new "updatedAt", new item ids and
// the new asset ids.
Result<json::Value> import_project(const fs::path& assets_folder, const std::string& package_path);

}  // namespace kd::package
