// The bare WebKitGTK program the start-up benchmark pairs the program with: one window of the main
// window's size showing a static page, in a view set up as the program sets up its own (its page
// settings and its choice of where pages paint, platform/gtk/page_settings.hpp), so the floor paints
// as the program does on the machine it runs on. Prints "painting on-cpu" (painted on the CPU and
// shown without compositing layers) or "painting layers" (WebKit's default: composited in layers
// through GL), then "painted <ms> <origin>" (wall clock, ms since the epoch: the page's first frame
// after its content is painted, and its navigation start), then idles until ended.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "platform/gtk/page_settings.hpp"

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset='utf-8'><title></title></head>"
    "<body style='font: 16px sans-serif; margin: 40px'><h1>A static page</h1>"
    "<p>Some text and nothing else: what any web view costs to start and to keep.</p>"
    "<script>requestAnimationFrame(() => requestAnimationFrame(() => {"
    "document.title = 'painted ' + (performance.timeOrigin + performance.now()) + ' ' + performance.timeOrigin; }));</script></body></html>";

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  if (title != nullptr && g_str_has_prefix(title, "painted ")) {
    std::printf("%s\n", title);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Chosen before GTK and the first web process start, as the program chooses.
  const kd::platform::gtk::PagePainting painting = kd::platform::gtk::choose_page_painting();
  std::printf("painting %s\n", painting.on_cpu ? "on-cpu" : "layers");
  std::fflush(stdout);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 960);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  kd::platform::gtk::add_page_painting_script(content, painting);
  WebKitSettings* settings = kd::platform::gtk::new_page_settings(painting);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
