#pragma once
// The geometry and input rules of the window frame and the collector panel, as pure functions on
// desktop coordinates (pixels, y grows downward). The GTK platform and the fake platform both use
// them; tests drive them without a display.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace kd::platform {

struct Point {
  double x = 0;
  double y = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool empty() const { return !(w > 0) || !(h > 0); }
  bool operator==(const Rect&) const = default;
};

// ---- Window frame: the resize band along the edges of an undecorated window ---------------------

// Resize position bits; a corner combines two, 0 is "not on an edge".
enum ResizePosition : unsigned {
  kResizeTop = 1,
  kResizeLeft = 2,
  kResizeBottom = 4,
  kResizeRight = 8,
};
// Resize direction bits: the window can shrink (inward) or grow (outward) there.
enum ResizeDirection : unsigned {
  kResizeInward = 1,
  kResizeOutward = 2,
};

inline constexpr double kResizeBand = 3;      // band width on each side of an edge line
inline constexpr double kResizeCornerReach = 12;
inline constexpr double kResizeMargin = 4;    // how far outside the frame a point is considered
inline constexpr double kSizeTolerance = 0.5;

// The edge or corner of `frame` that `point` lies on (0 when none). Within 12 pixels of a corner
// along an edge band the position is the corner; ties between opposite edges go to right and top.
unsigned resize_edge(const Rect& frame, Point point);

struct SizeLimits {
  double min_w = 0;
  double min_h = 0;
  double max_w = 1e9;
  double max_h = 1e9;
};
// The directions in which the window may still be resized at `position`.
unsigned resize_directions(unsigned position, const Rect& frame, const SizeLimits& limits);

// The named cursor of a resize position and its directions (the CSS cursor names every cursor
// theme offers); null for position 0 or no direction.
const char* resize_cursor_name(unsigned position, unsigned directions);

// Appearance code of the presentation command: no choice follows the system (-1), false is light
// (0), true is dark (1).
inline int appearance_code(std::optional<bool> dark) { return !dark ? -1 : (*dark ? 1 : 0); }

// ---- Collector panel -----------------------------------------------------------------------------

inline constexpr double kCollectorSize = 48;      // collapsed square
inline constexpr double kCollectorViewWidth = 216;  // the web view's full width
inline constexpr double kCollectorSnap = 24;
inline constexpr double kCollectorDragThreshold = 5;
inline constexpr double kCollectorClickDistance = 5;
inline constexpr double kCollectorRightInset = 154;  // initial place from the first screen's top right
inline constexpr double kCollectorTopInset = 140;    // (its lower edge 188 below the top)

// Action codes of the panel's input handler and context menu.
enum CollectorAction : int {
  kCollectorDragStart = 1,
  kCollectorDragEnd = 2,
  kCollectorDoubleClick = 3,  // also the menu's first item (open)
  kCollectorPress = 4,
  kCollectorClick = 5,
  kCollectorMenuSettings = 6,
  kCollectorMenuHide = 7,
  kCollectorMenuQuit = 8,
};

// Where the panel first appears: near the top-right corner of the first screen.
Rect initial_collector_frame(const Rect& first_screen);

// Index of the screen nearest to `anchor` (0 when inside several or none is nearer than the
// first); screens must not be empty.
std::size_t nearest_screen(std::span<const Rect> screens, Point anchor);

struct CollectorPlacement {
  Rect frame;
  bool expands_left = false;
};

// Lays the panel out: keeps its collapsed button inside the nearest screen (snapping to the left
// or right edge within 24 pixels when asked), decides the side it widens to, and sizes it to
// `width` (at least 48; a width that is not a number counts as 48) when expanded, 48 otherwise.
// `frame`, `was_expanded` and `was_left` are the panel's last layout.
CollectorPlacement collector_layout(std::span<const Rect> screens, const Rect& frame, bool was_expanded,
                                    bool was_left, bool expanded, bool snap, double width);

// The web view's place inside the panel: it always keeps its full width and shows its right end
// when the panel widens to the left.
inline double collector_view_x(double panel_width, bool expands_left) {
  return expands_left ? panel_width - kCollectorViewWidth : 0;
}

// The press, drag and click handling of the panel. It sees only left-button events on the panel;
// each call answers whether the event is consumed (kept from the web content).
class CollectorInput {
 public:
  struct Hooks {
    std::function<void(int code)> notify;  // an action code for the shell
    std::function<Point()> origin;         // the panel's current top-left corner
    std::function<void(Point)> move;       // puts the panel's top-left corner there
  };

  // Left button down. A Control-click passes through to the web content.
  bool press(Point screen, bool control, const Hooks& hooks);
  // Pointer moved with the button held.
  bool motion(Point screen, const Hooks& hooks);
  // Left button up. `time` in seconds; `click_count` 2 for the second press of a system double
  // click; `interval` the system double-click interval in seconds.
  bool release(Point screen, double time, int click_count, double interval, const Hooks& hooks);

  bool pressed() const { return pressed_; }
  bool moving() const { return moving_; }

 private:
  void track(Point screen, const Hooks& hooks);

  bool pressed_ = false;
  bool moving_ = false;
  bool previous_click_ = false;
  Point press_point_;
  Point origin_;
  Point click_point_;
  double click_time_ = 0;
};

// Whether a window's rectangle covers a display's rectangle entirely (neither empty).
bool covers_display(const Rect& window, const Rect& display);

}  // namespace kd::platform
