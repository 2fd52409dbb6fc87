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

// The reply of import_rgba when a size header is present but is not an unsigned 32-bit number.
constexpr std::string_view kPastedDataText = "剪贴板图片数据无效";

// Common end of the two imports that store a single asset: a failure from the frame or from the
// library becomes the error reply, a record its JSON text.
Reply record_reply(Result<assets::ImportedAsset> record) {
  return Reply::json_text(KD_TRY_REPLY(std::move(record)).to_json());
}

// A decimal unsigned 32-bit number: digits only, one optional leading "+", leading zeros allowed.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // One sign at most is taken off: "+007" reads as 7, while in "++7" the second sign is left and
  // fails the digit check. A lone "+" leaves nothing and is refused as empty.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With digits alone left, the conversion can still fail by overflow: "4294967295" is accepted,
  // "4294967296" is out of range and gives nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `entries`: an array of [asset id, title] string pairs. Its mismatch texts name numbers and
// strings by their JSON text ("number 5").
struct ExportEntries {
  using type = std::vector<std::pair<std::string, std::string>>;
  std::string_view key;

  // Checks and copies entry by entry and stops at the first mismatch, so the error describes the
  // earliest bad entry and no partial list gets out. An empty array is valid here;
  // export_originals refuses it with its own text.
  Result<type> read(const Args& args) const {
    const json::Value& value = KD_TRY(args.value_ref(key));
    // Both helpers build a failure that names the argument's key, so each return below reports
    // against the same argument, however deep in the array the mismatch lies.
    auto invalid = [&](std::string reason) { return fail(args.invalid_text(key, reason)); };
    auto mismatch = [&](const json::Value& found, std::string_view expected) {
      return invalid(invalid_type_text(found, expected, Naming::compact));
    };
    if (!value.is_array()) return mismatch(value, "a sequence");
    type entries;
    entries.reserve(value.size());
    for (const auto& entry : value) {
      if (!entry.is_array()) return mismatch(entry, "a tuple of size 2");
      // The length is checked before the parts: [1, 2, 3] is reported as "invalid length 3" and
      // not as a number where a string belongs. The indexing of entry[0] and entry[1] below relies
      // on this check.
      if (entry.size() != 2)
        return invalid("invalid length " + std::to_string(entry.size()) + ", expected a tuple of size 2");
      for (const auto& part : entry)
        if (!part.is_string()) return mismatch(part, "a string");
      entries.emplace_back(entry[0].get<std::string>(), entry[1].get<std::string>());
    }
    return entries;
  }
};

// The arguments of the media family. The generation is optional and read last.
namespace media_args {
constexpr auto generation = arg::optional_generation;
constexpr arg::Texts paths{"paths"}, keep{"keep"};
constexpr arg::Text id{"id"}, path{"path"}, folder{"folder"};
constexpr ExportEntries entries{"entries"};
}  // namespace media_args

// ---- Imports ----

Reply import_files(const Context& context, const Call& call) {
  AppState* state = KD_TRY_REPLY(app_state(context));
  const auto [paths, expected] = KD_TRY_REPLY(read_args(call, media_args::paths, media_args::generation));
  // The frame supplies the folder of the workspace that the expected generation belongs to, so the
  // library object is built inside the callback and lives for this one import.
  const auto records = KD_TRY_REPLY(with_assets(*state, expected, [&](const std::filesystem::path& folder) {
    return assets::AssetLibrary(folder).import_files(paths);
  }));
  return Reply::json_text(records_json(records));
}

// The body carries the file itself, so the name and the generation travel in headers. The checks
// run in order (state, name, body, generation) and the first failure is the reply; nothing is
// stored before all have passed.
Reply import_bytes(const Context& context, const Call& call) {
  AppState* state = KD_TRY_REPLY(app_state(context));
  // Two steps can fail here: the header may be missing, or its value may not decode. The name is
  // sent percent-encoded because header values are no reliable carrier for characters outside
  // ASCII.
  const auto name = KD_TRY_REPLY(percent_decode(KD_TRY_REPLY(header(call.headers, "x-name"))));
  // The body object stays in scope for the whole import, as the callback below reads it through
  // body.view().
  const BinaryBody body = KD_TRY_REPLY(binary_body(call, kImportBytesLimit));
  const auto expected = KD_TRY_REPLY(generation_header(call.headers));
  return record_reply(with_assets(*state, expected, [&](const std::filesystem::path& folder) {
    return assets::AssetLibrary(folder).import_bytes(name, body.view());
  }));
}

Reply import_rgba(const Context& context, const Call& call) {
  AppState* state = KD_TRY_REPLY(app_state(context));
  const auto width_text = KD_TRY_REPLY(header(call.headers, "x-width"));
  const auto height_text = KD_TRY_REPLY(header(call.headers, "x-height"));
  const auto width = parse_u32(width_text);
  const auto height = parse_u32(height_text);
  // Tests whether the numbers were parsed, not their values: a width of "0" holds a value and
  // passes on to assets::import_rgba.
  if (!width || !height) return Reply::error(std::string(kPastedDataText));
  const BinaryBody body = KD_TRY_REPLY(binary_body(call, kImportRgbaLimit));
  const auto expected = KD_TRY_REPLY(generation_header(call.headers));
  return record_reply(with_assets(*state, expected, [&](const std::filesystem::path& folder) {
    return assets::import_rgba(assets::AssetLibrary(folder), *width, *height, body.view());
  }));
}

// ---- Exports and reads ----

Reply export_asset(const Context& context, const Call& call) {
  AppState* state = KD_TRY_REPLY(app_state(context));
  const auto [id, path, expected] =
      KD_TRY_REPLY(read_args(call, media_args::id, media_args::path, media_args::generation));
  return from_result(with_assets(
      *state, expected, [&](const std::filesystem::path& folder) { return assets::export_asset(folder, id, path); }));
}

Reply export_originals(const Context& context, const Call& call) {
  AppState* state = KD_TRY_REPLY(app_state(context));
  const auto [entries, folder, expected] =
      KD_TRY_REPLY(read_args(call, media_args::entries, media_args::folder, media_args::generation));
  // Accepts from 1 to kMaxExportEntries entries, the maximum included, and refuses the rest before
  // the file system is touched.
  if (entries.empty() || entries.size() > assets::kMaxExportEntries)
    return Reply::error(std::string(assets::kInvalidSelectionText));
  std::error_code ec;
  // The error_code overload does not throw: a folder that is missing, is a plain file or cannot be
  // examined gives false, and all three end in the same text.
  if (!std::filesystem::is_directory(folder, ec)) return Reply::error(std::string(assets::kFolderNotFoundText));
  return from_json_text(
      with_assets(*state, expected, [&](const std::filesystem::path& assets_folder) -> Result<std::string> {
        // Two folders meet here: assets_folder comes from the frame and is the source, folder
        // comes from the caller and is the destination.
        return assets::saved_originals_to_json(assets::export_originals(assets_folder, entries, folder));
      }));
}

Reply read_asset_bytes(const Context& context, const Call& call) {
  AppState* state = KD_TRY_REPLY(app_state(context));
  const auto [id, expected] = KD_TRY_REPLY(read_args(call, media_args::id, media_args::generation));
  // Replies with the raw bytes rather than JSON; a failed read leaves through KD_TRY_REPLY as an
  // error reply before any bytes are wrapped.
  return Reply::bytes(KD_TRY_REPLY(with_assets(
      *state, expected, [&](const std::filesystem::path& folder) { return assets::read_asset_bytes(folder, id); })));
}

// ---- Usage and cleanup ----

template <class Work>
Reply usage_command(const Context& context, const Call& call, Work work) {
  // Shared body of the usage report and the cleanup. The work is called with the repository and
  // the set of ids to keep, and has to return a Result whose value offers to_json.
  AppState* state = KD_TRY_REPLY(app_state(context));
  const auto [keep, expected] = KD_TRY_REPLY(read_args(call, media_args::keep, media_args::generation));
  // The frame refuses the account workspace ("cloud_local_backup_unavailable") before any task.
  return from_json_text(with_repository(*state, expected, [&](storage::Repository& repository) -> Result<std::string> {
    // An empty keep list gives an empty set and the work still runs.
    const media::KeepSet set(keep.begin(), keep.end());
    return KD_TRY(work(repository, set)).to_json();
  }));
}

}  // namespace

void register_media_commands(CommandTable& table) {
  table.add("import_files", Threading::task, import_files);
  // Raw bytes, or the bytes as a JSON array of numbers (up to four characters a byte).
  table.add("import_bytes", Threading::task, import_bytes, 4 * kImportBytesLimit);
  // The same factor of four: a byte such as 255 takes "255," in a JSON array. This bounds the body
  // as sent, while binary_body is given the plain limit in import_rgba.
  table.add("import_rgba", Threading::task, import_rgba, 4 * kImportRgbaLimit);
  table.add("export_asset", Threading::task, export_asset);
  table.add("export_originals", Threading::task, export_originals);
  table.add("read_asset_bytes", Threading::task, read_asset_bytes);
  table.add("media_usage", Threading::task, [](const Context& context, const Call& call) {
    return usage_command(context, call, media::media_usage);
  });
  // Takes the same arguments as media_usage, so a page can send one keep list to both the report
  // and the removal.
  table.add("remove_unused_media", Threading::task, [](const Context& context, const Call& call) {
    return usage_command(context, call, media::remove_unused_media);
  });
}

}  // namespace kd::app
