#pragma once
// Deep links of the program's own scheme: "kelpdawn://open?canvas=<id>" and
// "kelpdawn://open/?canvas=<id>", the id 1 to 128 ASCII letters, digits, "-" and "_", beginning
// with a letter or digit. Anything else is ignored silently.
#include <optional>
#include <string>
#include <string_view>

namespace kd::app {
class Services;
}

namespace kd::app::startup {

inline constexpr std::string_view kOpenCanvasEvent = "desktop-open-canvas";

// The canvas id a link asks to open, or nothing for a link of any other form.
std::optional<std::string_view> canvas_id_from_link(std::string_view link);

// desktop_take_open_canvas: the waiting id, taken out, when `window` is "main"; nothing from any
// other window or when the lock is poisoned (the id then stays waiting).
std::optional<std::string> take_open_canvas(Services& services, std::string_view window);

}  // namespace kd::app::startup
