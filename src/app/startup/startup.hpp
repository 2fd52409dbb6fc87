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
inline constexpr const char* kInitializedMarker = "startup-initialized-v1";
inline constexpr const char* kBackgroundMarker = "startup-background-v1";
// Only this application identifier registers the login item on its first start.
inline constexpr const char* kProductionIdentifier = "com.orvel.reference";

// Handles the links of one delivery, in order.
void open_links(Services& services, const std::vector<std::string>& links);

// First-run registration of the login item (production identifier only); an error text when a
// step fails.
Status initialize(Services& services);

// desktop_autostart: with `enabled`, switches the login item and writes both launch markers; in
// every case answers whether the login item is now enabled.
Result<bool> set_autostart(Services& services, std::optional<bool> enabled);

// desktop_reopen_after_update: true writes the update-restart marker, false removes it (a missing
// marker counts as removed).
Status set_reopen_after_update(Services& services, bool pending);

}  // namespace kd::app::startup
