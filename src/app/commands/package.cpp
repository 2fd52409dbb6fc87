// Canvas package commands: export of one canvas with its media as a ".kdawn" file, and its
// import into the active assets folder. Both run their file work under the asset frame.
#include <filesystem>
#include <optional>
#include <string>

#include "app/state/app_state.hpp"
#include "app/channel/command.hpp"
#include "app/frame/frame.hpp"
#include "package/package.hpp"

namespace kd::app {

namespace {

// The arguments of the package family. The generation is optional and read last.
namespace package_args {
constexpr auto generation = arg::optional_generation;
constexpr arg::JsonRef project{"project"};
constexpr arg::Text path{"path"};
}  // namespace package_args

Reply export_project(const Context& context, const Call& call) {
  AppState* state = KD_TRY_REPLY(app_state(context));
  const auto [project, path, expected] =
      KD_TRY_REPLY(read_args(call, package_args::project, package_args::path, package_args::generation));
  return from_result(with_assets(*state, expected, [&](const std::filesystem::path& folder) {
    return package::export_project(folder, project, path);
  }));
}

Reply import_project(const Context& context, const Call& call) {
  AppState* state = KD_TRY_REPLY(app_state(context));
  const auto [path, expected] = KD_TRY_REPLY(read_args(call, package_args::path, package_args::generation));
  return from_result(with_assets(
      *state, expected, [&](const std::filesystem::path& folder) { return package::import_project(folder, path); }));
}

}  // namespace

void register_package_commands(CommandTable& table) {
  table.add("export_project", Threading::task, export_project);
  table.add("import_project", Threading::task, import_project);
}

}  // namespace kd::app
