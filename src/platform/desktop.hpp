#pragma once
// Window presentation and the collector panel: the desktop's own layer for what the product asks
// of native windows. platform/gtk implements it on GTK/GDK (positions, the pointer and the window
// list need X11 or XWayland); platform/fake keeps it in memory for tests and kdcall.
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kd::platform {

// The collector window as the shell builds it: undecorated, transparent, not focusable, above
// other windows, on every workspace, hidden at first.
struct CollectorWindowSpec {
  std::string label;
  std::string page;   // relative to the interface root, query included
  std::string title;
  int size = 48;      // square, also the minimum
};

class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;

  // Main thread. Immersive: no system frame, with a 3-pixel resize band of our own along the edges;
  // otherwise the system frame. Appearance: -1 follows the system, 0 light, 1 dark.
  virtual void present_window(std::string_view label, bool immersive, int appearance) = 0;

  // Any thread: builds the collector window on the main loop and waits for it. The shell's error
  // text when it cannot be built.
  virtual Status create_collector_window(const CollectorWindowSpec& spec) = 0;
  // Main thread. Turns the window into the floating panel, once; later calls do nothing.
  virtual void configure_collector(std::string_view label) = 0;
  // Main thread. Attaches the press, drag and click handling, once: a second call (or a call for a
  // window that is not there) drops `action` at once and keeps the first handler.
  virtual void install_collector_input(std::string_view label, std::function<void(int code)> action) = 0;
  // Any thread (runs on the main loop and waits). Places and sizes the panel; returns whether it now
  // widens to the left; false and no change before the panel is configured.
  virtual bool collector_layout(std::string_view label, bool expanded, bool snap, double width) = 0;
  // Main thread.
  virtual void collector_visible(std::string_view label, bool visible) = 0;
  virtual bool collector_pointer_inside(std::string_view label) = 0;
  // Main thread: an application in front fills a whole display (its window is full screen).
  virtual bool fullscreen_foreground() = 0;
  // Main thread: pops up the panel's context menu at the pointer with the titles open, settings,
  // hide, quit; the choice comes back as action codes 3, 6, 7, 8 through the installed handler.
  // Nothing without an installed handler.
  virtual void collector_menu(std::string_view label, const std::array<std::string, 4>& titles) = 0;
};

}  // namespace kd::platform
