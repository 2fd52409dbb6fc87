#pragma once
// Registration of the desktop-integration commands; register_desktop_commands calls each.
#include "app/channel/command.hpp"

namespace kd::app {

// desktop_take_open_canvas, desktop_autostart, desktop_reopen_after_update.
void register_launch_commands(CommandTable& table);
// The seven collector commands.
void register_collector_commands(CommandTable& table);
// set_mac_window_presentation.
void register_presentation_commands(CommandTable& table);

}  // namespace kd::app
