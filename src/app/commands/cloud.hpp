#pragma once
// The cloud account commands: status check, sign-out, the route gateway, feedback and sign-in by
// one-time code and password. Registered by register_cloud_commands (app/channel/command.hpp).
#include <functional>

#include "core/result.hpp"

namespace kd::app {

struct AppState;

// Empties the remembered clipboard selection of `state` (no selection, generation 0), or answers
// "cloud_state_failed" when the clipboard mutex is poisoned. The clipboard commands install it;
// while none is installed, or `state.clipboard` is null, there is nothing to empty.
using ClipboardMemoryReset = std::function<Status(AppState& state)>;
void set_clipboard_memory_reset(ClipboardMemoryReset reset);

}  // namespace kd::app
