// The desktop program with fixture pages and a few test commands, for the GUI tests. The test
// tells it where to report (KD_GUI_REPORT), which scenario the page runs (KD_GUI_SCENARIO), where
// the fixture pages are (KD_GUI_WEB_DIR) and, optionally, which of them the main window shows
// (KD_GUI_INDEX); the fixture pages also find the file KD_GUI_MEDIA names at "/__kd_media" (a
// page may fetch from its own origin alone). With KD_GUI_WEB_DIR empty the windows show the
// built-in interface instead, and
// KD_GUI_PAGE_SCRIPT may name a script its page runs before its own (benchmarks watch the page
// with it); KD_GUI_CLOUD_URL points the program at a stand-in cloud service; KD_GUI_PAGE_RECOVERY_MS
// replaces the 30 s within which a page whose web process ends again after a reload is left as it
// is. Test only.
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtk/gtk.h>
#include <kd_embedded_web.hpp>
#include <webkit2/webkit2.h>

#include "app/startup/run.hpp"
#include "app/state/app_state.hpp"
#include "app/state/services.hpp"
#include "cloud_auth/runtime.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"
#include "imaging/rendition.hpp"
#include "platform/gtk/canvas_input_gtk.hpp"
#include "platform/gtk/view_tooltips.hpp"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The web view of the window "main": the first view whose page is not the collector's; or, asked
// for the collector, the first view whose page is.
WebKitWebView* main_view(bool collector = false) {
  WebKitWebView* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l && !found; l = l->next) {
    std::vector<GtkWidget*> stack{GTK_WIDGET(l->data)};
    while (!stack.empty() && !found) {
      GtkWidget* w = stack.back();
      stack.pop_back();
      if (WEBKIT_IS_WEB_VIEW(w)) {
        const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(w));
        if (uri && std::string(uri).contains("collector") == collector) found = WEBKIT_WEB_VIEW(w);
      } else if (GTK_IS_CONTAINER(w)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* c = children; c; c = c->next) stack.push_back(GTK_WIDGET(c->data));
        g_list_free(children);
      }
    }
  }
  g_list_free(toplevels);
  return found;
}

// A device of input source touchpad, for synthetic gestures (Xvfb has no touchpad). Falls back to
// the seat's pointer when the backend refuses a device of our own.
GdkDevice* touchpad_device(GdkDevice* pointer) {
  static GdkDevice* device = nullptr;
  if (device) return device;
  GdkDisplay* display = gdk_display_get_default();
  GType type = G_OBJECT_TYPE(pointer);
  GObject* made = G_OBJECT(g_object_new(type, "display", display, "name", "kd test touchpad", "type",
                                        GDK_DEVICE_TYPE_SLAVE, "input-source", GDK_SOURCE_TOUCHPAD, "input-mode",
                                        GDK_MODE_SCREEN, "has-cursor", FALSE, nullptr));
  device = made ? GDK_DEVICE(made) : pointer;
  return device;
}

// Feeds a touchpad pinch (begin, updates at the given scales, end) to a view as GTK would.
std::string synthetic_pinch(WebKitWebView* view, double x, double y, const kd::json::Value& scales) {
  if (!view) return "no view";
  GtkWidget* widget = GTK_WIDGET(view);
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = gdk_seat_get_pointer(seat);
  GdkDevice* source = touchpad_device(pointer);
  auto send = [&](GdkTouchpadGesturePhase phase, double scale) {
    GdkEvent* ev = gdk_event_new(GDK_TOUCHPAD_PINCH);
    ev->touchpad_pinch.window = GDK_WINDOW(g_object_ref(window));
    ev->touchpad_pinch.send_event = TRUE;
    ev->touchpad_pinch.phase = phase;
    ev->touchpad_pinch.n_fingers = 2;
    ev->touchpad_pinch.time = GDK_CURRENT_TIME;
    ev->touchpad_pinch.x = x;
    ev->touchpad_pinch.y = y;
    int ox = 0, oy = 0;
    gdk_window_get_origin(window, &ox, &oy);
    ev->touchpad_pinch.x_root = x + ox;
    ev->touchpad_pinch.y_root = y + oy;
    ev->touchpad_pinch.scale = scale;
    gdk_event_set_device(ev, pointer);
    gdk_event_set_source_device(ev, source);
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  };
  send(GDK_TOUCHPAD_GESTURE_PHASE_BEGIN, 1);
  for (const auto& s : scales) send(GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, s.get<double>());
  send(GDK_TOUCHPAD_GESTURE_PHASE_END, 1);
  return source == pointer ? "pointer" : "touchpad";
}

// Page probes for tests that drive the built-in interface (KD_GUI_PROBE names a folder): the test
// drops "<n>.js" there, an expression; the host evaluates it in the main view (in the collector's
// view when the expression begins with "/*collector*/") and writes its value
// (a promise's once settled) as JSON (or {"error": text}) to "<n>.json", each file written whole before it is renamed into
// place. Probes are looked for five times a second on the main loop.
struct Probe {
  std::string dir;
  int next = 1;
  bool busy = false;
};

void write_whole(const std::string& path, const std::string& text) {
  std::string temporary = path + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(temporary.c_str(), path.c_str());
}

void on_probe_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  std::string out;
  if (value != nullptr && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  } else {
    kd::json::Value failure = {{"error", error != nullptr ? error->message : "no value"}};
    out = kd::json::to_compact(failure);
  }
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  write_whole(probe->dir + "/" + std::to_string(probe->next) + ".json", out);
  probe->next += 1;
  probe->busy = false;
}

gboolean poll_probe(gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  if (probe->busy) return G_SOURCE_CONTINUE;
  std::string request = probe->dir + "/" + std::to_string(probe->next) + ".js";
  std::ifstream in(request, std::ios::binary);
  if (!in) return G_SOURCE_CONTINUE;
  std::string expression((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  WebKitWebView* view = main_view(expression.starts_with("/*collector*/"));
  if (view == nullptr) return G_SOURCE_CONTINUE;
  probe->busy = true;
  // The value (a promise's once it settles) goes back as JSON text; a thrown error or a rejection
  // as {"error": its text}.
  std::string body = "try { return JSON.stringify((await (" + expression +
                     ")) ?? null); } catch (e) { return JSON.stringify({error: String(e)}); }";
  webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, nullptr, nullptr, on_probe_done, probe);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kd::app;
  static std::mutex report_mutex;
  static std::mutex files_mutex;
  static std::map<std::string, std::string> files;
  static const std::string web_dir = env("KD_GUI_WEB_DIR");
  // KD_GUI_INDEX names the file served as "/index.html" (the page of the main window).
  static const std::string index = env("KD_GUI_INDEX").empty() ? "index.html" : env("KD_GUI_INDEX");

  RunOptions options;
  if (!env("KD_GUI_CLOUD_URL").empty()) options.cloud_url = env("KD_GUI_CLOUD_URL");
  if (!env("KD_GUI_PAGE_RECOVERY_MS").empty()) {
    options.page_recovery_window = std::chrono::milliseconds(std::stoll(env("KD_GUI_PAGE_RECOVERY_MS")));
  }
  static const std::string page_script = env("KD_GUI_PAGE_SCRIPT").empty() ? "" : read_file(env("KD_GUI_PAGE_SCRIPT"));
  if (web_dir.empty() && !page_script.empty()) options.page_files = [](std::string_view path) -> std::optional<PageFile> {
    static constexpr std::string_view kScriptPath = "/__kd_page_script.js";
    if (path == kScriptPath) return PageFile{"text/javascript; charset=utf-8", page_script};
    const auto* file = kd::web_embed::find(path);
    if (file == nullptr) return std::nullopt;
    std::string_view bytes(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size());
    if (path != "/index.html") return PageFile{std::string(file->mime), bytes};
    static const std::string index = [bytes] {
      std::string page(bytes);
      auto head = page.find("<head>");
      if (head != std::string::npos) page.insert(head + 6, "<script src=\"/__kd_page_script.js\"></script>");
      return page;
    }();
    return PageFile{std::string(file->mime), index};
  };
  if (!web_dir.empty()) options.page_files = [](std::string_view path) -> std::optional<PageFile> {
    std::string name = path == "/index.html" ? "/" + index : std::string(path);
    if (name.find("..") != std::string::npos) return std::nullopt;
    const bool media = name == "/__kd_media" && !env("KD_GUI_MEDIA").empty();
    std::lock_guard lock(files_mutex);
    auto it = files.find(name);
    if (it == files.end()) {
      std::ifstream in(media ? env("KD_GUI_MEDIA") : web_dir + name, std::ios::binary);
      if (!in) return std::nullopt;
      it = files.emplace(name, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())).first;
    }
    std::string mime = media                    ? "application/octet-stream"
                       : name.ends_with(".html") ? "text/html; charset=utf-8"
                       : name.ends_with(".js")   ? "text/javascript; charset=utf-8"
                                                 : "text/css; charset=utf-8";
    return PageFile{mime, it->second};
  };
  options.extra_commands = [](CommandTable& table) {
    table.add("test_report", Threading::task, [](const Context&, const Call& call) {
      auto text = Args(call).string("text");
      if (!text) return Reply::error(text.error());
      std::lock_guard lock(report_mutex);
      std::ofstream out(env("KD_GUI_REPORT"), std::ios::app);
      out << call.window << ": " << *text << "\n";
      return Reply::null();
    });
    table.add("test_scenario", Threading::task,
              [](const Context&, const Call&) { return Reply::json(kd::json::Value(env("KD_GUI_SCENARIO"))); });
    table.add("test_media_path", Threading::task,
              [](const Context&, const Call&) { return Reply::json(kd::json::Value(env("KD_GUI_MEDIA"))); });
    // The reduced copies of pictures made so far in the process, and the requests for them the
    // media queue holds (waiting or being made).
    table.add("test_copies", Threading::task, [](const Context&, const Call&) {
      kd::json::Value reply = {{"made", kd::imaging::renditions_made()}, {"pending", kd::tasks::media_queue().pending()},
                               {"waiting", kd::tasks::media_queue().waiting()}};
      return Reply::json(reply);
    });
    // The page's cue that the test has done its part: waits (a minute at most) until the test writes
    // the file named like the report with ".go" added; whether it came.
    table.add("test_go", Threading::task, [](const Context&, const Call&) {
      const std::string go = env("KD_GUI_REPORT") + ".go";
      for (int i = 0; i < 600 && !std::filesystem::exists(go); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return Reply::json(kd::json::Value(std::filesystem::exists(go)));
    });
    // Makes the account workspace of a fixed test account active with a session that lasts, as a
    // sign-in and a workspace switch would (without a cloud service); the new generation.
    table.add("test_enter_account", Threading::task, [](const Context& context, const Call&) {
      if (context.state == nullptr || !context.state->cloud) return Reply::error("no session runtime");
      auto held = (*context.state->cloud)->lock();
      if (!held) return Reply::error(held.error());
      auto& state = held->state();
      state.session = kd::cloud_auth::PersistedSession{"account_6f1c2a44-3b5e-4d2a-9c8f-0e1d2c3b4a59",
                                                        "4e7d3b2a-1c0f-4e9d-8b7a-6c5d4e3f2a1b",
                                                        (*context.state->cloud)->device_id(), 4'000'000'000};
      state.mode = kd::cloud_auth::WorkspaceMode::cloud;
      state.generation += 1;
      return Reply::json(kd::json::Value(state.generation));
    });
    // {x, y, scales, install?}: a synthetic touchpad pinch on the main view (after a second install
    // of the bridge when asked); replies the source device used and the view's zoom level.
    table.add("test_pinch", Threading::main_thread, [](const Context&, const Call& call) {
      const kd::json::Value& args = call.args ? *call.args : kd::json::Value::object();
      if (args.value("install", false)) kd::platform::gtk::attach_canvas_input(main_view());
      WebKitWebView* target = main_view();
      std::string source = synthetic_pinch(target, args.value("x", 100.0), args.value("y", 100.0),
                                           args.value("scales", kd::json::Value::array()));

      WebKitWebView* view = main_view();
      kd::json::Value reply = {{"source", source}, {"zoomLevel", view ? webkit_web_view_get_zoom_level(view) : 0.0}};
      return Reply::json(reply);
    });
    // Ends the program as desktop_exit does, then, queued behind the exit, sends an event to every
    // window from another thread (as the background watchers do): it reaches the main loop only
    // after the windows have closed.
    table.add("test_exit_then_event", Threading::main_thread, [](const Context& ctx, const Call&) {
      kd::platform::Shell& shell = ctx.services->shell();
      shell.request_exit(0);
      g_idle_add_full(
          G_PRIORITY_LOW,
          [](gpointer data) -> gboolean {
            auto* late = static_cast<kd::platform::Shell*>(data);
            std::thread([late] {
              late->emit_all("test-late", "null");
              (void)late->emit_to("main", "test-late", "null");
            }).join();
            return G_SOURCE_REMOVE;
          },
          &shell, nullptr);
      return Reply::null();
    });
    // The labels of the main window's menu bar: each top item, then the items of its menu.
    table.add("test_app_menu_labels", Threading::main_thread, [](const Context&, const Call&) {
      kd::json::Value labels = kd::json::Value::array();
      WebKitWebView* view = main_view();
      GtkWidget* toplevel = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
      std::vector<GtkWidget*> stack;
      if (toplevel) stack.push_back(toplevel);
      while (!stack.empty()) {
        GtkWidget* w = stack.back();
        stack.pop_back();
        if (GTK_IS_MENU_BAR(w)) {
          GList* tops = gtk_container_get_children(GTK_CONTAINER(w));
          for (GList* t = tops; t; t = t->next) {
            labels.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(t->data)));
            GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
            GList* items = sub ? gtk_container_get_children(GTK_CONTAINER(sub)) : nullptr;
            for (GList* i = items; i; i = i->next) {
              const char* label = GTK_IS_SEPARATOR_MENU_ITEM(i->data) ? nullptr : gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
              if (label) labels.push_back(label);
            }
            g_list_free(items);
          }
          g_list_free(tops);
        } else if (GTK_IS_CONTAINER(w)) {
          GList* children = gtk_container_get_children(GTK_CONTAINER(w));
          for (GList* c = children; c; c = c->next) stack.push_back(GTK_WIDGET(c->data));
          g_list_free(children);
        }
      }
      return Reply::json(labels);
    });
    // {collector?}: whether the main window's view (or the collector's) shows its tooltips now.
    table.add("test_tooltips_shown", Threading::main_thread, [](const Context&, const Call& call) {
      const kd::json::Value& args = call.args ? *call.args : kd::json::Value::object();
      const bool collector = args.value("collector", false);
      return Reply::json(kd::json::Value(kd::platform::gtk::view_tooltips_shown(main_view(collector))));
    });
    table.add("test_sink", Threading::task, [](const Context&, const Call&) { return Reply::null(); });
    table.add(
        "test_sink_small", Threading::task, [](const Context&, const Call&) { return Reply::null(); }, 1024 * 1024);
    table.add("test_bytes", Threading::task, [](const Context&, const Call& call) {
      auto size = Args(call).u64("size");
      if (!size || *size > 64ull * 1024 * 1024) return Reply::error("size: at most 64 MiB");
      return Reply::bytes(std::string(*size, 'x'));
    });
    table.add("test_echo", Threading::task, [](const Context&, const Call& call) {
      if (call.raw_body) return Reply::bytes(*call.raw_body);
      return Reply::json(call.args.value_or(kd::json::Value()));
    });
  };
  if (!env("KD_GUI_PROBE").empty()) {
    static Probe probe{env("KD_GUI_PROBE")};
    g_timeout_add(200, poll_probe, &probe);
  }
  return run(argc, argv, options);
}
