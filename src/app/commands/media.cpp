// Media commands: imports (files, bytes, pasted pixels), exports and reads of stored media, and
// the media usage and cleanup of the local library.
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/channel/command.hpp"
#include "app/frame/frame.hpp"
#include "assets/asset_store.hpp"
#include "assets/media_export.hpp"
#include "assets/media_import.hpp"
#include "media_usage/media_usage.hpp"
#include "storage/repository.hpp"

namespace kd::app {

namespace {

constexpr std::string_view kPastedDataText = "剪贴板图片数据无效";

std::string records_json(const std::vector<assets::ImportedAsset>& records) {
  std::string out;
  json::Writer writer(out);
  writer.begin_array();
  for (const auto& record : records) writer.encoded(record.to_json());
  writer.end_array();
  return out;
}

Reply record_reply(const Result<assets::ImportedAsset>& record) {
  KD_TRY_REPLY(record);
  return Reply::json_text(record->to_json());
}

// A decimal unsigned 32-bit number: digits only, one optional leading "+", leading zeros allowed.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `entries`: an array of [asset id, title] string pairs.
Result<std::vector<std::pair<std::string, std::string>>> export_entries(const Args& args) {
  auto value = args.value("entries");
  if (!value) return fail(value.error());
  auto invalid = [&](std::string reason) { return fail(args.invalid_text("entries", reason)); };
  // These texts name numbers and strings by their JSON text ("number 5").
  auto mismatch = [&](const json::Value& found, std::string_view expected) {
    return invalid(invalid_type_text(found, expected, Naming::compact));
  };
  if (!value->is_array()) return mismatch(*value, "a sequence");
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(value->size());
  for (const auto& entry : *value) {
    if (!entry.is_array()) return mismatch(entry, "a tuple of size 2");
    if (entry.size() != 2) return invalid("invalid length " + std::to_string(entry.size()) + ", expected a tuple of size 2");
    for (const auto& part : entry)
      if (!part.is_string()) return mismatch(part, "a string");
    entries.emplace_back(entry[0].get<std::string>(), entry[1].get<std::string>());
  }
  return entries;
}

// ---- Imports ----

Reply import_files(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto paths = args.string_array("paths");
  KD_TRY_REPLY(paths);
  auto expected = args.optional_u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto records = with_assets(**state, *expected, [&](const std::filesystem::path& folder) {
    return assets::AssetLibrary(folder).import_files(*paths);
  });
  KD_TRY_REPLY(records);
  return Reply::json_text(records_json(*records));
}

Reply import_bytes(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  auto encoded = header(call.headers, "x-name");
  KD_TRY_REPLY(encoded);
  auto name = percent_decode(*encoded);
  KD_TRY_REPLY(name);
  auto body = binary_body(call, kImportBytesLimit);
  KD_TRY_REPLY(body);
  auto expected = generation_header(call.headers);
  KD_TRY_REPLY(expected);
  return record_reply(with_assets(**state, *expected, [&](const std::filesystem::path& folder) {
    return assets::AssetLibrary(folder).import_bytes(*name, body->view());
  }));
}

Reply import_rgba(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  auto width_text = header(call.headers, "x-width");
  KD_TRY_REPLY(width_text);
  auto height_text = header(call.headers, "x-height");
  KD_TRY_REPLY(height_text);
  auto width = parse_u32(*width_text);
  auto height = parse_u32(*height_text);
  if (!width || !height) return Reply::error(std::string(kPastedDataText));
  auto body = binary_body(call, kImportRgbaLimit);
  KD_TRY_REPLY(body);
  auto expected = generation_header(call.headers);
  KD_TRY_REPLY(expected);
  return record_reply(with_assets(**state, *expected, [&](const std::filesystem::path& folder) {
    return assets::import_rgba(assets::AssetLibrary(folder), *width, *height, body->view());
  }));
}

// ---- Exports and reads ----

Reply export_asset(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto id = args.string("id");
  KD_TRY_REPLY(id);
  auto path = args.string("path");
  KD_TRY_REPLY(path);
  auto expected = args.optional_u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  return from_result(with_assets(**state, *expected, [&](const std::filesystem::path& folder) {
    return assets::export_asset(folder, *id, *path);
  }));
}

Reply export_originals(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto entries = export_entries(args);
  KD_TRY_REPLY(entries);
  auto folder = args.string("folder");
  KD_TRY_REPLY(folder);
  auto expected = args.optional_u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  if (entries->empty() || entries->size() > assets::kMaxExportEntries)
    return Reply::error(std::string(assets::kInvalidSelectionText));
  std::error_code ec;
  if (!std::filesystem::is_directory(*folder, ec)) return Reply::error(std::string(assets::kFolderNotFoundText));
  auto results = with_assets(**state, *expected, [&](const std::filesystem::path& assets_folder) -> Result<std::string> {
    return assets::saved_originals_to_json(assets::export_originals(assets_folder, *entries, *folder));
  });
  KD_TRY_REPLY(results);
  return Reply::json_text(std::move(*results));
}

Reply read_asset_bytes(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto id = args.string("id");
  KD_TRY_REPLY(id);
  auto expected = args.optional_u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto bytes = with_assets(**state, *expected, [&](const std::filesystem::path& folder) {
    return assets::read_asset_bytes(folder, *id);
  });
  KD_TRY_REPLY(bytes);
  return Reply::bytes(std::move(*bytes));
}

// ---- Usage and cleanup ----

template <class Work>
Reply usage_command(const Context& context, const Call& call, Work work) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto keep = args.string_array("keep");
  KD_TRY_REPLY(keep);
  auto expected = args.optional_u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  // The frame refuses the account workspace ("cloud_local_backup_unavailable") before any task.
  auto result = with_repository(**state, *expected, [&](storage::Repository& repository) -> Result<std::string> {
    const media::KeepSet set(keep->begin(), keep->end());
    auto record = work(repository, set);
    if (!record) return fail(record.error());
    return record->to_json();
  });
  KD_TRY_REPLY(result);
  return Reply::json_text(std::move(*result));
}

}  // namespace

void register_media_commands(CommandTable& table) {
  table.add("import_files", Threading::task, import_files);
  // Raw bytes, or the bytes as a JSON array of numbers (up to four characters a byte).
  table.add("import_bytes", Threading::task, import_bytes, 4 * kImportBytesLimit);
  table.add("import_rgba", Threading::task, import_rgba, 4 * kImportRgbaLimit);
  table.add("export_asset", Threading::task, export_asset);
  table.add("export_originals", Threading::task, export_originals);
  table.add("read_asset_bytes", Threading::task, read_asset_bytes);
  table.add("media_usage", Threading::task, [](const Context& context, const Call& call) {
    return usage_command(context, call, media::media_usage);
  });
  table.add("remove_unused_media", Threading::task, [](const Context& context, const Call& call) {
    return usage_command(context, call, media::remove_unused_media);
  });
}

}  // namespace kd::app
