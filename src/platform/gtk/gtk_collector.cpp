#include "platform/gtk/gtk_collector.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
// Xlib's macro would hide our own Status type.
#undef Status

#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/gtk_presentation.hpp"
#include "platform/gtk/main_loop.hpp"
#include "platform/gtk/view_tooltips.hpp"

namespace kd::platform::gtk {

namespace {

bool is_x11() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

int px(double v) { return static_cast<int>(std::lround(v)); }

// How long a worker waits for the main loop to place or make the panel.
constexpr std::chrono::seconds kMainLoopWait{30};

// Runs `f` on the main loop and waits for its result; `on_failure` when it threw or the main loop
// did not get to it in time.
template <class T>
T run_on_main(const HostWindows& host, std::function<T()> f, T on_failure) {
  auto result = call_on_main<T>(host.main_thread, kMainLoopWait, std::move(f));
  return result ? std::move(*result) : std::move(on_failure);
}

struct EventFree {
  void operator()(GdkEvent* e) const noexcept { gdk_event_free(e); }
};

struct Panel {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* layout = nullptr;
  bool configured = false;
  Rect frame;
  bool expanded = false;
  bool expands_left = true;
  std::function<void(int)> action;
  CollectorInput input;
  int click_count = 1;
  // Its menu is open (the pointer crosses into and out of the menu meanwhile).
  bool menu_open = false;
  // The last press, when it was of the right button and no menu has opened since: the press the
  // page's request for a menu comes from.
  std::unique_ptr<GdkEvent, EventFree> menu_press;
};

// ---- X11 window properties ------------------------------------------------------------------------

std::vector<unsigned long> cardinal_property(Display* d, Window w, const char* name, Atom type) {
  Atom prop = XInternAtom(d, name, True);
  if (prop == None) return {};
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 4096, False, type, &actual, &format, &count, &after, &data) != Success) {
    return {};
  }
  std::vector<unsigned long> out;
  if (data != nullptr && format == 32) {
    auto* values = reinterpret_cast<unsigned long*>(data);
    out.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

bool has_atom(Display* d, const std::vector<unsigned long>& atoms, const char* name) {
  Atom atom = XInternAtom(d, name, True);
  if (atom == None) return false;
  for (unsigned long a : atoms) {
    if (a == atom) return true;
  }
  return false;
}

// An ordinary application window (the product's window layer 0): no dock, desktop, menu or other
// special type, not kept above others, not minimised, not fully transparent, shown.
bool ordinary_window(Display* d, Window w) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(d, w, &attributes) || attributes.map_state != IsViewable) return false;
  auto types = cardinal_property(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  if (!types.empty() && !has_atom(d, types, "_NET_WM_WINDOW_TYPE_NORMAL") &&
      !has_atom(d, types, "_NET_WM_WINDOW_TYPE_DIALOG")) {
    return false;
  }
  auto state = cardinal_property(d, w, "_NET_WM_STATE", XA_ATOM);
  if (has_atom(d, state, "_NET_WM_STATE_HIDDEN") || has_atom(d, state, "_NET_WM_STATE_ABOVE")) return false;
  auto opacity = cardinal_property(d, w, "_NET_WM_WINDOW_OPACITY", XA_CARDINAL);
  return opacity.empty() || (opacity.front() & 0xFFFFFFFFul) != 0;
}

bool window_rect(Display* d, Window w, Rect& rect) {
  Window root = None, child = None;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, w, &root, &x, &y, &width, &height, &border, &depth)) return false;
  int rx = 0, ry = 0;
  if (!XTranslateCoordinates(d, w, root, 0, 0, &rx, &ry, &child)) return false;
  rect = {static_cast<double>(rx), static_cast<double>(ry), static_cast<double>(width), static_cast<double>(height)};
  return true;
}

// Monitors in X pixels (GDK's application pixels times the scale).
std::vector<Rect> device_screens() {
  std::vector<Rect> out;
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; display != nullptr && i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    double scale = gdk_monitor_get_scale_factor(monitor);
    out.push_back({g.x * scale, g.y * scale, g.width * scale, g.height * scale});
  }
  return out;
}

bool fullscreen_in_front() {
  GdkDisplay* gdisplay = gdk_display_get_default();
  Display* d = GDK_DISPLAY_XDISPLAY(gdisplay);
  Window root = DefaultRootWindow(d);
  auto active = cardinal_property(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (active.empty() || active.front() == None) return false;
  const Window front = active.front();
  if (has_atom(d, cardinal_property(d, front, "_NET_WM_STATE", XA_ATOM), "_NET_WM_STATE_FULLSCREEN")) return true;

  // Every window of the application in front (the same process, or the front window alone when
  // its process is not known) that covers a whole display.
  auto pid = cardinal_property(d, front, "_NET_WM_PID", XA_CARDINAL);
  std::vector<unsigned long> candidates{front};
  if (!pid.empty()) {
    candidates = cardinal_property(d, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    if (candidates.empty()) candidates = cardinal_property(d, root, "_NET_CLIENT_LIST", XA_WINDOW);
    if (candidates.empty()) candidates = {front};
  }
  const auto screens = device_screens();
  for (unsigned long w : candidates) {
    if (!pid.empty()) {
      auto owner = cardinal_property(d, w, "_NET_WM_PID", XA_CARDINAL);
      if (owner.empty() || owner.front() != pid.front()) continue;
    }
    Rect rect;
    if (!ordinary_window(d, w) || !window_rect(d, w, rect)) continue;
    for (const Rect& screen : screens) {
      if (covers_display(rect, screen)) return true;
    }
  }
  return false;
}

// ---- The desktop layer ------------------------------------------------------------------------------

class GtkDesktop;
GtkDesktop* g_event_owner = nullptr;
void gtk_default_event(GdkEvent* event, gpointer) { gtk_main_do_event(event); }
void on_gdk_event(GdkEvent* event, gpointer data);

struct MenuChoice {
  std::function<void(int)> action;
  int code;
};

void free_choice(gpointer data, GClosure*) { delete static_cast<MenuChoice*>(data); }

void on_menu_choice(GtkMenuItem*, gpointer data) {
  auto* choice = static_cast<MenuChoice*>(data);
  try {
    if (choice->action) choice->action(choice->code);
  } catch (...) {
    // No exception may cross into GTK.
  }
}

gboolean destroy_menu(gpointer menu) {
  gtk_widget_destroy(GTK_WIDGET(menu));
  return G_SOURCE_REMOVE;
}

void on_menu_deactivate(GtkMenuShell* menu, gpointer) {
  // The chosen item is activated after the menu closes; destroy the menu once that has run.
  g_idle_add(destroy_menu, menu);
}

class GtkDesktop final : public DesktopWindows {
 public:
  explicit GtkDesktop(HostWindows host) : host_(std::move(host)) {}

  ~GtkDesktop() override {
    if (g_event_owner == this) {
      gdk_event_handler_set(gtk_default_event, nullptr, nullptr);
      g_event_owner = nullptr;
    }
  }

  void present_window(std::string_view label, bool immersive, int appearance) override {
    // The collector keeps its own panel form.
    if (panel(label) != nullptr) return;
    GtkWidget* window = host_.window(label);
    if (window == nullptr) return;
    present_window_frame(window, immersive, appearance, host_.limits(label));
  }

  Status create_collector_window(const CollectorWindowSpec& spec) override {
    return run_on_main<Status>(
        host_, [this, spec]() -> Status { return create_on_main(spec); },
        fail("the collector window could not be created"));
  }

  void configure_collector(std::string_view label) override {
    Panel* p = panel(label);
    if (p == nullptr || p->configured || p->window == nullptr) return;
    GtkWidget* view = GTK_WIDGET(p->view);
    GtkWidget* parent = gtk_widget_get_parent(view);
    if (parent == nullptr) return;
    // The web view keeps its full width inside a layout that shows the part the panel uncovers.
    g_object_ref(view);
    gtk_container_remove(GTK_CONTAINER(parent), view);
    p->layout = gtk_layout_new(nullptr, nullptr);
    gtk_widget_set_app_paintable(p->layout, TRUE);
    gtk_widget_set_size_request(view, static_cast<int>(kCollectorViewWidth), static_cast<int>(kCollectorSize));
    gtk_layout_put(GTK_LAYOUT(p->layout), view, px(collector_view_x(kCollectorSize, true)), 0);
    g_object_unref(view);
    if (GTK_IS_BOX(parent)) {
      gtk_box_pack_start(GTK_BOX(parent), p->layout, TRUE, TRUE, 0);
    } else {
      gtk_container_add(GTK_CONTAINER(parent), p->layout);
    }
    gtk_widget_show_all(p->layout);
    const auto screens = screen_rects();
    p->frame = initial_collector_frame(screens.empty() ? Rect{} : screens.front());
    p->expanded = false;
    p->expands_left = true;
    apply_frame(*p);
    gtk_widget_hide(p->window);
    p->configured = true;
  }

  void install_collector_input(std::string_view label, std::function<void(int)> action) override {
    Panel* p = panel(label);
    if (p == nullptr || !p->configured || p->action) return;  // `action` is released here
    p->action = std::move(action);
    if (g_event_owner == nullptr) {
      g_event_owner = this;
      gdk_event_handler_set(on_gdk_event, this, nullptr);
    }
  }

  bool collector_layout(std::string_view label, bool expanded, bool snap, double width) override {
    std::string name(label);
    return run_on_main<bool>(
        host_,
        [this, name, expanded, snap, width] {
          Panel* p = panel(name);
          if (p == nullptr || !p->configured) return false;
          auto placed = kd::platform::collector_layout(screen_rects(), p->frame, p->expanded, p->expands_left,
                                                        expanded, snap, width);
          p->frame = placed.frame;
          p->expanded = expanded;
          p->expands_left = placed.expands_left;
          apply_frame(*p);
          gdk_display_flush(gdk_display_get_default());
          return placed.expands_left;
        },
        false);
  }

  void collector_visible(std::string_view label, bool visible) override {
    GtkWidget* window = host_.window(label);
    if (window == nullptr) return;
    const bool shown = gtk_widget_get_visible(window);
    if (visible && !shown) {
      if (Panel* p = panel(label); p != nullptr && p->configured) apply_frame(*p);
      gtk_widget_show(window);
      if (GdkWindow* gdk = gtk_widget_get_window(window)) gdk_window_raise(gdk);
    } else if (!visible && shown) {
      gtk_widget_hide(window);
    }
  }

  bool collector_pointer_inside(std::string_view label) override {
    GtkWidget* window = host_.window(label);
    if (window == nullptr || !gtk_widget_get_visible(window) || !is_x11()) return false;
    return pointer_over(window);
  }

  // Whether the pointer is over the shown window.
  static bool pointer_over(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (gdk == nullptr || (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return false;
    int x = 0, y = 0, ox = 0, oy = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gdk_window_get_origin(gdk, &ox, &oy);
    const int w = gdk_window_get_width(gdk), h = gdk_window_get_height(gdk);
    return x >= ox && x < ox + w && y >= oy && y < oy + h;
  }

  bool fullscreen_foreground() override {
    if (!is_x11()) return false;
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    bool result = false;
    try {
      result = fullscreen_in_front();
    } catch (...) {
      result = false;
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    return result;
  }

  void collector_menu(std::string_view label, const std::array<std::string, 4>& titles) override {
    Panel* p = panel(label);
    if (p == nullptr || !p->action || p->window == nullptr) return;
    GdkWindow* gdk = gtk_widget_get_window(p->window);
    if (gdk == nullptr) return;
    GtkWidget* menu = gtk_menu_new();
    const int codes[] = {kCollectorDoubleClick, kCollectorMenuSettings, kCollectorMenuHide, kCollectorMenuQuit};
    for (std::size_t i = 0; i < titles.size(); ++i) {
      if (i == 3) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      GtkWidget* item = gtk_menu_item_new_with_label(titles[i].c_str());
      g_signal_connect_data(item, "activate", G_CALLBACK(on_menu_choice), new MenuChoice{p->action, codes[i]},
                            free_choice, static_cast<GConnectFlags>(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    g_signal_connect(menu, "deactivate", G_CALLBACK(on_menu_deactivate), nullptr);
    g_signal_connect(menu, "deactivate", G_CALLBACK(on_panel_menu_closed), p);
    gtk_widget_show_all(menu);
    // The panel's tooltip would stay over the menu, and come back when it closes with the pointer
    // still on the panel: it is held off until the pointer has left the panel after the menu.
    p->menu_open = true;
    show_view_tooltips(p->view, false);
    GdkRectangle at{0, 0, 1, 1};
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
      gdk_window_get_device_position(gdk, pointer, &at.x, &at.y, nullptr);
    }
    // The menu opens from the press that asked for it, as a menu does: the release of that same
    // click then leaves it open, wherever it falls, instead of closing it at once when the page
    // answered before the button came up. The press is used once; a menu with none (from the
    // keyboard) grabs with the current time.
    std::unique_ptr<GdkEvent, EventFree> press = std::move(p->menu_press);
    gtk_menu_popup_at_rect(GTK_MENU(menu), gdk, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, press.get());
  }

  // The panel's share of GDK's events; true when the event is consumed.
  bool filter(GdkEvent* event) {
    switch (event->type) {
      case GDK_BUTTON_PRESS:
      case GDK_2BUTTON_PRESS:
      case GDK_3BUTTON_PRESS:
      case GDK_BUTTON_RELEASE:
      case GDK_MOTION_NOTIFY:
        break;
      default:
        return false;
    }
    if (event->any.window == nullptr) return false;
    GdkWindow* top = gdk_window_get_toplevel(event->any.window);
    for (auto& [name, p] : panels_) {
      if (p->action && p->window && gtk_widget_get_window(p->window) == top) return handle(*p, event);
    }
    return false;
  }

 private:
  static void present_window_frame(GtkWidget* window, bool immersive, int appearance, const SizeLimits& limits) {
    kd::platform::gtk::present_window(window, immersive, appearance, limits);
  }

  Panel* panel(std::string_view label) {
    auto it = panels_.find(label);
    return it == panels_.end() ? nullptr : it->second.get();
  }

  Status create_on_main(const CollectorWindowSpec& spec) {
    if (host_.window(spec.label) != nullptr) return ok();
    config::WindowConfig wc;
    wc.label = spec.label;
    wc.page = spec.page;
    wc.title = spec.title;
    wc.width = wc.height = wc.min_width = wc.min_height = spec.size;
    wc.resizable = false;
    wc.decorations = false;
    wc.visible = false;
    wc.transparent = true;
    wc.focus = false;
    wc.center = false;
    KD_TRY(host_.create(wc));
    GtkWidget* window = host_.window(spec.label);
    WebKitWebView* view = host_.web_view(spec.label);
    if (window == nullptr || view == nullptr) return fail("the collector window could not be created");

    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_stick(w);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_resizable(w, FALSE);
    gtk_widget_set_size_request(window, spec.size, spec.size);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
      gtk_widget_set_visual(window, rgba);
    }
    gtk_widget_set_app_paintable(window, TRUE);
    give_widest_shape(window);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);

    auto p = std::make_unique<Panel>();
    p->label = spec.label;
    p->window = window;
    p->view = view;
    p->frame = {0, 0, static_cast<double>(spec.size), static_cast<double>(spec.size)};
    g_signal_connect(window, "destroy", G_CALLBACK(on_panel_destroyed), p.get());
    g_signal_connect(window, "leave-notify-event", G_CALLBACK(on_panel_left), p.get());
    panels_[spec.label] = std::move(p);
    return ok();
  }

  // The panel's shape, for pointer input and for drawing, as wide and high as the panel ever gets.
  // Without one the shape of the window is its size, and changes with it without any notice to
  // other programs: a drag source that keeps the shapes of the windows it saw when its drag began
  // (Chromium does) takes a panel that widens under the drag for no wider than it was, and drops
  // on the window beneath. An explicit shape stays right at every width (the server clips it to
  // the window); window managers give it to the frame they put around the panel when they hear
  // of it, so it is set again each time the panel is mapped (and framed anew). GTK keeps the
  // input shape and sets it whenever the window is realized; the drawing shape goes on the X
  // window directly, as GDK would set only its clip at the present size.
  static void give_widest_shape(GtkWidget* window) {
    const cairo_rectangle_int_t widest{0, 0, static_cast<int>(kCollectorViewWidth), static_cast<int>(kCollectorSize)};
    cairo_region_t* region = cairo_region_create_rectangle(&widest);
    gtk_widget_input_shape_combine_region(window, region);
    cairo_region_destroy(region);
    g_signal_connect(window, "realize", G_CALLBACK(on_panel_realized), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(on_panel_mapped), nullptr);
    if (gtk_widget_get_realized(window)) on_panel_realized(window, nullptr);
  }
  static void set_widest_shape(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return;
    int event_base = 0, error_base = 0;
    Display* d = GDK_WINDOW_XDISPLAY(gdk);
    if (!XShapeQueryExtension(d, &event_base, &error_base)) return;
    const int scale = gdk_window_get_scale_factor(gdk);
    XRectangle widest{0, 0, static_cast<unsigned short>(kCollectorViewWidth * scale),
                      static_cast<unsigned short>(kCollectorSize * scale)};
    for (int kind : {ShapeBounding, ShapeInput}) {
      XShapeCombineRectangles(d, GDK_WINDOW_XID(gdk), kind, 0, 0, &widest, 1, ShapeSet, YXBanded);
    }
  }
  static void on_panel_realized(GtkWidget* window, gpointer) { set_widest_shape(window); }
  static gboolean on_panel_mapped(GtkWidget* window, GdkEvent*, gpointer) {
    set_widest_shape(window);
    return FALSE;
  }

  static void on_panel_menu_closed(GtkMenuShell*, gpointer data) { static_cast<Panel*>(data)->menu_open = false; }

  // The pointer left the panel once its menu had closed: its tooltips, held off by the menu, show
  // again. (The crossings that the menu's opening and closing bring are no leaving: the pointer
  // is still over the panel then.)
  static gboolean on_panel_left(GtkWidget* window, GdkEventCrossing*, gpointer data) {
    auto* p = static_cast<Panel*>(data);
    if (!p->menu_open && p->view != nullptr && !pointer_over(window)) show_view_tooltips(p->view, true);
    return FALSE;
  }

  // The host destroys its windows when the loop ends; the panel forgets them.
  static void on_panel_destroyed(GtkWidget*, gpointer data) {
    auto* p = static_cast<Panel*>(data);
    p->window = nullptr;
    p->view = nullptr;
    p->layout = nullptr;
    p->configured = false;
    p->action = nullptr;
  }

  void apply_frame(Panel& p) {
    const int w = px(p.frame.w), h = px(p.frame.h);
    GtkWindow* window = GTK_WINDOW(p.window);
    gtk_widget_set_size_request(p.window, w, h);
    gtk_window_resize(window, w, h);
    gtk_window_move(window, px(p.frame.x), px(p.frame.y));
    if (p.layout != nullptr) {
      gtk_layout_move(GTK_LAYOUT(p.layout), GTK_WIDGET(p.view), px(collector_view_x(p.frame.w, p.expands_left)), 0);
    }
  }

  bool handle(Panel& p, GdkEvent* event) {
    auto action = p.action;  // the handler may be replaced while it runs
    CollectorInput::Hooks hooks{
        [&action](int code) { action(code); },
        [&p] { return Point{p.frame.x, p.frame.y}; },
        [&p](Point to) {
          p.frame.x = to.x;
          p.frame.y = to.y;
          gtk_window_move(GTK_WINDOW(p.window), px(p.frame.x), px(p.frame.y));
        }};
    switch (event->type) {
      case GDK_BUTTON_PRESS: {
        const auto& b = event->button;
        p.menu_press.reset(b.button == 3 ? gdk_event_copy(event) : nullptr);
        if (b.button != 1) return false;
        p.click_count = 1;
        return p.input.press({b.x_root, b.y_root}, (b.state & GDK_CONTROL_MASK) != 0, hooks);
      }
      case GDK_2BUTTON_PRESS:
      case GDK_3BUTTON_PRESS: {
        if (event->button.button != 1 || !p.input.pressed()) return false;
        p.click_count = event->type == GDK_2BUTTON_PRESS ? 2 : 3;
        return true;
      }
      case GDK_MOTION_NOTIFY: {
        const auto& m = event->motion;
        if ((m.state & GDK_BUTTON1_MASK) == 0 || !p.input.pressed()) return false;
        return p.input.motion({m.x_root, m.y_root}, hooks);
      }
      case GDK_BUTTON_RELEASE: {
        const auto& b = event->button;
        if (b.button != 1) return false;
        gint interval_ms = 400;
        g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &interval_ms, nullptr);
        return p.input.release({b.x_root, b.y_root}, b.time / 1000.0, p.click_count, interval_ms / 1000.0, hooks);
      }
      default:
        return false;
    }
  }

  HostWindows host_;
  std::map<std::string, std::unique_ptr<Panel>, std::less<>> panels_;
};

void on_gdk_event(GdkEvent* event, gpointer data) {
  bool consumed = false;
  try {
    consumed = static_cast<GtkDesktop*>(data)->filter(event);
  } catch (...) {
    consumed = false;
  }
  if (!consumed) gtk_main_do_event(event);
}

}  // namespace

std::vector<Rect> screen_rects() {
  std::vector<Rect> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  auto add = [&out](GdkMonitor* monitor) {
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    out.push_back({static_cast<double>(g.x), static_cast<double>(g.y), static_cast<double>(g.width),
                   static_cast<double>(g.height)});
  };
  if (primary != nullptr) add(primary);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor != primary) add(monitor);
  }
  return out;
}

std::unique_ptr<DesktopWindows> make_gtk_desktop(HostWindows host) {
  return std::make_unique<GtkDesktop>(std::move(host));
}

}  // namespace kd::platform::gtk
