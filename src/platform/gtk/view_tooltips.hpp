#pragma once
// The tooltips of a web view: WebKitGTK shows the `title` of what the pointer rests on as a GTK
// tooltip of the view's own. A window holds them off while its page shows a menu, a popover or a
// dialog they would cover, and the collector while its menu is open and until the pointer has
// left it. A tooltip on the screen goes when they are held off.
#include <webkit2/webkit2.h>

namespace kd::platform::gtk {

// Lets `view` show its tooltips only while they are not held off (once per view).
void gate_view_tooltips(WebKitWebView* view);
// Holds the view's tooltips off (hiding one on the screen), or lets them show again.
void show_view_tooltips(WebKitWebView* view, bool shown);
bool view_tooltips_shown(WebKitWebView* view);

}  // namespace kd::platform::gtk
