#pragma once
// Desktop-entry text for the XDG autostart login item.
#include <string>
#include <string_view>

namespace kd::platform::gtk {

// One argument of an "Exec" key: double-quoted, with '"', '`', '$' and '\' escaped by a backslash,
// then the file format's own escapes applied ('\' doubled, '%' doubled).
std::string desktop_exec_arg(std::string_view arg);

// The autostart entry that starts `program` with the single argument "--background".
std::string autostart_entry(std::string_view name, std::string_view program);

}  // namespace kd::platform::gtk
