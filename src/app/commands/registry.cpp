/*
 * Builds the command table: one empty table is handed by reference to the register function of one
 * command family after another, then returned by value.
 */
#include "app/channel/command.hpp"

namespace kd::app {

CommandTable build_command_table() {
  CommandTable table;
  register_desktop_commands(table);
  register_session_commands(table);
  register_library_commands(table);
  register_media_commands(table);
  register_cloud_commands(table);
  register_package_commands(table);
  register_remote_commands(table);
  register_browser_login_commands(table);
  register_clipboard_commands(table);
  register_outbox_commands(table);
  register_transfer_commands(table);
  return table;
}

}  // namespace kd::app
