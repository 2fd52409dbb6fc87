// The collector commands: three tasks (the switch, the context menu, the drag layout) and four
// synchronous ones.
#include "app/channel/command.hpp"
#include "app/commands/desktop.hpp"
#include "app/state/services.hpp"
#include "background/collector.hpp"

namespace kd::app {

namespace {

Reply flag(const Result<bool>& r) {
  KD_TRY_REPLY(r);
  return Reply::json_text(*r ? "true" : "false");
}

// The collector state is registered by the setup hook before any command runs.
Reply without_state() { return Reply::error(std::string(background::kCollectorUnavailable)); }

}  // namespace

void register_collector_commands(CommandTable& table) {
  table.add("desktop_collector", Threading::task, [](const Context& ctx, const Call& call) {
    Args args(call);
    auto enabled = args.boolean("enabled");
    KD_TRY_REPLY(enabled);
    auto name = args.string("canvasName");
    KD_TRY_REPLY(name);
    auto state = ctx.services->collector();
    if (!state) return without_state();
    return from_result(background::set_collector(ctx.services->shell(), state, *enabled, std::move(*name)));
  });

  table.add("desktop_collector_menu", Threading::task, [](const Context& ctx, const Call& call) {
    Args args(call);
    std::array<std::string, 4> labels;
    const char* keys[] = {"openLabel", "settingsLabel", "hideLabel", "quitLabel"};
    for (std::size_t i = 0; i < labels.size(); ++i) {
      auto label = args.string(keys[i]);
      KD_TRY_REPLY(label);
      labels[i] = std::move(*label);
    }
    return from_result(background::show_collector_menu(ctx.services->shell(), labels));
  });

  table.add("desktop_collector_drag", Threading::task, [](const Context& ctx, const Call&) {
    auto state = ctx.services->collector();
    if (!state) return without_state();
    return flag(background::drag_collector(ctx.services->shell(), *state));
  });

  table.add("desktop_collector_expand", Threading::main_thread, [](const Context& ctx, const Call& call) {
    Args args(call);
    auto expanded = args.boolean("expanded");
    KD_TRY_REPLY(expanded);
    auto width = args.optional_f64("width");
    KD_TRY_REPLY(width);
    auto state = ctx.services->collector();
    if (!state) return without_state();
    return flag(background::expand_collector(ctx.services->shell(), *state, *expanded, *width));
  });

  table.add("desktop_collector_canvas", Threading::main_thread, [](const Context& ctx, const Call&) {
    auto state = ctx.services->collector();
    if (!state) return without_state();
    auto name = background::collector_canvas(*state);
    KD_TRY_REPLY(name);
    return Reply::json(json::Value(*name));
  });

  // Accepted for the interface; they check their argument and change nothing.
  table.add("desktop_collector_refresh", Threading::main_thread, [](const Context&, const Call& call) {
    auto settled = Args(call).optional_boolean("settled");
    return settled ? Reply::null() : Reply::error(settled.error());
  });
  table.add("desktop_collector_settled", Threading::main_thread, [](const Context&, const Call& call) {
    auto settled = Args(call).boolean("settled");
    return settled ? Reply::null() : Reply::error(settled.error());
  });
}

}  // namespace kd::app
