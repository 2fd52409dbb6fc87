#include "platform/gtk/view_tooltips.hpp"

namespace kd::platform::gtk {

namespace {

constexpr const char* kHeldOff = "kd-tooltips-held-off";
constexpr const char* kGated = "kd-tooltips-gated";

// Runs before WebKit's own handler: while the tooltips are held off the query ends here, unanswered,
// and GTK shows none (or takes down the one shown).
gboolean on_query_tooltip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer) {
  if (g_object_get_data(G_OBJECT(widget), kHeldOff) != nullptr) g_signal_stop_emission_by_name(widget, "query-tooltip");
  return FALSE;
}

}  // namespace

void gate_view_tooltips(WebKitWebView* view) {
  if (view == nullptr || g_object_get_data(G_OBJECT(view), kGated) != nullptr) return;
  g_object_set_data(G_OBJECT(view), kGated, GINT_TO_POINTER(1));
  g_signal_connect(view, "query-tooltip", G_CALLBACK(on_query_tooltip), nullptr);
}

void show_view_tooltips(WebKitWebView* view, bool shown) {
  if (view == nullptr || view_tooltips_shown(view) == shown) return;
  g_object_set_data(G_OBJECT(view), kHeldOff, shown ? nullptr : GINT_TO_POINTER(1));
  // Asks again at once: a tooltip on the screen goes when they are held off.
  if (!shown) gtk_widget_trigger_tooltip_query(GTK_WIDGET(view));
}

bool view_tooltips_shown(WebKitWebView* view) {
  return view == nullptr || g_object_get_data(G_OBJECT(view), kHeldOff) == nullptr;
}

}  // namespace kd::platform::gtk
