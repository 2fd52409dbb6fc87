#pragma once
// The trackpad bridge on a WebKitGTK view: touchpad pinches and scrolls of the view become the
// board's "kelpdawn:native-canvas-input" events (platform/canvas_input maps them).
#include <webkit2/webkit2.h>

namespace kd::platform::gtk {

// Attaches the bridge to the view once (a second call does nothing). Pinches are consumed, so the
// view's own pinch zoom never acts; scrolls go on to the view. Main thread only.
void attach_canvas_input(WebKitWebView* view);

// Whether the view has the bridge.
bool has_canvas_input(WebKitWebView* view);

}  // namespace kd::platform::gtk
