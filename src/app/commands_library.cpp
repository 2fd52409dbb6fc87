// Local library commands.
#include "app/command.hpp"

namespace kd::app {

void register_library_commands(CommandTable& table) { (void)table; }

}  // namespace kd::app
