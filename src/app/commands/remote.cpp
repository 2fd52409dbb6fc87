// Web commands: public page fetches (a link preview, the release page) and web image imports.
// None of the fetches touches the session; an imported image is stored under a lease like every
// other import.
#include "app/commands/remote.hpp"

#include <filesystem>
#include <string>
#include <utility>

#include "app/state/app_state.hpp"
#include "app/frame/frame.hpp"
#include "assets/asset_store.hpp"
#include "core/tasks.hpp"
#include "remote/web_image.hpp"
#include "remote/web_page.hpp"

namespace kd::app {

namespace {

// The arguments of the web commands.
namespace web_args {
constexpr auto generation = arg::optional_generation;
constexpr arg::Text url{"url"};
}  // namespace web_args

}  // namespace

Reply fetch_web_page_with(const Call& call, const remote::ClientOptions& options) {
  auto [url] = KD_TRY_REPLY(read_args(call, web_args::url));
  // A task that does not complete replies its failure text alone.
  auto page = KD_TRY_REPLY(KD_TRY_REPLY(
      tasks::spawn_blocking([url = std::move(url), options] { return remote::download_page(url, options); }).get()));
  return Reply::json_text(page.to_json());
}

Reply import_remote_image_with(const Context& context, const Call& call, const remote::ClientOptions& options) {
  auto [url, expected] = KD_TRY_REPLY(read_args(call, web_args::url, web_args::generation));

  // The download runs first, without a lease; a sign-out meanwhile is noticed when storing.
  auto outcome =
      tasks::spawn_blocking([url = std::move(url), options] { return remote::download_image(url, options); }).get();
  if (!outcome) return Reply::error(std::string(frame_text::web_image_task_failed));
  const remote::DownloadedImage image = KD_TRY_REPLY(std::move(*outcome));

  AppState* state = KD_TRY_REPLY(app_state(context));
  const auto record = KD_TRY_REPLY(with_assets(*state, expected, [&](const std::filesystem::path& folder) {
    return assets::AssetLibrary(folder).import_bytes(image.name, image.bytes);
  }));
  return Reply::json_text(record.to_json());
}

void register_remote_commands(CommandTable& table) {
  table.add("fetch_web_page", Threading::task, [](const Context&, const Call& call) {
    return fetch_web_page_with(call, remote::page_client_options());
  });
  table.add("fetch_update_page", Threading::task, [](const Context&, const Call&) {
    return Reply::json_text(
        KD_TRY_REPLY(KD_TRY_REPLY(tasks::spawn_blocking([] { return remote::fetch_update_page(); }).get())));
  });
  table.add("import_remote_image", Threading::task, [](const Context& context, const Call& call) {
    return import_remote_image_with(context, call, remote::client_builder());
  });
}

}  // namespace kd::app
