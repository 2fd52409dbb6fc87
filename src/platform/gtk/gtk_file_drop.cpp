#include "platform/gtk/gtk_file_drop.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "platform/file_drop.hpp"

namespace kd::platform::gtk {

namespace {

constexpr const char* kDropDataKey = "kd-file-drop";

struct DropBridge {
  std::function<void(std::string)> deliver;
  // The drag from another program whose address list names local files, while it lasts.
  GdkDragContext* context = nullptr;
  std::string uri_list;

  ~DropBridge() { forget(); }
  void track(GdkDragContext* drag, std::string list) {
    if (drag != context) {
      forget();
      context = GDK_DRAG_CONTEXT(g_object_ref(drag));
    }
    uri_list = std::move(list);
  }
  void forget() {
    if (context != nullptr) g_object_unref(context);
    context = nullptr;
    uri_list.clear();
  }
};

// A drag that started in another program (a drag of this program has its source widget here).
bool from_another_program(GdkDragContext* drag) { return gtk_drag_get_source_widget(drag) == nullptr; }

// Sees the address list WebKit asked for while the drag moves over the view; WebKit gets it too.
void on_data_received(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint, guint,
                      gpointer user) {
  auto* bridge = static_cast<DropBridge*>(user);
  if (!from_another_program(drag)) return;
  if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
  const guchar* bytes = gtk_selection_data_get_data(data);
  const gint length = gtk_selection_data_get_length(data);
  std::string list = bytes != nullptr && length > 0 ? std::string(reinterpret_cast<const char*>(bytes), length) : "";
  try {
    if (names_local_files(list)) {
      bridge->track(drag, std::move(list));
    } else if (bridge->context == drag) {
      bridge->forget();
    }
  } catch (...) {
    bridge->forget();
  }
}

// A drop of local files from another program: taken from WebKit and handed to the page.
gboolean on_drop(GtkWidget* widget, GdkDragContext* drag, gint x, gint y, guint time, gpointer user) {
  auto* bridge = static_cast<DropBridge*>(user);
  if (bridge->context != drag) return FALSE;
  std::string list = std::move(bridge->uri_list);
  bridge->forget();
  // The page's drop effect during the drag: none (a busy collector, a drop outside the board)
  // refuses the drop.
  const bool accepted = gdk_drag_context_get_selected_action(drag) != 0;
  if (accepted) {
    try {
      double zoom = webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(widget));
      if (!(zoom > 0)) zoom = 1;
      bridge->deliver(file_drop_payload(examine_drop(parse_uri_list(list)), x / zoom, y / zoom));
    } catch (...) {
    }
  }
  gtk_drag_finish(drag, accepted ? TRUE : FALSE, FALSE, time);
  return TRUE;
}

void free_bridge(gpointer data) { delete static_cast<DropBridge*>(data); }

}  // namespace

void attach_file_drop(WebKitWebView* view, std::function<void(std::string payload)> deliver) {
  if (view == nullptr || g_object_get_data(G_OBJECT(view), kDropDataKey) != nullptr) return;
  auto* bridge = new DropBridge;
  bridge->deliver = std::move(deliver);
  g_object_set_data_full(G_OBJECT(view), kDropDataKey, bridge, free_bridge);
  // Connected before WebKit's own handlers run: the drop handler answers first and, for a drop it
  // takes, stops the signal there.
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data_received), bridge);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), bridge);
}

}  // namespace kd::platform::gtk
