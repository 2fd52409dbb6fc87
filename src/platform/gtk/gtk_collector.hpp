#pragma once
// Window presentation and the collector panel on GTK/GDK. The panel is the collector window made
// undecorated, not focusable, above other windows, on every workspace, out of the task bar and
// transparent, with its web view kept at its full 216-pixel width and pinned to the side the panel
// widens from. Its press, drag and click handling sees the panel's left-button events before GTK
// does (GDK's event handler), as the product's local event monitor would. Positions, the pointer
// and the window list (the full-screen check reads _NET_ACTIVE_WINDOW, _NET_CLIENT_LIST_STACKING,
// _NET_WM_PID and _NET_WM_STATE) need X11 or XWayland; on another GDK backend the panel still
// shows and hides but is not placed, never reports the pointer and never sees a full-screen window.
// Internal to platform/gtk.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "config/app_config.hpp"
#include "platform/desktop.hpp"
#include "platform/desktop_rules.hpp"

namespace kd::platform::gtk {

// What the desktop layer needs of the host's windows.
struct HostWindows {
  std::function<GtkWidget*(std::string_view label)> window;         // main thread; null when none
  std::function<WebKitWebView*(std::string_view label)> web_view;   // main thread; null when none
  std::function<Status(const config::WindowConfig&)> create;        // main thread
  std::function<SizeLimits(std::string_view label)> limits;         // main thread
  std::thread::id main_thread;                                      // the thread of the main loop
};

std::unique_ptr<DesktopWindows> make_gtk_desktop(HostWindows host);

// The monitors' rectangles in root-window pixels, the primary one first (the "first screen").
std::vector<Rect> screen_rects();

}  // namespace kd::platform::gtk
