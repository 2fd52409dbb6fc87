/*
 * Drives the collector window from two sides: commands that switch, drag or expand it, and native
 * input codes or menu ids. Layouts go through place_collector, which records the outcome in the
 * shared CollectorState. The moving flag ties the paths together: while it is set, expand requests
 * leave the layout alone and the hover counts as false. Showing and hiding happen in
 * refresh_collector_window, so code that changes the switch asks for a refresh afterwards.
 */
#include "background/collector.hpp"

#include <cmath>

#include "core/json.hpp"
#include "platform/desktop_rules.hpp"

namespace kd::background {

namespace {

constexpr std::uint32_t kMinWidth = 48;
constexpr std::uint32_t kMaxWidth = 216;
constexpr const char* kNoPanel = "the collector panel is not available on this desktop";

// Event payloads are JSON text, so a plain string has to be quoted and escaped before it is sent.
std::string json_text(std::string_view text) { return json::to_compact(json::Value(std::string(text))); }

const char* json_bool(bool value) { return value ? "true" : "false"; }

}  // namespace

// The clamp comes before the cast, so a negative or huge width never reaches the integer
// conversion: -5 gives 48, 100.5 gives 101 and 300 gives 216. NaN is caught first because it would
// pass both comparisons.
std::uint32_t stored_collector_width(double width) {
  if (!std::isfinite(width)) return kMaxWidth;
  double w = width < kMinWidth ? kMinWidth : width;
  if (w > kMaxWidth) return kMaxWidth;
  return static_cast<std::uint32_t>(std::round(w));
}

// The clamp covers a stored value outside the limits: 30 is laid out as 48.
double layout_width(std::uint32_t stored) {
  if (stored == 0) return kMaxWidth;
  return static_cast<double>(std::clamp(stored, kMinWidth, kMaxWidth));
}

Result<bool> place_collector(platform::Shell& shell, CollectorState& state, bool expanded, bool snap) {
  if (!shell.has_window(kCollectorLabel)) return false;
  platform::DesktopWindows* desktop = shell.desktop();
  if (desktop == nullptr) return fail(kNoPanel);
  double width = layout_width(state.width.load(std::memory_order_relaxed));
  bool left = desktop->collector_layout(kCollectorLabel, expanded, snap, width);
  // Stored only once the layout has run, so a missing window or panel leaves the last known values
  // in place.
  state.expanded.store(expanded, std::memory_order_relaxed);
  state.expands_left.store(left, std::memory_order_relaxed);
  return left;
}

Status set_collector(platform::Shell& shell, const std::shared_ptr<CollectorState>& state, bool enabled,
                     std::string canvas_name) {
  state->set_enabled(enabled);
  {
    auto name = state->canvas_name.lock();
    if (!name) return fail(std::string(kPoisonedLock));
    **name = canvas_name;
  }
  const std::string payload = json_text(canvas_name);
  // An existing window only needs the new name and a re-check, which shows or hides it. Switching
  // off without a window must not create one.
  if (shell.has_window(kCollectorLabel) || !enabled) {
    (void)shell.emit_to(kCollectorLabel, kCollectorCanvasEvent, payload);
    refresh(shell, state);
    return ok();
  }

  state->expands_left.store(true, std::memory_order_relaxed);
  platform::DesktopWindows* desktop = shell.desktop();
  if (desktop == nullptr) return fail(kNoPanel);
  platform::CollectorWindowSpec spec{std::string(kCollectorLabel), std::string(kCollectorPage),
                                     std::string(kCollectorTitle), static_cast<int>(platform::kCollectorSize)};
  KD_TRY(desktop->create_collector_window(spec));
  // The panel's input handler keeps the shell and the state alive for as long as it exists.
  KD_TRY(shell.post_main([&shell, state] {
    // This runs later on the main loop, so the panel is looked up again instead of reusing the
    // pointer from the calling thread.
    platform::DesktopWindows* d = shell.desktop();
    if (d == nullptr) return;
    d->configure_collector(kCollectorLabel);
    d->install_collector_input(kCollectorLabel,
                               [&shell, state](int code) { collector_native_action(shell, state, code); });
  }));
  (void)shell.emit_to(kCollectorLabel, kCollectorCanvasEvent, payload);
  refresh(shell, state);
  return ok();
}

Result<bool> drag_collector(platform::Shell& shell, CollectorState& state) {
  // The exchange claims the drag in one step. A caller that finds it already claimed gets the last
  // known side and leaves the running drag's layout untouched.
  if (state.moving.exchange(true, std::memory_order_relaxed)) {
    return state.expands_left.load(std::memory_order_relaxed);
  }
  auto placed = place_collector(shell, state, false, false);
  if (!placed) {
    // Left set, the flag would make expand_collector skip its layouts and hold the hover at false.
    state.moving.store(false, std::memory_order_relaxed);
    return placed;
  }
  // place_collector also answers false for a missing window, so this check separates that case
  // from a panel that does not expand left.
  if (!shell.has_window(kCollectorLabel)) {
    state.moving.store(false, std::memory_order_relaxed);
    return fail(std::string(kCollectorUnavailable));
  }
  state.moving.store(false, std::memory_order_relaxed);
  return state.expands_left.load(std::memory_order_relaxed);
}

Result<bool> expand_collector(platform::Shell& shell, CollectorState& state, bool expanded,
                              std::optional<double> width) {
  if (width) state.width.store(stored_collector_width(*width), std::memory_order_relaxed);
  // The width is stored even during a drag, so the next layout uses it although this call changes
  // nothing on screen.
  if (state.moving.load(std::memory_order_relaxed)) return state.expands_left.load(std::memory_order_relaxed);
  return place_collector(shell, state, expanded, false);
}

Status show_collector_menu(platform::Shell& shell, const std::array<std::string, 4>& labels) {
  if (!shell.has_window(kCollectorLabel)) return fail(std::string(kCollectorUnavailable));
  for (const auto& label : labels) {
    // Checked before posting, while the caller can still be told. The position counts bytes from 0
    // within its own label, so a NUL after "ab" is reported at 2.
    if (auto nul = label.find('\0'); nul != std::string::npos) {
      return fail("nul byte found in provided data at position: " + std::to_string(nul));
    }
  }
  return shell.post_main([&shell, labels] {
    if (platform::DesktopWindows* d = shell.desktop()) d->collector_menu(kCollectorLabel, labels);
  });
}

Result<std::string> collector_canvas(CollectorState& state) {
  auto name = state.canvas_name.lock();
  if (!name) return fail(std::string(kPoisonedLock));
  return **name;
}

namespace {

void settings(platform::Shell& shell) {
  show(shell);
  (void)shell.emit_to("main", kCollectorActionEvent, json_text("settings"));
}

void hide(platform::Shell& shell, const std::shared_ptr<CollectorState>& state) {
  // The switch goes off before the refresh, because the re-check reads it to decide whether to
  // hide the window.
  state->set_enabled(false);
  refresh(shell, state);
  (void)shell.emit_to("main", kCollectorActionEvent, json_text("hide"));
}

}  // namespace

void collector_native_action(platform::Shell& shell, const std::shared_ptr<CollectorState>& state, int code) {
  switch (code) {
    case platform::kCollectorDragStart:
      // Set before the collapsed layout, so an expand request arriving from here on is turned away
      // until the drag ends.
      state->moving.store(true, std::memory_order_relaxed);
      (void)place_collector(shell, *state, false, false);
      (void)shell.emit_to(kCollectorLabel, kCollectorMoveEvent, "true");
      break;
    case platform::kCollectorDragEnd:
      (void)place_collector(shell, *state, false, true);
      // Cleared only after the snapping layout, so an expand request that sees the drag as over
      // comes after the panel has snapped.
      state->moving.store(false, std::memory_order_relaxed);
      (void)shell.emit_to(kCollectorLabel, kCollectorMoveEvent, "false");
      break;
    case platform::kCollectorDoubleClick:
      show(shell);
      break;
    case platform::kCollectorMenuSettings:
      settings(shell);
      break;
    case platform::kCollectorMenuHide:
      hide(shell, state);
      break;
    case platform::kCollectorMenuQuit:
      request_quit(shell);
      break;
    default:  // a press (4), a single click (5) and unknown codes change nothing
      break;
  }
}

void on_collector_menu_item(platform::Shell& shell, const std::shared_ptr<CollectorState>& state,
                            std::string_view id) {
  if (id == "collector-open") {
    show(shell);
  } else if (id == "collector-settings") {
    settings(shell);
  } else if (id == "collector-hide") {
    hide(shell, state);
  } else if (id == "collector-quit") {
    request_quit(shell);
  }
}

void refresh_collector_window(platform::Shell& shell, CollectorState& state) {
  if (!shell.has_window(kCollectorLabel)) return;
  platform::DesktopWindows* desktop = shell.desktop();
  if (desktop == nullptr) return;
  const bool visible = state.enabled.load(std::memory_order_relaxed) && !desktop->fullscreen_foreground();
  desktop->collector_visible(kCollectorLabel, visible);
  // Pointer position is not asked for while the window is hidden or being dragged; the hover is
  // then false even if the pointer is over it.
  const bool hover = visible && !state.moving.load(std::memory_order_relaxed) &&
                     desktop->collector_pointer_inside(kCollectorLabel);
  // Reading the request also consumes it, so one asked refresh forces one send.
  const bool due = state.hover_due.exchange(false, std::memory_order_relaxed);
  // The new value is recorded whether or not it is sent. Starting at -1, a first hover of false
  // stores 0 and is sent because they differ; the next false finds 0 and stays silent unless a
  // send is due.
  const int before = state.hover_sent.exchange(hover ? 1 : 0, std::memory_order_relaxed);
  if (due || before != (hover ? 1 : 0)) shell.emit_all(kCollectorHoverEvent, json_bool(hover));
}

}  // namespace kd::background
