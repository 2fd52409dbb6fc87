// set_mac_window_presentation: the calling window's frame (system frame or immersive) and its
// appearance (light, dark or the system's).
#include "app/channel/command.hpp"
#include "app/commands/desktop.hpp"
#include "app/state/services.hpp"
#include "platform/desktop_rules.hpp"

namespace kd::app {

void register_presentation_commands(CommandTable& table) {
  table.add("set_mac_window_presentation", Threading::main_thread, [](const Context& ctx, const Call& call) {
    Args args(call);
    auto immersive = args.boolean("immersive");
    KD_TRY_REPLY(immersive);
    auto dark = args.optional_boolean("dark");
    KD_TRY_REPLY(dark);
    const int appearance = platform::appearance_code(*dark);
    auto& shell = ctx.services->shell();
    auto posted = shell.post_main([&shell, label = call.window, immersive = *immersive, appearance] {
      if (platform::DesktopWindows* desktop = shell.desktop()) desktop->present_window(label, immersive, appearance);
    });
    return from_result(posted);
  });
}

}  // namespace kd::app
