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

Reply export_project(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto project = args.value("project");
  KD_TRY_REPLY(project);
  auto path = args.string("path");
  KD_TRY_REPLY(path);
  auto expected = args.optional_u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  return from_result(with_assets(**state, *expected, [&](const std::filesystem::path& folder) {
    return package::export_project(folder, *project, *path);
  }));
}

Reply import_project(const Context& context, const Call& call) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  Args args(call);
  auto path = args.string("path");
  KD_TRY_REPLY(path);
  auto expected = args.optional_u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  return from_result(with_assets(**state, *expected, [&](const std::filesystem::path& folder) {
    return package::import_project(folder, *path);
  }));
}

}  // namespace

void register_package_commands(CommandTable& table) {
  table.add("export_project", Threading::task, export_project);
  table.add("import_project", Threading::task, import_project);
}

}  // namespace kd::app
