/*
 * Holds the arithmetic behind window resizing and the collector panel, with no calls to the
 * toolkit. For resizing, resize_edge gives the edge or corner under the pointer, resize_directions
 * the ways it can still move, and resize_cursor_name the cursor for both. For the collector,
 * collector_layout places the panel on the nearest screen from its last frame and state.
 * CollectorInput turns press, motion and release into click and drag codes, and reaches the window
 * through its hooks alone.
 */
#include "platform/desktop_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kd::platform {

unsigned resize_edge(const Rect& frame, Point p) {
  if (p.x < frame.x - kResizeMargin || p.x > frame.x + frame.w + kResizeMargin || p.y < frame.y - kResizeMargin ||
      p.y > frame.y + frame.h + kResizeMargin) {
    return 0;
  }
  const double dx_left = std::abs(p.x - frame.x);
  const double dx_right = std::abs(p.x - (frame.x + frame.w));
  const double dx = std::min(dx_left, dx_right);
  const double dy_top = std::abs(p.y - frame.y);
  const double dy_bottom = std::abs(p.y - (frame.y + frame.h));
  const double dy = std::min(dy_top, dy_bottom);
  if (dx > kResizeBand && dy > kResizeBand) return 0;
  unsigned position = 0;
  // On the band of a top or bottom edge, a side within kResizeCornerReach joins in, which makes
  // the position a corner.
  if (dx <= kResizeBand || (dy <= kResizeBand && dx <= kResizeCornerReach)) {
    position |= dx_left < dx_right ? kResizeLeft : kResizeRight;
  }
  if (dy <= kResizeBand || (dx <= kResizeBand && dy <= kResizeCornerReach)) {
    position |= dy_bottom < dy_top ? kResizeBottom : kResizeTop;
  }
  return position;
}

unsigned resize_directions(unsigned position, const Rect& frame, const SizeLimits& limits) {
  if (position == 0) return kResizeInward | kResizeOutward;
  const bool horizontal = (position & (kResizeLeft | kResizeRight)) != 0;
  const bool vertical = (position & (kResizeTop | kResizeBottom)) != 0;
  bool inward = false;
  bool outward = false;
  if (horizontal) {
    // A corner moves both sizes at once, so both need room: with frame.h at min_h, a corner cannot
    // go inward however wide the window is.
    inward = frame.w > limits.min_w + kSizeTolerance && (!vertical || frame.h > limits.min_h + kSizeTolerance);
    outward = frame.w < limits.max_w - kSizeTolerance && (!vertical || frame.h < limits.max_h - kSizeTolerance);
  } else {
    inward = frame.h > limits.min_h + kSizeTolerance;
    outward = frame.h < limits.max_h - kSizeTolerance;
  }
  return (inward ? kResizeInward : 0u) | (outward ? kResizeOutward : 0u);
}

const char* resize_cursor_name(unsigned position, unsigned directions) {
  if (position == 0 || directions == 0) return nullptr;
  const bool both = directions == (kResizeInward | kResizeOutward);
  const bool out = directions == kResizeOutward;
  const bool top = position & kResizeTop, bottom = position & kResizeBottom;
  const bool left = position & kResizeLeft, right = position & kResizeRight;
  // A cursor names the way the edge moves: outward at the top is "n", inward at the top is "s".
  if ((top || bottom) && (left || right)) {
    const bool nw_se = (top && left) || (bottom && right);
    if (both) return nw_se ? "nwse-resize" : "nesw-resize";
    if (top && left) return out ? "nw-resize" : "se-resize";
    if (bottom && right) return out ? "se-resize" : "nw-resize";
    if (top && right) return out ? "ne-resize" : "sw-resize";
    return out ? "sw-resize" : "ne-resize";  // bottom left
  }
  if (left || right) {
    if (both) return "ew-resize";
    // A left edge going out and a right edge going in both move west, hence the comparison; top
    // and bottom work the same way below.
    return (left == out) ? "w-resize" : "e-resize";
  }
  if (both) return "ns-resize";
  return (top == out) ? "n-resize" : "s-resize";
}

Rect initial_collector_frame(const Rect& first_screen) {
  return {first_screen.x + first_screen.w - kCollectorRightInset, first_screen.y + kCollectorTopInset,
          kCollectorSize, kCollectorSize};
}

std::size_t nearest_screen(std::span<const Rect> screens, Point anchor) {
  std::size_t best = 0;
  double best_distance = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const Rect& s = screens[i];
    // Zero inside the screen's span, otherwise the gap to its nearer side. Squares are enough to
    // compare, and the strict test below keeps the first screen on a tie, such as an anchor on a
    // shared border.
    double dx = anchor.x < s.x ? s.x - anchor.x : (anchor.x > s.x + s.w ? anchor.x - (s.x + s.w) : 0);
    double dy = anchor.y < s.y ? s.y - anchor.y : (anchor.y > s.y + s.h ? anchor.y - (s.y + s.h) : 0);
    double d = dx * dx + dy * dy;
    if (d < best_distance) {
      best_distance = d;
      best = i;
    }
  }
  return best;
}

CollectorPlacement collector_layout(std::span<const Rect> screens, const Rect& frame, bool was_expanded,
                                    bool was_left, bool expanded, bool snap, double width) {
  if (screens.empty()) return {frame, was_left};
  // A panel widened to the left has its frame start left of the collapsed square. With frame.x =
  // 700 and a width of kCollectorSize + 200 the square is at 900, and left_shift below brings the
  // same width back to 700.
  const double shift = (was_expanded && was_left) ? frame.w - kCollectorSize : 0;
  const double bx = frame.x + shift;
  const Point anchor{bx + kCollectorSize / 2, frame.y + frame.h / 2};
  const Rect& s = screens[nearest_screen(screens, anchor)];

  const double right_limit = std::max(s.x, s.x + s.w - kCollectorSize);
  double x = std::max(s.x, std::min(right_limit, bx));
  if (snap) {
    if (x - s.x <= kCollectorSnap) {
      x = s.x;
    } else if (right_limit - x <= kCollectorSnap) {
      x = right_limit;
    }
  }
  // Decided from the snapped square, also while collapsed. The next call needs it back as was_left
  // together with this frame, or shift would be wrong.
  const bool left = x + kCollectorSize / 2 > s.x + s.w / 2;
  // std::max would hand a NaN first argument through, so it is caught before.
  const double wide = std::isnan(width) ? kCollectorSize : std::max(width, kCollectorSize);
  const double panel_w = expanded ? wide : kCollectorSize;
  const double left_shift = (expanded && left) ? wide - kCollectorSize : 0;
  const double y = std::max(s.y, std::min(s.y + s.h - kCollectorSize, frame.y));
  return {{x - left_shift, y, panel_w, kCollectorSize}, left};
}

namespace {

double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace

bool CollectorInput::press(Point screen, bool control, const Hooks& hooks) {
  if (control) return false;
  // previous_click_ is left alone, since the second press of a double click must still find the
  // first click.
  pressed_ = true;
  moving_ = false;
  press_point_ = screen;
  hooks.notify(kCollectorPress);
  return true;
}

void CollectorInput::track(Point screen, const Hooks& hooks) {
  if (!moving_ && distance(screen, press_point_) > kCollectorDragThreshold) {
    moving_ = true;
    previous_click_ = false;
    hooks.notify(kCollectorDragStart);
    // Read after the shell has reacted to the drag start (it collapses the panel).
    origin_ = hooks.origin();
  }
  // Measured from the press point, not the last motion, so errors do not add up: a press at (100,
  // 100) with origin (500, 20) and the pointer now at (130, 90) moves to (530, 10).
  if (moving_) hooks.move({origin_.x + (screen.x - press_point_.x), origin_.y + (screen.y - press_point_.y)});
}

bool CollectorInput::motion(Point screen, const Hooks& hooks) {
  if (!pressed_) return false;
  track(screen, hooks);
  return true;
}

bool CollectorInput::release(Point screen, double time, int click_count, double interval, const Hooks& hooks) {
  if (!pressed_) return false;
  // A pointer that passed the threshold since the last motion still gets its drag start and move
  // before the drag end.
  track(screen, hooks);
  pressed_ = false;
  if (moving_) {
    moving_ = false;
    previous_click_ = false;
    hooks.notify(kCollectorDragEnd);
    return true;
  }
  const bool is_double = previous_click_ && click_count == 2 && (time - click_time_) <= interval &&
                         distance(screen, click_point_) <= kCollectorClickDistance;
  previous_click_ = !is_double;
  click_point_ = screen;
  click_time_ = time;
  hooks.notify(is_double ? kCollectorDoubleClick : kCollectorClick);
  return true;
}

bool covers_display(const Rect& window, const Rect& display) {
  if (window.empty() || display.empty()) return false;
  // Touching borders count: a 1920 x 1080 window at (0, 0) covers a display of that size and
  // place, one of 1920 x 1050 does not.
  return window.x <= display.x && window.y <= display.y && window.x + window.w >= display.x + display.w &&
         window.y + window.h >= display.y + display.h;
}

}  // namespace kd::platform
