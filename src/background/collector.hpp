#pragma once
// The collector, shell side: the small floating window that media are dropped onto. Its state
// lives in CollectorState (background.hpp); the panel itself is the platform's DesktopWindows.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "background/background.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"

namespace kd::background {

inline constexpr std::string_view kCollectorLabel = "collector";
inline constexpr std::string_view kCollectorPage = "index.html?collector=1";
inline constexpr std::string_view kCollectorTitle = "KelpDawn Collector";
inline constexpr std::string_view kCollectorUnavailable = "Collector is unavailable";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

inline constexpr std::string_view kCollectorCanvasEvent = "collector-canvas";
inline constexpr std::string_view kCollectorActionEvent = "collector-action";
inline constexpr std::string_view kCollectorMoveEvent = "collector-native-move";
inline constexpr std::string_view kCollectorHoverEvent = "collector-hover";

// The width the expand command stores for its `width` argument: not finite gives 216, below 48
// gives 48, above 216 gives 216, otherwise rounded to the nearest integer (halves away from zero).
std::uint32_t stored_collector_width(double width);
// The width a layout uses for a stored width (0, never set, means 216).
double layout_width(std::uint32_t stored);

// Lays the collector out; false (nothing stored) without a collector window.
Result<bool> place_collector(platform::Shell& shell, CollectorState& state, bool expanded, bool snap);

// desktop_collector: stores the switch and the canvas name, creates the window on the first
// enabling, sends "collector-canvas" and refreshes. Any thread but the main one (window creation
// waits for the main loop).
Status set_collector(platform::Shell& shell, const std::shared_ptr<CollectorState>& state, bool enabled,
                     std::string canvas_name);
// desktop_collector_drag: a collapsed layout without snapping unless a drag runs.
Result<bool> drag_collector(platform::Shell& shell, CollectorState& state);
// desktop_collector_expand.
Result<bool> expand_collector(platform::Shell& shell, CollectorState& state, bool expanded,
                              std::optional<double> width);
// desktop_collector_menu: labels in the order open, settings, hide, quit.
Status show_collector_menu(platform::Shell& shell, const std::array<std::string, 4>& labels);
// desktop_collector_canvas.
Result<std::string> collector_canvas(CollectorState& state);

// What an action code of the panel's input handler or menu does (main thread).
void collector_native_action(platform::Shell& shell, const std::shared_ptr<CollectorState>& state, int code);
// What a menu event of the collector window does ("collector-open", "collector-settings",
// "collector-hide", "collector-quit"; other ids are ignored).
void on_collector_menu_item(platform::Shell& shell, const std::shared_ptr<CollectorState>& state,
                            std::string_view id);

// The refresh job's work on the collector window: shown while enabled and no full-screen
// application is in front, and "collector-hover" to every window (from a periodic check only when
// it changed). Main thread.
void refresh_collector_window(platform::Shell& shell, CollectorState& state);

}  // namespace kd::background
