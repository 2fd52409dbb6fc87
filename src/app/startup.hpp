#pragma once
// Launch state: the canvas id of the last deep link the interface has not taken yet, and the
// launch markers in the application data directory.
#include <optional>
#include <string>
#include <vector>

#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"

namespace kd::app {
class Services;
}

namespace kd::app::startup {

// The id of the last accepted deep link, until the main window takes it.
using LinkedCanvas = PoisonableMutex<std::optional<std::string>>;

inline constexpr const char* kReopenMarker = "reopen-after-update";

// Handles the links of one delivery, in order.
void open_links(Services& services, const std::vector<std::string>& links);

// First-run registration of the login item; an error text when a step fails.
Status initialize(Services& services);

}  // namespace kd::app::startup
