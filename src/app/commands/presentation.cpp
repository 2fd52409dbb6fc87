// set_mac_window_presentation: the calling window's frame (system frame or immersive) and its
// appearance (light, dark or the system's).
#include "app/channel/command.hpp"
#include "app/commands/desktop.hpp"
#include "app/state/services.hpp"
#include "platform/desktop_rules.hpp"

namespace kd::app {

namespace {

// The arguments of the presentation command.
namespace presentation_args {
constexpr arg::Flag immersive{"immersive"};
constexpr arg::OptionalFlag dark{"dark"};
}  // namespace presentation_args

}  // namespace

void register_presentation_commands(CommandTable& table) {
  table.add("set_mac_window_presentation", Threading::main_thread, [](const Context& ctx, const Call& call) {
    const auto [immersive, dark] = KD_TRY_REPLY(read_args(call, presentation_args::immersive, presentation_args::dark));
    const int appearance = platform::appearance_code(dark);
    auto& shell = ctx.services->shell();
    auto posted = shell.post_main([&shell, label = call.window, immersive = immersive, appearance] {
      if (platform::DesktopWindows* desktop = shell.desktop()) desktop->present_window(label, immersive, appearance);
    });
    return from_result(posted);
  });
}

}  // namespace kd::app
