// The collector commands: three tasks (the switch, the context menu, the drag layout) and four
// synchronous ones.
#include "app/channel/command.hpp"
#include "app/commands/desktop.hpp"
#include "app/state/services.hpp"
#include "background/collector.hpp"

namespace kd::app {

namespace {

Reply flag(const Result<bool>& r) {
  if (!r) return Reply::error(r.error());
  return Reply::json_text(*r ? "true" : "false");
}

// The collector state is registered by the setup hook before any command runs.
Reply without_state() { return Reply::error(std::string(background::kCollectorUnavailable)); }

}  // namespace

void register_collector_commands(CommandTable& table) {
  table.add("desktop_collector", Threading::task, [](const Context& ctx, const Call& call) {
    Args args(call);
    auto enabled = args.boolean("enabled");
    if (!enabled) return Reply::error(enabled.error());
    auto name = args.string("canvasName");
    if (!name) return Reply::error(name.error());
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
      if (!label) return Reply::error(label.error());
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
    if (!expanded) return Reply::error(expanded.error());
    auto width = args.optional_f64("width");
    if (!width) return Reply::error(width.error());
    auto state = ctx.services->collector();
    if (!state) return without_state();
    return flag(background::expand_collector(ctx.services->shell(), *state, *expanded, *width));
  });

  table.add("desktop_collector_canvas", Threading::main_thread, [](const Context& ctx, const Call&) {
    auto state = ctx.services->collector();
    if (!state) return without_state();
    auto name = background::collector_canvas(*state);
    if (!name) return Reply::error(name.error());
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
