#include "platform/gtk/gtk_presentation.hpp"

#include <array>

namespace kd::platform::gtk {

namespace {

constexpr const char* kBandKey = "kd-resize-band";
constexpr const char* kAskedAppearanceKey = "kd-asked-appearance";
constexpr int kBandPixels = 3;

struct Band {
  GtkWidget* window = nullptr;
  std::array<GtkWidget*, 4> strips{};
  SizeLimits limits;
};

void free_band(gpointer data) { delete static_cast<Band*>(data); }

// The window's client area and the pointer, both in root coordinates; a pointer on pixel (c, r) is
// taken at the pixel's centre so the band covers three pixels on every side.
bool locate(Band& band, double x_root, double y_root, Rect& frame, Point& point) {
  GdkWindow* gdk = gtk_widget_get_window(band.window);
  if (gdk == nullptr) return false;
  int ox = 0, oy = 0;
  gdk_window_get_origin(gdk, &ox, &oy);
  frame = {static_cast<double>(ox), static_cast<double>(oy), static_cast<double>(gdk_window_get_width(gdk)),
           static_cast<double>(gdk_window_get_height(gdk))};
  point = {x_root + 0.5, y_root + 0.5};
  return true;
}

// Resizing by the band is offered while the window is active, shown, not full screen and resizable.
bool managed(Band& band) {
  GtkWindow* w = GTK_WINDOW(band.window);
  GdkWindow* gdk = gtk_widget_get_window(band.window);
  if (gdk == nullptr || !gtk_widget_get_visible(band.window) || !gtk_window_is_active(w) ||
      !gtk_window_get_resizable(w)) {
    return false;
  }
  auto state = gdk_window_get_state(gdk);
  return (state & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED)) == 0;
}

void update_cursor(Band& band, GdkWindow* input, double x_root, double y_root) {
  GdkCursor* cursor = nullptr;
  Rect frame;
  Point point;
  if (managed(band) && locate(band, x_root, y_root, frame, point)) {
    unsigned position = resize_edge(frame, point);
    unsigned directions = position ? resize_directions(position, frame, band.limits) : 0;
    if (const char* name = resize_cursor_name(position, directions)) {
      cursor = gdk_cursor_new_from_name(gdk_window_get_display(input), name);
    }
  }
  gdk_window_set_cursor(input, cursor);
  if (cursor) g_object_unref(cursor);
}

gboolean on_crossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  auto* band = static_cast<Band*>(data);
  if (event->type == GDK_LEAVE_NOTIFY) {
    gdk_window_set_cursor(event->window, nullptr);
  } else {
    update_cursor(*band, event->window, event->x_root, event->y_root);
  }
  return FALSE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  update_cursor(*static_cast<Band*>(data), event->window, event->x_root, event->y_root);
  return TRUE;
}

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* band = static_cast<Band*>(data);
  if (event->type != GDK_BUTTON_PRESS || event->button != 1) return TRUE;
  Rect frame;
  Point point;
  if (!managed(*band) || !locate(*band, event->x_root, event->y_root, frame, point)) return TRUE;
  unsigned position = resize_edge(frame, point);
  if (position == 0 || resize_directions(position, frame, band->limits) == 0) return TRUE;
  gdk_window_set_cursor(event->window, nullptr);
  gtk_window_begin_resize_drag(GTK_WINDOW(band->window), gdk_edge(position), static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

gboolean swallow(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

// The appearance last asked of the settings: -1 the system's (also when never asked), 0 light, 1 dark.
int asked_appearance(GtkSettings* settings) {
  gpointer mark = g_object_get_data(G_OBJECT(settings), kAskedAppearanceKey);
  return mark == nullptr ? -1 : GPOINTER_TO_INT(mark) - 2;
}

Band* attach_band(GtkWidget* window) {
  if (auto* band = static_cast<Band*>(g_object_get_data(G_OBJECT(window), kBandKey))) return band;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  if (child == nullptr || !GTK_IS_OVERLAY(child)) return nullptr;
  auto* band = new Band{window, {}, {}};
  g_object_set_data_full(G_OBJECT(window), kBandKey, band, free_band);
  // Left, right, top, bottom: thin input-only boxes above the web view.
  const GtkAlign halign[] = {GTK_ALIGN_START, GTK_ALIGN_END, GTK_ALIGN_FILL, GTK_ALIGN_FILL};
  const GtkAlign valign[] = {GTK_ALIGN_FILL, GTK_ALIGN_FILL, GTK_ALIGN_START, GTK_ALIGN_END};
  for (std::size_t i = 0; i < band->strips.size(); ++i) {
    GtkWidget* strip = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(strip), FALSE);
    gtk_event_box_set_above_child(GTK_EVENT_BOX(strip), TRUE);
    gtk_widget_set_halign(strip, halign[i]);
    gtk_widget_set_valign(strip, valign[i]);
    gtk_widget_set_size_request(strip, i < 2 ? kBandPixels : -1, i < 2 ? -1 : kBandPixels);
    gtk_widget_add_events(strip, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                     GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK);
    g_signal_connect(strip, "button-press-event", G_CALLBACK(on_press), band);
    g_signal_connect(strip, "button-release-event", G_CALLBACK(swallow), nullptr);
    g_signal_connect(strip, "motion-notify-event", G_CALLBACK(on_motion), band);
    g_signal_connect(strip, "enter-notify-event", G_CALLBACK(on_crossing), band);
    g_signal_connect(strip, "leave-notify-event", G_CALLBACK(on_crossing), band);
    g_signal_connect(strip, "scroll-event", G_CALLBACK(swallow), nullptr);
    gtk_widget_set_no_show_all(strip, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(child), strip);
    band->strips[i] = strip;
  }
  return band;
}

}  // namespace

GdkWindowEdge gdk_edge(unsigned position) {
  const bool top = position & kResizeTop, bottom = position & kResizeBottom;
  const bool left = position & kResizeLeft, right = position & kResizeRight;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  return GDK_WINDOW_EDGE_EAST;
}

void present_window(GtkWidget* window, bool immersive, int appearance, const SizeLimits& limits) {
  if (window == nullptr || !GTK_IS_WINDOW(window)) return;
  if (static_cast<bool>(gtk_window_get_decorated(GTK_WINDOW(window))) == immersive) {
    gtk_window_set_decorated(GTK_WINDOW(window), !immersive);
  }
  // Setting or resetting the dark preference reloads the theme of every window, 10 to 50 ms of the
  // main thread even when the value stays the same: the settings carry what was last asked of them
  // (no mark: nothing, the system's), and asking the same again leaves them alone. Asking for the
  // value the settings already hold leaves them alone too: the first light window of a start asks
  // for the value the settings begin with, while the page's first calls wait for the main thread.
  GtkSettings* settings = gtk_settings_get_default();
  const int asked = appearance < 0 ? -1 : (appearance != 0 ? 1 : 0);
  if (settings != nullptr && asked != asked_appearance(settings)) {
    if (asked < 0) {
      gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    } else {
      gboolean dark = FALSE;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
      if ((dark != FALSE) != (asked != 0)) {
        g_object_set(settings, "gtk-application-prefer-dark-theme", asked != 0 ? TRUE : FALSE, nullptr);
      }
    }
    // Kept as the code plus two: a null mark is the system's.
    g_object_set_data(G_OBJECT(settings), kAskedAppearanceKey, GINT_TO_POINTER(asked + 2));
  }
  if (Band* band = attach_band(window)) {
    band->limits = limits;
    for (GtkWidget* strip : band->strips) gtk_widget_set_visible(strip, immersive);
  }
}

}  // namespace kd::platform::gtk
