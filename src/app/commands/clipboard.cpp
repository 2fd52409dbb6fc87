// Clipboard commands: copy_selection puts a selection on the system clipboard and remembers it for
// the session generation; read_clipboard_selection answers a paste with the remembered items, the
// files another application put on the clipboard (imported), or null.
//
// The clipboard itself is only touched from the blocking pool, holding the session mutex and then
// the clipboard mutex; file work (decoding a stored image, finding asset files, importing pasted
// files) runs in with_assets.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/channel/command.hpp"
#include "app/frame/frame.hpp"
#include "app/state/services.hpp"
#include "assets/asset_store.hpp"
#include "clipboard/clipboard.hpp"
#include "cloud_auth/runtime.hpp"
#include "core/tasks.hpp"

namespace kd::app {

namespace {

namespace fs = std::filesystem;
using ClipboardSlot = PoisonableMutex<clipboard::ScopedClipboard>;

// The desktop program always has a clipboard; hosts built without one say so.
constexpr std::string_view kNoClipboardText = "Clipboard is unavailable";

platform::Pasteboard* pasteboard_of(const Context& context) {
  return context.services ? context.services->pasteboard() : nullptr;
}

// The clipboard task: on the blocking pool, lock the session mutex, check the lease again, lock
// the clipboard mutex, let a memory of another generation go, then run
// `work(ClipboardMemory&, Pasteboard&)`; the clipboard mutex is released before the session mutex.
// A task that does not complete answers with its failure description alone.
template <class F>
auto with_clipboard(const AppState& state, platform::Pasteboard* pasteboard, const LeasedScope& scope, F&& work)
    -> std::invoke_result_t<F, clipboard::ClipboardMemory&, platform::Pasteboard&> {
  using R = std::invoke_result_t<F, clipboard::ClipboardMemory&, platform::Pasteboard&>;
  std::shared_ptr<ClipboardSlot> slot = state.clipboard;
  auto outcome = tasks::spawn_blocking([&]() -> R {
                   return scope.runtime->with_scope(scope.lease, [&](cloud_auth::SessionState&) -> R {
                     if (!slot) return R(std::unexpect, std::string(kNoClipboardText));
                     // Released when the step returns, before the session mutex.
                     auto held = slot->lock();
                     if (!held) return R(std::unexpect, std::string(clipboard::text::poisoned));
                     (*held)->enter(scope.lease.generation);
                     if (pasteboard == nullptr) return R(std::unexpect, std::string(kNoClipboardText));
                     return work((*held)->memory, *pasteboard);
                   });
                 }).get();
  return KD_TRY(std::move(outcome));
}

// The arguments of the clipboard family. The generation is optional and read last.
namespace clipboard_args {
constexpr auto generation = arg::optional_generation;
constexpr arg::Text kind{"kind"}, text{"text"}, html{"html"}, png{"png"};
constexpr arg::Json items{"items"};
constexpr arg::OptionalText asset{"asset"};
}  // namespace clipboard_args

Reply copy_selection(const Context& context, const Call& call) {
  auto [kind, items, text, html, png, asset, expected] = KD_TRY_REPLY(
      read_args(call, clipboard_args::kind, clipboard_args::items, clipboard_args::text, clipboard_args::html,
                clipboard_args::png, clipboard_args::asset, clipboard_args::generation));
  const AppState& s = *KD_TRY_REPLY(app_state(context));

  KD_TRY_REPLY(clipboard::validate_items(items));
  platform::Pasteboard* pasteboard = pasteboard_of(context);

  if (asset) {
    // A stored image at full size; png, text and html are not looked at.
    if (kind != "image") return Reply::error(std::string(clipboard::text::invalid_format));
    const LeasedScope scope = KD_TRY_REPLY(scope_for(s, expected));
    auto image = KD_TRY_REPLY(
        with_assets(s, scope, [&](const fs::path& folder) { return clipboard::decode_stored_image(folder, *asset); }));
    return from_result(
        with_clipboard(s, pasteboard, scope, [&](clipboard::ClipboardMemory& memory, platform::Pasteboard& board) {
          return memory.write_original(board, std::move(items), image);
        }));
  }

  const auto bytes = KD_TRY_REPLY(base64_bytes(png));
  const LeasedScope scope = KD_TRY_REPLY(scope_for(s, expected));
  std::vector<fs::path> paths;
  if (kind == "files") {
    paths = KD_TRY_REPLY(with_assets(s, scope, [&](const fs::path& folder) -> Result<std::vector<fs::path>> {
      KD_TRY(clipboard::validate_items(items));
      return clipboard::asset_paths(items, folder);
    }));
  }
  return from_result(
      with_clipboard(s, pasteboard, scope, [&](clipboard::ClipboardMemory& memory, platform::Pasteboard& board) {
        return memory.write(board, kind, std::move(items), text, html, bytes, paths);
      }));
}

Reply read_clipboard_selection(const Context& context, const Call& call) {
  const auto [expected] = KD_TRY_REPLY(read_args(call, clipboard_args::generation));
  const AppState& s = *KD_TRY_REPLY(app_state(context));

  const LeasedScope scope = KD_TRY_REPLY(scope_for(s, expected));
  const auto selection = KD_TRY_REPLY(with_clipboard(
      s, pasteboard_of(context), scope,
      [](clipboard::ClipboardMemory& memory, platform::Pasteboard& board) { return memory.read_selection(board); }));
  if (!selection) return Reply::null();

  std::string out;
  json::Writer writer(out);
  if (auto* remembered = std::get_if<clipboard::RememberedItems>(&*selection)) {
    writer.begin_object().member("kind", "items").member("items", remembered->items).end_object();
    return Reply::json_text(std::move(out));
  }
  const auto& files = std::get<clipboard::ClipboardFiles>(*selection);
  const auto imported = KD_TRY_REPLY(with_assets(s, scope, [&](const fs::path& folder) {
    return clipboard::import_pasted_files(assets::AssetLibrary(folder), files.paths);
  }));
  writer.begin_object().member("kind", "files").key("assets").begin_array();
  for (const auto& record : imported.assets) writer.encoded(record.to_json());
  writer.end_array().member("skipped", std::uint64_t{imported.skipped}).end_object();
  return Reply::json_text(std::move(out));
}

}  // namespace

void register_clipboard_commands(CommandTable& table) {
  // Up to 64 MiB of PNG in base64 beside the items, text and markup.
  table.add("copy_selection", Threading::task, copy_selection, 160ull * 1024 * 1024);
  table.add("read_clipboard_selection", Threading::task, read_clipboard_selection);
}

}  // namespace kd::app
