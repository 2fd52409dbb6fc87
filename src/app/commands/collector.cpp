// The collector commands: three tasks (the switch, the context menu, the drag layout) and four
// synchronous ones.
#include <array>
#include <string>
#include <utility>

#include "app/channel/command.hpp"
#include "app/commands/desktop.hpp"
#include "app/state/services.hpp"
#include "background/collector.hpp"

namespace kd::app {

namespace {

// KD_TRY_REPLY leaves with the error reply when the result failed, so a caller gets true or false
// only from a background call that succeeded.
Reply flag(Result<bool> r) { return Reply::json_text(KD_TRY_REPLY(std::move(r)) ? "true" : "false"); }

// The collector state is registered by the setup hook before any command runs.
Reply without_state() { return Reply::error(std::string(background::kCollectorUnavailable)); }

// The arguments of the collector commands.
namespace collector_args {
constexpr arg::Flag enabled{"enabled"}, expanded{"expanded"}, settled{"settled"};
// All of these are read as strings, so nothing but the order given to read_args tells one menu
// label from another.
constexpr arg::Text canvas_name{"canvasName"}, open_label{"openLabel"}, settings_label{"settingsLabel"},
    hide_label{"hideLabel"}, quit_label{"quitLabel"};
constexpr arg::OptionalF64 width{"width"};
// Shares the key "settled" with the flag above: the refresh command reads it as optional, the
// settled command as required.
constexpr arg::OptionalFlag optional_settled{"settled"};
}  // namespace collector_args

}  // namespace

void register_collector_commands(CommandTable& table) {
  table.add("desktop_collector", Threading::task, [](const Context& ctx, const Call& call) {
    // Arguments are read before the collector state is looked up, so a malformed call gets its
    // argument error even while the state is absent.
    auto [enabled, name] = KD_TRY_REPLY(read_args(call, collector_args::enabled, collector_args::canvas_name));
    auto state = ctx.services->collector();
    if (!state) return without_state();
    return from_result(background::set_collector(ctx.services->shell(), state, enabled, std::move(name)));
  });

  table.add("desktop_collector_menu", Threading::task, [](const Context& ctx, const Call& call) {
    // The bindings follow the order of the arguments passed to read_args. As the four values are
    // strings, swapping two of them would still compile and would put the wrong text on a menu
    // entry.
    auto [open, settings, hide, quit] =
        KD_TRY_REPLY(read_args(call, collector_args::open_label, collector_args::settings_label,
                               collector_args::hide_label, collector_args::quit_label));
    // The labels travel by position from here on: open, settings, hide, quit. No collector state
    // is looked up here, unlike in the switch, drag, expand and canvas commands.
    const std::array<std::string, 4> labels{std::move(open), std::move(settings), std::move(hide), std::move(quit)};
    return from_result(background::show_collector_menu(ctx.services->shell(), labels));
  });

  table.add("desktop_collector_drag", Threading::task, [](const Context& ctx, const Call&) {
    auto state = ctx.services->collector();
    // The handle is dereferenced in the call below, so this check has to come first.
    if (!state) return without_state();
    return flag(background::drag_collector(ctx.services->shell(), *state));
  });

  table.add("desktop_collector_expand", Threading::main_thread, [](const Context& ctx, const Call& call) {
    // The width is handed on as it was read: a call without one is not given a default here,
    // expand_collector receives the optional itself.
    const auto [expanded, width] = KD_TRY_REPLY(read_args(call, collector_args::expanded, collector_args::width));
    auto state = ctx.services->collector();
    if (!state) return without_state();
    return flag(background::expand_collector(ctx.services->shell(), *state, expanded, width));
  });

  table.add("desktop_collector_canvas", Threading::main_thread, [](const Context& ctx, const Call&) {
    auto state = ctx.services->collector();
    if (!state) return without_state();
    // The canvas goes through json::Value and is serialised as JSON, whereas flag can write its
    // two fixed words as ready JSON text.
    return Reply::json(json::Value(KD_TRY_REPLY(background::collector_canvas(*state))));
  });

  // Accepted for the interface; they check their argument and change nothing.
  table.add("desktop_collector_refresh", Threading::main_thread, [](const Context&, const Call& call) {
    // The values read are dropped. The call is there for its early return, which turns an argument
    // of the wrong type into an error reply instead of null.
    KD_TRY_REPLY(read_args(call, collector_args::optional_settled));
    return Reply::null();
  });
  table.add("desktop_collector_settled", Threading::main_thread, [](const Context&, const Call& call) {
    KD_TRY_REPLY(read_args(call, collector_args::settled));
    return Reply::null();
  });
}

}  // namespace kd::app
