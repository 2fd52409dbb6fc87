/*
 * Turns the scroll and touchpad pinch events of a web view into scripts run in its page. Attaching
 * stores one bridge on the view and connects a handler to its "event" signal. For each event the
 * handler works out the pointer's place in the view, fills a sample, passes it to the bridge's
 * mapper and runs the script for the payload, if one comes back. Scrolls then go on to the view,
 * while pinches stop here.
 */
#include "platform/gtk/canvas_input_gtk.hpp"

#include <string>

#include "platform/canvas_input.hpp"

namespace kd::platform::gtk {

namespace {

// Data under this key is both the bridge's storage and the mark that a view has one.
constexpr const char* kDataKey = "kd-canvas-input";

// One per view, so whatever the mapper keeps between events is not shared between views.
struct Bridge {
  CanvasInputMapper mapper;
};

void delete_bridge(gpointer data) { delete static_cast<Bridge*>(data); }

// The event's position in the view's own pixels; false when the event belongs to another window.
bool view_point(GtkWidget* widget, const GdkEvent* event, double ex, double ey, ViewPoint& out) {
  GdkWindow* own = gtk_widget_get_window(widget);
  GdkWindow* from = event->any.window;
  if (!own || !from) return false;
  if (gdk_window_get_toplevel(from) != gdk_window_get_toplevel(own)) return false;
  double x = ex;
  double y = ey;
  // With `from` at root (110, 250) and `own` at (100, 200), an event at (5, 5) becomes (15, 55).
  if (from != own) {
    // Through the root: both windows belong to the same toplevel.
    int fx = 0, fy = 0, ox = 0, oy = 0;
    gdk_window_get_origin(from, &fx, &fy);
    gdk_window_get_origin(own, &ox, &oy);
    x += fx - ox;
    y += fy - oy;
  }
  // A widget without a window of its own draws in its parent's, so the point is still relative to
  // that window until the allocation's offset is taken off.
  if (!gtk_widget_get_has_window(widget)) {
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    x -= allocation.x;
    y -= allocation.y;
  }
  out.x = x;
  out.y = y;
  out.width = gtk_widget_get_allocated_width(widget);
  out.height = gtk_widget_get_allocated_height(widget);
  out.zoom_level = webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(widget));
  return true;
}

InputModifiers modifiers_of(guint state) {
  InputModifiers m;
  m.shift = (state & GDK_SHIFT_MASK) != 0;
  m.control = (state & GDK_CONTROL_MASK) != 0;
  // X11 reports the Super key as Mod4; GDK's virtual Super bit is set only where it is mapped.
  m.super = (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0;
  return m;
}

// Asks for the source device, the physical one, since the event's own device may be the merged
// pointer. An unknown device counts as not precise.
bool precise_source(const GdkEvent* event) {
  GdkDevice* device = gdk_event_get_source_device(event);
  if (!device) return false;
  GdkInputSource source = gdk_device_get_source(device);
  return source == GDK_SOURCE_TOUCHPAD || source == GDK_SOURCE_TRACKPOINT;
}

// No payload means nothing to send. The script runs without a callback, so its result and any
// error go unnoticed.
void deliver(GtkWidget* widget, const std::optional<CanvasInputPayload>& payload) {
  if (!payload) return;
  std::string script = canvas_input_script(*payload);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(widget), script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean on_event(GtkWidget* widget, GdkEvent* event, gpointer data) {
  auto* bridge = static_cast<Bridge*>(data);
  switch (event->type) {
    case GDK_SCROLL: {
      const GdkEventScroll& e = event->scroll;
      ScrollSample sample;
      if (!view_point(widget, event, e.x, e.y, sample.at)) return GDK_EVENT_PROPAGATE;
      switch (e.direction) {
        case GDK_SCROLL_UP:
          sample.direction = ScrollDirection::up;
          break;
        case GDK_SCROLL_DOWN:
          sample.direction = ScrollDirection::down;
          break;
        case GDK_SCROLL_LEFT:
          sample.direction = ScrollDirection::left;
          break;
        case GDK_SCROLL_RIGHT:
          sample.direction = ScrollDirection::right;
          break;
        // Only smooth scrolls carry deltas; for the four stepped directions the sample keeps its
        // default deltas and precision.
        case GDK_SCROLL_SMOOTH:
          sample.direction = ScrollDirection::smooth;
          sample.delta_x = e.delta_x;
          sample.delta_y = e.delta_y;
          sample.precise = precise_source(event);
          break;
      }
      sample.modifiers = modifiers_of(e.state);
      deliver(widget, bridge->mapper.scroll(sample));
      return GDK_EVENT_PROPAGATE;  // the page ignores its own wheel event when the bridge is on
    }
    case GDK_TOUCHPAD_PINCH: {
      const GdkEventTouchpadPinch& e = event->touchpad_pinch;
      PinchSample sample;
      // Stopped even when it cannot be placed, or the view would zoom by itself.
      if (!view_point(widget, event, e.x, e.y, sample.at)) return GDK_EVENT_STOP;
      switch (e.phase) {
        case GDK_TOUCHPAD_GESTURE_PHASE_BEGIN:
          sample.phase = PinchPhase::begin;
          break;
        case GDK_TOUCHPAD_GESTURE_PHASE_UPDATE:
          sample.phase = PinchPhase::update;
          break;
        case GDK_TOUCHPAD_GESTURE_PHASE_END:
          sample.phase = PinchPhase::end;
          break;
        default:
          sample.phase = PinchPhase::cancel;
          break;
      }
      // GDK gives the scale relative to the start of the gesture, not to the previous update: 1.5
      // is half as large again as at the beginning.
      sample.scale = e.scale;
      deliver(widget, bridge->mapper.pinch(sample));
      return GDK_EVENT_STOP;  // the view's own pinch zoom never acts
    }
    default:
      return GDK_EVENT_PROPAGATE;
  }
}

}  // namespace

void attach_canvas_input(WebKitWebView* view) {
  // A second attach would replace the stored bridge and free it while the first handler still
  // points to it.
  if (!view || has_canvas_input(view)) return;
  auto* bridge = new Bridge();
  // The view owns the bridge from here on and deletes it when it is finalized; the handler only
  // borrows the pointer.
  g_object_set_data_full(G_OBJECT(view), kDataKey, bridge, delete_bridge);
  GtkWidget* widget = GTK_WIDGET(view);
  gtk_widget_add_events(widget, GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_TOUCHPAD_GESTURE_MASK);
  // Before the view's own handler of the "event" signal, which feeds its pinch zoom.
  g_signal_connect(view, "event", G_CALLBACK(on_event), bridge);
}

bool has_canvas_input(WebKitWebView* view) {
  return view && g_object_get_data(G_OBJECT(view), kDataKey) != nullptr;
}

}  // namespace kd::platform::gtk
