// Small GTK clients the main-window GUI tests run beside the program, each in a process of its own
// so that it answers the X selection requests while the test drives the pointer:
//
//   kd_gui_helper clipboard-image PNG STATUS     owns the clipboard with the image until ended
//   kd_gui_helper clipboard-text FILE STATUS     owns the clipboard with the file's UTF-8 text
//   kd_gui_helper clipboard-offer TYPE FILE TEXT STATUS
//                                                owns the clipboard offering the file's bytes as
//                                                the one type TYPE (a picture as only
//                                                "image/jpeg", say), and TEXT as text unless empty
//   kd_gui_helper drag-source FILE X Y STATUS    a 120 x 120 window at X, Y whose press starts a
//                                                drag of FILE (text/uri-list); a FILE named
//                                                *.list holds the paths of the files to drag,
//                                                one a line
//   kd_gui_helper drag-web-image URL HTML X Y STATUS
//                                                the same window dragging a picture of a web page
//                                                as browsers offer it: its address (text/uri-list,
//                                                _NETSCAPE_URL, text/plain) and the page's markup
//                                                of it (text/html, the file HTML)
//   kd_gui_helper drag-like-chromium URL HTML X Y STATUS
//                                                the same, dragged as Chromium drags on X11: its
//                                                targets, its XDND messages and its window finder
//                                                (xdnd_source.cpp)
//
// STATUS receives one line per event ("ready", "drag-begin", "drag-end", "drag-failed ..."; the
// Chromium-like drag also names the windows it enters, leaves and drops on).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string status_path;

void status(const std::string& line) {
  std::ofstream out(status_path, std::ios::app);
  out << line << "\n";
}

int clipboard_image(const char* png) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png, &error);
  if (pixbuf == nullptr) {
    status(std::string("error ") + (error != nullptr ? error->message : "unreadable image"));
    return 1;
  }
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_image(clipboard, pixbuf);
  g_object_unref(pixbuf);
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  status("ready");
  gtk_main();
  return 0;
}

int clipboard_text(const char* file) {
  gchar* text = nullptr;
  GError* error = nullptr;
  if (!g_file_get_contents(file, &text, nullptr, &error)) {
    status(std::string("error ") + (error != nullptr ? error->message : "unreadable file"));
    return 1;
  }
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text, -1);
  g_free(text);
  status("ready");
  gtk_main();
  return 0;
}

// What clipboard-offer offers: the bytes under one type, and text.
struct Offered {
  std::string bytes;
  std::string text;
};

enum OfferInfo : guint { kOfferedBytes, kOfferedText };

void on_offer_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
  const auto* offered = static_cast<const Offered*>(user);
  if (info == kOfferedText) {
    gtk_selection_data_set_text(data, offered->text.data(), static_cast<gint>(offered->text.size()));
  } else {
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(offered->bytes.data()), static_cast<gint>(offered->bytes.size()));
  }
}

int clipboard_offer(const char* type, const char* file, const char* text) {
  gchar* bytes = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(file, &bytes, &length, &error)) {
    status(std::string("error ") + (error != nullptr ? error->message : "unreadable file"));
    return 1;
  }
  auto* offered = new Offered{std::string(bytes, length), text};
  g_free(bytes);
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add(list, gdk_atom_intern(type, FALSE), 0, kOfferedBytes);
  if (!offered->text.empty()) gtk_target_list_add_text_targets(list, kOfferedText);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  const gboolean taken = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), on_offer_get,
                                                     nullptr, offered);
  gtk_target_table_free(targets, count);
  gtk_target_list_unref(list);
  if (!taken) {
    status("error the clipboard was not taken");
    return 1;
  }
  status("ready");
  gtk_main();
  return 0;
}

struct DragSource {
  std::vector<std::string> uris;
  std::string html;  // empty: a file drag
};

enum Target : guint { kUriList, kHtml, kNetscapeUrl, kText };

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer user) {
  auto* source = static_cast<DragSource*>(user);
  switch (info) {
    case kUriList: {
      std::vector<const gchar*> uris;
      for (const auto& uri : source->uris) uris.push_back(uri.c_str());
      uris.push_back(nullptr);
      gtk_selection_data_set_uris(data, const_cast<gchar**>(uris.data()));
      break;
    }
    case kHtml:
      gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                             reinterpret_cast<const guchar*>(source->html.data()), static_cast<gint>(source->html.size()));
      break;
    case kNetscapeUrl: {
      const std::string line = source->uris.front() + "\n" + source->uris.front();
      gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                             reinterpret_cast<const guchar*>(line.data()), static_cast<gint>(line.size()));
      break;
    }
    default:
      gtk_selection_data_set_text(data, source->uris.front().c_str(), -1);
  }
}

void on_drag_begin(GtkWidget*, GdkDragContext*, gpointer) { status("drag-begin"); }
void on_drag_end(GtkWidget*, GdkDragContext*, gpointer) { status("drag-end"); }
gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer) {
  status("drag-failed " + std::to_string(static_cast<int>(result)));
  return FALSE;
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  status("ready");
  return FALSE;
}

int drag_window(DragSource& source, int x, int y) {

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "kd-drag-source");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_move(GTK_WINDOW(window), x, y);
  GtkWidget* area = gtk_event_box_new();
  GtkWidget* label = gtk_label_new("drag me");
  gtk_container_add(GTK_CONTAINER(area), label);
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry file_targets[] = {{const_cast<gchar*>("text/uri-list"), 0, kUriList}};
  GtkTargetEntry web_targets[] = {{const_cast<gchar*>("text/uri-list"), 0, kUriList},
                                  {const_cast<gchar*>("text/html"), 0, kHtml},
                                  {const_cast<gchar*>("_NETSCAPE_URL"), 0, kNetscapeUrl},
                                  {const_cast<gchar*>("text/plain;charset=utf-8"), 0, kText},
                                  {const_cast<gchar*>("UTF8_STRING"), 0, kText},
                                  {const_cast<gchar*>("text/plain"), 0, kText}};
  if (source.html.empty()) {
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, file_targets, 1, GDK_ACTION_COPY);
  } else {
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, web_targets, G_N_ELEMENTS(web_targets),
                        static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK));
  }
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_drag_data_get), &source);
  g_signal_connect(area, "drag-begin", G_CALLBACK(on_drag_begin), nullptr);
  g_signal_connect(area, "drag-end", G_CALLBACK(on_drag_end), nullptr);
  g_signal_connect(area, "drag-failed", G_CALLBACK(on_drag_failed), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

int drag_source(const char* file, int x, int y) {
  std::vector<std::string> files;
  if (std::string(file).ends_with(".list")) {
    std::ifstream list(file);
    for (std::string line; std::getline(list, line);) {
      if (!line.empty()) files.push_back(line);
    }
  } else {
    files.emplace_back(file);
  }
  static DragSource source;
  for (const auto& path : files) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr) {
      status(std::string("error ") + (error != nullptr ? error->message : "bad path"));
      return 1;
    }
    source.uris.emplace_back(uri);
    g_free(uri);
  }
  return drag_window(source, x, y);
}

int drag_web_image(const char* url, const char* html_file, int x, int y) {
  gchar* html = nullptr;
  GError* error = nullptr;
  if (!g_file_get_contents(html_file, &html, nullptr, &error)) {
    status(std::string("error ") + (error != nullptr ? error->message : "unreadable file"));
    return 1;
  }
  static DragSource source{{url}, html};
  g_free(html);
  return drag_window(source, x, y);
}

}  // namespace

int browser_drag(const std::string& url, const std::string& html_file, int x, int y, const std::string& status_path);

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "drag-like-chromium" && argc == 7)
    return browser_drag(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), argv[6]);
  if (!gtk_init_check(&argc, &argv)) return 3;
  if (mode == "clipboard-image" && argc == 4) {
    status_path = argv[3];
    return clipboard_image(argv[2]);
  }
  if (mode == "clipboard-text" && argc == 4) {
    status_path = argv[3];
    return clipboard_text(argv[2]);
  }
  if (mode == "clipboard-offer" && argc == 6) {
    status_path = argv[5];
    return clipboard_offer(argv[2], argv[3], argv[4]);
  }
  if (mode == "drag-web-image" && argc == 7) {
    status_path = argv[6];
    return drag_web_image(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (mode == "drag-source" && argc == 6) {
    status_path = argv[5];
    return drag_source(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  return 2;
}
