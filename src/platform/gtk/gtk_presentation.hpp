#pragma once
// The main window's frame on GTK: immersive is an undecorated window with our own 3-pixel resize
// band along its edges (presses there start a window-manager resize and never reach the web
// content; the band shows the named resize cursors of the cursor theme); standard is the window
// manager's frame. The appearance (light, dark, the system's) is GTK's dark-theme preference.
// Internal to platform/gtk; main thread.
#include <gtk/gtk.h>

#include "platform/desktop_rules.hpp"

namespace kd::platform::gtk {

// `window` holds a GtkOverlay (as the host builds every window); the band is attached to it once.
// `limits` are the window's minimum and maximum sizes, for the cursor's directions.
void present_window(GtkWidget* window, bool immersive, int appearance, const SizeLimits& limits);

// The GDK edge of a resize position (a corner or an edge; position must not be 0).
GdkWindowEdge gdk_edge(unsigned position);

}  // namespace kd::platform::gtk
