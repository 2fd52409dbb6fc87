/*
 * Builds desktop-entry text, quoting the program path in two passes whose order matters.
 */
#include "platform/gtk/xdg.hpp"

namespace kd::platform::gtk {

std::string desktop_exec_arg(std::string_view arg) {
  std::string quoted = "\"";
  // The second pass must also double the backslashes added here: a$b becomes "a\$b", then "a\\$b",
  // and a single backslash ends up as four.
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

std::string autostart_entry(std::string_view name, std::string_view program) {
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += name;
  text += "\nExec=" + desktop_exec_arg(program) + " --background\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

}  // namespace kd::platform::gtk
