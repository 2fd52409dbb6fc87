// The bare WebKitGTK program of the side-by-side board benchmark (board_side_by_side.mjs): one window
// of the given size showing one page, with the program's own web view settings and painting choice
// (platform/gtk/page_settings.hpp), so the figures are what the program's users see. A script given
// by --script runs before the page's own; --run is an expression run after it, whose value (a promise
// of JSON-able data) is printed as one line of JSON on stdout, after which the program ends.
//   board_webkit_page --url URL --script FILE --run EXPRESSION [--width 1440] [--height 960] [--limit 600]
//                     [--layers auto|yes|no]
// --layers: the program's choice (auto), or pages shown with compositing layers or without them
// whatever the machine has (to compare the two).
// Exit status: 0 with the value printed, 1 on bad arguments, 2 when the page failed to load, 3 when
// no value came within --limit seconds.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/gtk/page_settings.hpp"

namespace {

struct Run {
  int status = 3;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  std::printf("%s\n", text);
  std::fflush(stdout);
  g_free(text);
  static_cast<Run*>(data)->status = 0;
  gtk_main_quit();
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  std::fprintf(stderr, "board_webkit_page: %s did not load: %s\n", uri, error->message);
  static_cast<Run*>(data)->status = 2;
  gtk_main_quit();
  return TRUE;
}

gboolean on_limit(gpointer) {
  std::fprintf(stderr, "board_webkit_page: no result within the limit\n");
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, script, run, layers = "auto";
  int width = 1440, height = 960, limit = 600;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--url") url = value;
    else if (key == "--script") script = value;
    else if (key == "--run") run = value;
    else if (key == "--width") width = std::atoi(value);
    else if (key == "--height") height = std::atoi(value);
    else if (key == "--limit") limit = std::atoi(value);
    else if (key == "--layers") layers = value;
    else {
      std::fprintf(stderr, "board_webkit_page: unknown argument %s\n", argv[i]);
      return 1;
    }
  }
  if (url.empty() || run.empty() || width <= 0 || height <= 0 || limit <= 0 ||
      (layers != "auto" && layers != "yes" && layers != "no")) {
    std::fprintf(stderr, "usage: board_webkit_page --url URL [--script FILE] --run EXPRESSION [--width W] [--height H] [--limit S] [--layers auto|yes|no]\n");
    return 1;
  }
  std::string source = script.empty() ? std::string() : read_file(script);
  if (!script.empty() && source.empty()) {
    std::fprintf(stderr, "board_webkit_page: cannot read %s\n", script.c_str());
    return 1;
  }
  // The value goes back through a message handler once the expression's promise settles.
  source += "\n;Promise.resolve().then(() => (" + run +
            ")).then((value) => window.webkit.messageHandlers.kdbench.postMessage(JSON.stringify(value)),"
            " (error) => window.webkit.messageHandlers.kdbench.postMessage(JSON.stringify({ error: String(error) })));\n";

  kd::platform::gtk::PagePainting painting = kd::platform::gtk::choose_page_painting();
  if (layers != "auto") painting.on_cpu = layers == "no";
  gtk_init(&argc, &argv);
  Run state;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* user_script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  kd::platform::gtk::add_page_painting_script(content, painting);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler(content, "kdbench");
  g_signal_connect(content, "script-message-received::kdbench", G_CALLBACK(on_message), &state);

  WebKitSettings* settings = kd::platform::gtk::new_page_settings(painting);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &state);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(window);
  g_timeout_add_seconds(static_cast<guint>(limit), on_limit, nullptr);
  gtk_main();
  return state.status;
}
