#pragma once
// The desktop seam: windows, events, the main loop and the process. The GTK program implements it
// in platform/gtk, tests and kdcall use platform/fake. Nothing here knows about GTK or WebKit.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/desktop.hpp"
#include "platform/menu.hpp"

namespace kd::platform {

class Shell {
 public:
  virtual ~Shell() = default;

  // Queues `job` on the main loop. Callable from any thread; fails when the loop is gone.
  virtual Status post_main(std::function<void()> job) = 0;
  // True on the thread that runs the main loop.
  virtual bool on_main_thread() const = 0;
  // Ends the event loop; the process then exits with `code`. The reply of the calling command is
  // still delivered, since the loop winds down after the current work.
  virtual void request_exit(int code) = 0;
  // Replaces the process with a fresh start of the program (same arguments).
  virtual Status restart() = 0;

  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // Un-minimises, shows and focuses the window, ignoring the failure of each step.
  virtual void show_window(std::string_view label) = 0;
  // Simple window operations granted to pages ("minimize", "hide", "close", "toggle_maximize").
  virtual Status window_action(std::string_view label, std::string_view action) = 0;
  virtual Status set_window_title(std::string_view label, std::string_view title) = 0;
  // Keeps the window above other windows, or lets it go back among them. Fails when the window
  // does not exist.
  virtual Status set_always_on_top(std::string_view label, bool above) = 0;
  // Holds the window's tooltips off (taking down one on the screen), or lets them show again: its
  // page shows a menu, a popover or a dialog they would cover. Fails when the window does not exist.
  virtual Status set_tooltips_shown(std::string_view label, bool shown) = 0;
  // Lets the window manager move the window with the pointer, from the press the window's page
  // received last. Does nothing when that button is no longer held (a click, not a drag); fails
  // when the window does not exist.
  virtual Status start_dragging(std::string_view label) = 0;

  // Sends an event to the page of one window. `payload_json` is a JSON text; it reaches the page
  // only as a JSON literal. Fails when the window does not exist.
  virtual Status emit_to(std::string_view label, std::string_view event, std::string_view payload_json) = 0;
  // Sends an event to the page of one window, as emit_to does, then tells `heard` on the main
  // thread whether a listener of the page received it: false when the window does not exist, its
  // page has not loaded yet or does not listen to the event.
  virtual void emit_to_listener(std::string_view label, std::string_view event, std::string_view payload_json,
                                std::function<void(bool heard)> heard) = 0;
  // Sends an event to every window.
  virtual void emit_all(std::string_view event, std::string_view payload_json) = 0;

  // Makes `menu` the application menu of the program's windows.
  virtual Status install_app_menu(AppMenu menu) = 0;
  // Shows the installed application menu with these texts (the interface's language); nothing
  // when no menu is installed. Main thread.
  virtual Status relabel_app_menu(const AppMenuLabels& labels) = 0;
  // Puts the tray icon in place.
  virtual Status install_tray(Tray tray) = 0;

  // Attaches the trackpad input bridge to the web view of the window (once; a second call does
  // nothing). Fails when the platform web view cannot be reached.
  virtual Status install_canvas_input(std::string_view label) = 0;

  // Window presentation and the collector panel; null where the platform has none.
  virtual DesktopWindows* desktop() { return nullptr; }
};

}  // namespace kd::platform
