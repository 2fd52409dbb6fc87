// The shell's own synchronous commands.
#include "app/state/app_state.hpp"
#include "app/channel/command.hpp"
#include "app/commands/desktop.hpp"
#include "app/commands/desktop_info.hpp"
#include "app/state/services.hpp"
#include "core/json.hpp"

namespace kd::app {

namespace {

// An absent text becomes JSON null, not an empty string, so the page can tell "no language known"
// from a value.
Reply optional_text(const std::optional<std::string>& text) {
  return text ? Reply::json(json::Value(*text)) : Reply::null();
}

}  // namespace

void register_desktop_commands(CommandTable& table) {
  table.add("desktop_show", Threading::main_thread, [](const Context& ctx, const Call&) {
    ctx.services->show_main();
    return Reply::null();
  });

  table.add("desktop_exit", Threading::main_thread, [](const Context& ctx, const Call&) {
    ctx.services->shell().request_exit(0);
    return Reply::null();
  });

  table.add("desktop_channel", Threading::main_thread, [](const Context& ctx, const Call&) {
    // The channel is derived from the configured identifier on each call: one ending in ".test"
    // gives "test", any other "stable".
    return Reply::json(json::Value(release_channel(ctx.services->config().identifier)));
  });

  table.add("desktop_portable", Threading::main_thread,
            [](const Context&, const Call&) { return Reply::json_text("false"); });

  table.add("get_install_language", Threading::main_thread, [](const Context& ctx, const Call&) {
    auto exe = ctx.services->system().executable_path();
    // An executable path that cannot be had, or that has no parent folder to search, gives the
    // same null as a folder without a usable language file. The caller never sees an error from
    // this command.
    if (!exe || !exe->has_parent_path()) return Reply::null();
    return optional_text(install_language(exe->parent_path()));
  });

  table.add("get_system_language", Threading::main_thread, [](const Context& ctx, const Call&) {
    // The tag is returned as the system spells it. With the tags "en US" and "zh_TW", the first is
    // skipped for its space and "zh_TW" is the reply, underscore included.
    return optional_text(pick_system_language(ctx.services->system().preferred_languages()));
  });

  register_launch_commands(table);
  register_collector_commands(table);
  register_presentation_commands(table);
}

}  // namespace kd::app
