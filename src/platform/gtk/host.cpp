#include "platform/gtk/host.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "core/files.hpp"
#include "core/json.hpp"
#include "platform/gtk/gtk_collector.hpp"
#include "platform/gtk/gtk_dialogs.hpp"
#include "platform/gtk/gtk_updater.hpp"
#include "platform/gtk/shim.hpp"
#include "platform/gtk/xdg.hpp"
#include "platform/gtk/window_state.hpp"
#include "platform/web_rules.hpp"
#include "platform/window_states.hpp"

namespace kd::platform::gtk {

namespace fs = std::filesystem;

Result<fs::path> user_data_dir(const std::string& identifier) {
  const char* base = g_get_user_data_dir();
  if (base == nullptr || *base == '\0') return fail("No data directory");
  fs::path dir = fs::path(base) / identifier;
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return fail(files::describe_errno(errno));
  return dir;
}

namespace {

// Runs a job queued from any thread on the main loop.
struct Job {
  std::function<void()> fn;
};

gboolean run_job(gpointer data) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  try {
    job->fn();
  } catch (...) {
    // No exception may cross into GLib.
  }
  return G_SOURCE_REMOVE;
}

void post(std::function<void()> fn) { g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new Job{std::move(fn)}, nullptr); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Path (still percent-encoded) and query of a URI "scheme://host/path?query#fragment".
void split_uri(std::string_view uri, std::string& path, std::string& query) {
  auto hash = uri.find('#');
  if (hash != std::string_view::npos) uri = uri.substr(0, hash);
  auto scheme_end = uri.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? uri.substr(uri.find(':') + 1) : uri.substr(scheme_end + 3);
  if (scheme_end != std::string_view::npos) {
    auto slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  auto q = rest.find('?');
  path = std::string(rest.substr(0, q));
  query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  if (path.empty()) path = "/";
}

// Accelerator text of the menu vocabulary ("CmdOrCtrl+Q") in GTK's form ("<Control>q").
std::optional<std::string> gtk_accelerator(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  while (true) {
    auto plus = rest.find('+');
    if (plus == std::string_view::npos) break;
    std::string mod = lower(std::string(rest.substr(0, plus)));
    rest.remove_prefix(plus + 1);
    if (mod == "cmdorctrl" || mod == "commandorcontrol" || mod == "ctrl" || mod == "control" || mod == "cmd") {
      out += "<Control>";
    } else if (mod == "shift") {
      out += "<Shift>";
    } else if (mod == "alt" || mod == "option") {
      out += "<Alt>";
    } else if (mod == "super" || mod == "meta") {
      out += "<Super>";
    } else {
      return std::nullopt;
    }
  }
  if (rest.empty()) return std::nullopt;
  out += rest.size() == 1 ? lower(std::string(rest)) : std::string(rest);
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(out.c_str(), &key, &mods);
  if (key == 0) return std::nullopt;
  return out;
}

}  // namespace

struct WindowRec {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  WebKitWebView* view = nullptr;
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool canvas_input = false;
  bool keep_state = true;
};

struct SchemeEntry {
  Host::Impl* impl;
  std::string scheme;
  SchemeHandler handler;
};

class GtkShell;

struct Host::Impl {
  config::AppConfig config;
  Result<fs::path> data_dir;
  std::vector<std::string> args;
  std::thread::id main_thread = std::this_thread::get_id();

  std::function<void(const std::string&, WindowEventKind)> window_hook;
  std::function<void()> quit_hook;
  std::function<Status()> ready_hook;
  std::function<void()> before_restart;
  std::vector<std::unique_ptr<SchemeEntry>> schemes;
  std::vector<SchemeOptions> scheme_options;

  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<WindowRec>> windows;  // main thread only
  mutable std::mutex labels_mutex;
  std::vector<std::string> labels;  // readable from any thread
  std::atomic<bool> loop_running{false};
  int exit_code = 0;
  std::unique_ptr<WindowStateFile> window_state;
  AppIndicator* indicator = nullptr;
  std::unique_ptr<AppMenu> menu;
  std::unique_ptr<Tray> tray;
  std::function<void(std::vector<std::string>)> link_listener;
  std::string media_base;
  std::string cloud_web_url;
  std::vector<std::string> canvas_input_pages;  // windows whose page flag announces canvas input

  std::unique_ptr<Shell> shell;
  std::unique_ptr<System> system;
  std::unique_ptr<LoginItem> login_item;
  std::unique_ptr<Opener> opener;
  std::unique_ptr<DeepLinks> deep_links;
  std::unique_ptr<Updater> updater;
  std::unique_ptr<Dialogs> dialogs;
  std::unique_ptr<WindowStates> window_states;
  fs::path executable;  // resolved at start: a restart after an update must run the new file
  std::unique_ptr<DesktopWindows> desktop;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  WindowRec* find(std::string_view label) {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second.get();
  }

  WindowRec* find_view(WebKitWebView* view) {
    for (auto& [label, rec] : windows) {
      if (rec->view == view) return rec.get();
    }
    return nullptr;
  }

  WindowRec* create_window(const config::WindowConfig& wc);
  void show(std::string_view label);
  Status emit(std::string_view label, std::string_view event, std::string_view payload);
  void save_state(WindowRec& rec);
};

// ---------------------------------------------------------------------------------------------
// Schemes

namespace {

void collect_header(const char* name, const char* value, gpointer data) {
  static_cast<Headers*>(data)->emplace_back(lower(name), value);
}

void finish_request(WebKitURISchemeRequest* request, SchemeResponse& r) {
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (r.file) {
    GFile* file = g_file_new_for_path(r.file->path.c_str());
    GError* error = nullptr;
    GFileInputStream* in = g_file_read(file, nullptr, &error);
    g_object_unref(file);
    if (in == nullptr) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, error ? error->message : "read failed");
      if (error) g_error_free(error);
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    stream = G_INPUT_STREAM(in);
    length = static_cast<gint64>(r.file->length);
  } else {
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    length = static_cast<gint64>(r.body.size());
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    if (name == "content-type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

constexpr gsize kMaxRequestBody = 512ull * 1024 * 1024;

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  SchemeRequest req;
  try {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method ? method : "GET";
    req.uri = webkit_uri_scheme_request_get_uri(request);
    split_uri(req.uri, req.path, req.query);
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(h, collect_header, &req.headers);
    }
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
      std::string bytes;
      char buf[65536];
      for (;;) {
        gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > kMaxRequestBody) break;
      }
      g_object_unref(body);
      if (bytes.size() > kMaxRequestBody) {
        SchemeResponse r = SchemeResponse::text(413, "payload too large");
        finish_request(request, r);
        return;
      }
      req.body = std::move(bytes);
    }
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
      if (WindowRec* rec = entry->impl->find_view(view)) req.window = rec->label;
    }
  } catch (...) {
    SchemeResponse r = SchemeResponse::text(500, "request failed");
    finish_request(request, r);
    return;
  }
  auto* ref = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Responder respond = [ref, answered](SchemeResponse r) {
    if (answered->exchange(true)) return;
    post([ref, r = std::move(r)]() mutable {
      finish_request(ref, r);
      g_object_unref(ref);
    });
  };
  try {
    entry->handler(std::move(req), respond);
  } catch (...) {
    respond(SchemeResponse::text(500, "request failed"));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Web views and windows

namespace {

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  const std::string origin = config::page_origin(impl->config);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Links that open a new window go to the system's handler, from the main window only.
    WindowRec* rec = impl->find_view(view);
    bool from_main = rec != nullptr && rec->label == "main";
    if (from_main && allowed_opener_url(uri) && config::window_may_use(impl->config, "main", "opener:open_url")) {
      (void)impl->opener->open_url(uri);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Navigation stays on our own pages.
  if (url_origin(uri) == origin) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

struct WindowCallbackData {
  Host::Impl* impl;
  WindowRec* rec;
};

struct CloseRequest {
  Host::Impl* impl;
  std::string label;
};

// The page's answer to a close request: how many listeners it has. None (or no page to ask): hide.
void on_close_request_answered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CloseRequest> request(static_cast<CloseRequest*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  bool listened = value != nullptr && jsc_value_is_number(value) && jsc_value_to_int32(value) > 0;
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  if (listened) return;
  if (WindowRec* rec = request->impl->find(request->label)) gtk_widget_hide(rec->window);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* d = static_cast<WindowCallbackData*>(data);
  if (d->rec->label == "main" && d->rec->view) {
    // The close button of "main" is a close request to its page, which decides (the tray stays).
    std::string script = event_script(kCloseRequestEvent, "null");
    webkit_web_view_evaluate_javascript(d->rec->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_close_request_answered,
                                        new CloseRequest{d->impl, d->rec->label});
  }
  return TRUE;  // the window stays
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* d = static_cast<WindowCallbackData*>(data);
  int w = 0, h = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  bool resized = w != d->rec->width || h != d->rec->height;
  if (!d->rec->maximized && !d->rec->fullscreen) {
    d->rec->width = w;
    d->rec->height = h;
    d->rec->x = x;
    d->rec->y = y;
  }
  if (resized) {
    try {
      if (d->impl->window_hook) d->impl->window_hook(d->rec->label, WindowEventKind::resized);
      d->impl->save_state(*d->rec);
    } catch (...) {
    }
  }
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* d = static_cast<WindowCallbackData*>(data);
  try {
    if (d->impl->window_hook) d->impl->window_hook(d->rec->label, WindowEventKind::focus_changed);
  } catch (...) {
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* d = static_cast<WindowCallbackData*>(data);
  d->rec->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  d->rec->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  try {
    d->impl->save_state(*d->rec);
  } catch (...) {
  }
  return FALSE;
}

void free_callback_data(gpointer data, GClosure*) { delete static_cast<WindowCallbackData*>(data); }

}  // namespace

WindowRec* Host::Impl::create_window(const config::WindowConfig& wc) {
  if (find(wc.label)) return find(wc.label);
  auto rec = std::make_unique<WindowRec>();
  rec->label = wc.label;
  rec->keep_state = wc.label != "collector";

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  PageFlagValues flag = page_flag_values(wc.label, config.product_name, media_base, cloud_web_url);
  flag.canvas_input = std::find(canvas_input_pages.begin(), canvas_input_pages.end(), wc.label) != canvas_input_pages.end();
  std::string shim = page_flag_script(flag);
  WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
               "enable-back-forward-navigation-gestures", FALSE, "enable-media", TRUE, "enable-mediasource", TRUE,
               "enable-html5-local-storage", TRUE, "enable-html5-database", TRUE, "enable-page-cache", FALSE,
               "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
               "enable-write-console-messages-to-stdout", FALSE, "media-playback-requires-user-gesture", FALSE,
               nullptr);

  rec->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                           content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(rec->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(rec->view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(rec->view, "permission-request", G_CALLBACK(on_permission_request), this);
  install_script_dialogs(rec->view, config::window_may_use(config, wc.label, "dialog:message"));

  rec->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(rec->window);
  gtk_window_set_title(window, wc.title.c_str());
  gtk_window_set_decorated(window, wc.decorations);
  gtk_window_set_resizable(window, wc.resizable);
  gtk_window_set_accept_focus(window, wc.focus);
  gtk_window_set_focus_on_map(window, wc.focus);
  rec->width = wc.width;
  rec->height = wc.height;
  bool positioned = false;
  if (rec->keep_state && window_state) {
    if (auto saved = window_state->get(wc.label)) {
      rec->width = saved->width;
      rec->height = saved->height;
      rec->x = saved->x;
      rec->y = saved->y;
      gtk_window_move(window, saved->x, saved->y);
      positioned = true;
      if (saved->maximized) gtk_window_maximize(window);
      if (saved->fullscreen) gtk_window_fullscreen(window);
    }
  }
  gtk_window_set_default_size(window, rec->width, rec->height);
  if (!positioned && wc.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (wc.min_width > 0 || wc.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = wc.min_width;
    geometry.min_height = wc.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  rec->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(rec->box), GTK_WIDGET(rec->view), TRUE, TRUE, 0);
  // The overlay carries the resize band of an immersive frame above the content.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), rec->box);
  gtk_container_add(GTK_CONTAINER(rec->window), overlay);
  gtk_widget_show_all(overlay);

  WindowRec* raw = rec.get();
  auto connect = [&](const char* signal, GCallback cb) {
    g_signal_connect_data(rec->window, signal, cb, new WindowCallbackData{this, raw}, free_callback_data,
                          static_cast<GConnectFlags>(0));
  };
  connect("delete-event", G_CALLBACK(on_delete_event));
  connect("configure-event", G_CALLBACK(on_configure));
  connect("focus-in-event", G_CALLBACK(on_focus));
  connect("focus-out-event", G_CALLBACK(on_focus));
  connect("window-state-event", G_CALLBACK(on_window_state));

  std::string page = config::page_origin(config) + "/" + wc.page;
  webkit_web_view_load_uri(rec->view, page.c_str());
  if (wc.visible) {
    gtk_widget_show(rec->window);
    gtk_window_present(window);
  }

  {
    std::lock_guard lock(labels_mutex);
    labels.push_back(wc.label);
  }
  windows[wc.label] = std::move(rec);
  return raw;
}

void Host::Impl::show(std::string_view label) {
  WindowRec* rec = find(label);
  if (!rec) return;
  GtkWindow* window = GTK_WINDOW(rec->window);
  gtk_window_deiconify(window);
  gtk_widget_show(rec->window);
  gtk_window_present(window);
}

Status Host::Impl::emit(std::string_view label, std::string_view event, std::string_view payload) {
  WindowRec* rec = find(label);
  if (!rec) return fail("window not found");
  std::string script = event_script(event, payload);
  webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return ok();
}

void Host::Impl::save_state(WindowRec& rec) {
  if (!rec.keep_state || !window_state) return;
  window_state->set(rec.label, {rec.width, rec.height, rec.x, rec.y, rec.maximized, rec.fullscreen});
}

// ---------------------------------------------------------------------------------------------
// Platform services

namespace {

class GtkShellImpl final : public Shell {
 public:
  explicit GtkShellImpl(Host::Impl& impl) : impl_(impl) {}

  Status post_main(std::function<void()> job) override {
    post(std::move(job));
    return ok();
  }
  bool on_main_thread() const override { return impl_.on_main(); }

  void request_exit(int code) override {
    // Low priority: the reply of the calling command is finished first.
    auto* impl = &impl_;
    g_idle_add_full(G_PRIORITY_LOW, run_job, new Job{[impl, code] {
                      impl->exit_code = code;
                      if (impl->loop_running.exchange(false)) gtk_main_quit();
                    }},
                    nullptr);
  }

  Status restart() override;

  bool has_window(std::string_view label) const override {
    std::lock_guard lock(impl_.labels_mutex);
    return std::find(impl_.labels.begin(), impl_.labels.end(), label) != impl_.labels.end();
  }

  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(impl_.labels_mutex);
    return impl_.labels;
  }

  void show_window(std::string_view label) override {
    if (impl_.on_main()) {
      impl_.show(label);
      return;
    }
    auto* impl = &impl_;
    post([impl, l = std::string(label)] { impl->show(l); });
  }

  Status window_action(std::string_view label, std::string_view action) override {
    if (!impl_.on_main()) {
      auto* impl = &impl_;
      post([this, impl, l = std::string(label), a = std::string(action)] {
        (void)impl;
        (void)window_action(l, a);
      });
      return ok();
    }
    WindowRec* rec = impl_.find(label);
    if (!rec) return fail("window not found");
    GtkWindow* window = GTK_WINDOW(rec->window);
    if (action == "minimize") {
      gtk_window_iconify(window);
    } else if (action == "hide") {
      gtk_widget_hide(rec->window);
    } else if (action == "close") {
      gtk_window_close(window);
    } else if (action == "toggle_maximize") {
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
    } else {
      return fail("unknown window action");
    }
    return ok();
  }

  Status set_window_title(std::string_view label, std::string_view title) override {
    auto* impl = &impl_;
    if (!has_window(label)) return fail("window not found");
    post([impl, l = std::string(label), t = std::string(title)] {
      if (WindowRec* rec = impl->find(l)) gtk_window_set_title(GTK_WINDOW(rec->window), t.c_str());
    });
    return ok();
  }

  Status emit_to(std::string_view label, std::string_view event, std::string_view payload_json) override {
    if (impl_.on_main()) return impl_.emit(label, event, payload_json);
    if (!has_window(label)) return fail("window not found");
    auto* impl = &impl_;
    post([impl, l = std::string(label), e = std::string(event), p = std::string(payload_json)] {
      (void)impl->emit(l, e, p);
    });
    return ok();
  }

  void emit_all(std::string_view event, std::string_view payload_json) override {
    auto* impl = &impl_;
    auto job = [impl, e = std::string(event), p = std::string(payload_json)] {
      for (auto& [label, rec] : impl->windows) (void)impl->emit(label, e, p);
    };
    if (impl_.on_main()) {
      job();
    } else {
      post(job);
    }
  }

  Status install_app_menu(AppMenu menu) override;
  Status install_tray(Tray tray) override;

  Status install_canvas_input(std::string_view label) override {
    WindowRec* rec = impl_.find(label);
    if (!rec || !rec->view) return fail("the web view of the window is not available");
    if (rec->canvas_input) return ok();
    rec->canvas_input = true;
    // The trackpad bridge attaches its gesture handlers to rec->view here.
    return ok();
  }

  DesktopWindows* desktop() override { return impl_.desktop.get(); }

 private:
  Host::Impl& impl_;
};

void on_menu_activate(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kd-id"));
  if (id && impl->menu && impl->menu->on_item) impl->menu->on_item(id);
}

void on_about(GtkMenuItem*, gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  if (!impl->menu) return;
  const AppMenu& m = *impl->menu;
  WindowRec* main = impl->find("main");
  GtkWidget* dialog = gtk_about_dialog_new();
  GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(about, m.about_name.c_str());
  gtk_about_dialog_set_version(about, m.about_version.c_str());
  if (!m.about_copyright.empty()) gtk_about_dialog_set_copyright(about, m.about_copyright.c_str());
  if (!m.about_comments.empty()) gtk_about_dialog_set_comments(about, m.about_comments.c_str());
  if (!m.about_publisher.empty()) {
    const char* authors[] = {m.about_publisher.c_str(), nullptr};
    gtk_about_dialog_set_authors(about, authors);
  }
  if (main) gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(main->window));
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

Status GtkShellImpl::install_app_menu(AppMenu menu) {
  WindowRec* main = impl_.find("main");
  if (!main) return ok();  // no window to carry the menu
  impl_.menu = std::make_unique<AppMenu>(std::move(menu));
  const AppMenu& m = *impl_.menu;

  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* top = gtk_menu_item_new_with_label(m.title.c_str());
  GtkWidget* sub = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);

  std::string about_label = "About " + m.about_name;
  GtkWidget* about = gtk_menu_item_new_with_label(about_label.c_str());
  g_signal_connect(about, "activate", G_CALLBACK(on_about), &impl_);
  gtk_menu_shell_append(GTK_MENU_SHELL(sub), about);
  gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(main->window), accel);
  gtk_menu_set_accel_group(GTK_MENU(sub), accel);
  GtkWidget* quit = gtk_menu_item_new_with_label(m.quit.label.c_str());
  g_object_set_data_full(G_OBJECT(quit), "kd-id", g_strdup(m.quit.id.c_str()), g_free);
  g_signal_connect(quit, "activate", G_CALLBACK(on_menu_activate), &impl_);
  if (auto accelerator = gtk_accelerator(m.quit.accelerator)) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accelerator->c_str(), &key, &mods);
    gtk_widget_add_accelerator(quit, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(sub), quit);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  g_object_unref(accel);

  gtk_box_pack_start(GTK_BOX(main->box), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(main->box), bar, 0);
  gtk_widget_show_all(bar);
  return ok();
}

void on_tray_activate_item(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kd-id"));
  if (id && impl->tray && impl->tray->on_item) impl->tray->on_item(id);
}

Status GtkShellImpl::install_tray(Tray tray) {
  impl_.tray = std::make_unique<Tray>(std::move(tray));
  const Tray& t = *impl_.tray;
  std::string icon = t.icon.empty() ? impl_.config.identifier : t.icon;
  std::string id = impl_.config.identifier + "-" + t.id;
  impl_.indicator = app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl_.indicator) return fail("the tray icon could not be created");
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* first = nullptr;
  for (const auto& item : t.items) {
    GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
    g_object_set_data_full(G_OBJECT(w), "kd-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(w, "activate", G_CALLBACK(on_tray_activate_item), &impl_);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    if (!first) first = w;
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(impl_.indicator, GTK_MENU(menu));
  app_indicator_set_title(impl_.indicator, t.tooltip.c_str());
  // Status-notifier hosts give no left click of their own; the primary action is the first item.
  if (first) app_indicator_set_secondary_activate_target(impl_.indicator, first);
  app_indicator_set_status(impl_.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return ok();
}

class GtkSystem final : public System {
 public:
  explicit GtkSystem(Host::Impl& impl) : impl_(impl) {}
  Result<fs::path> data_dir() override {
    if (!impl_.data_dir) return fail(impl_.data_dir.error());
    if (g_mkdir_with_parents(impl_.data_dir->c_str(), 0700) != 0) return fail(files::describe_errno(errno));
    return *impl_.data_dir;
  }
  Result<fs::path> executable_path() override {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return p;
  }
  std::vector<std::string> preferred_languages() override {
    std::vector<std::string> out;
    for (const char* const* n = g_get_language_names(); n && *n; ++n) {
      auto tag = locale_to_bcp47(*n);
      if (tag && std::find(out.begin(), out.end(), *tag) == out.end()) out.push_back(*tag);
    }
    return out;
  }
  std::vector<std::string> launch_args() override { return impl_.args; }

 private:
  Host::Impl& impl_;
};

class XdgLoginItem final : public LoginItem {
 public:
  explicit XdgLoginItem(Host::Impl& impl) : impl_(impl) {}
  fs::path entry() const {
    return fs::path(g_get_user_config_dir()) / "autostart" / (impl_.config.identifier + ".desktop");
  }
  Result<bool> is_enabled() override {
    std::error_code ec;
    bool exists = fs::exists(entry(), ec);
    if (ec) return fail(ec.message());
    return exists;
  }
  Status enable() override {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    std::string path = exe.string();
    if (path.find('\n') != std::string::npos || path.find('\r') != std::string::npos)
      return fail("the program path cannot be written to a desktop entry");
    std::string text = autostart_entry(impl_.config.product_name, path);
    if (auto st = files::create_dirs(entry().parent_path(), 0700); !st) return st;
    return files::atomic_replace(entry(), text, {.mode = 0644, .sync_folder = true});
  }
  Status disable() override {
    std::error_code ec;
    fs::remove(entry(), ec);
    if (ec) return fail(ec.message());
    return ok();
  }

 private:
  Host::Impl& impl_;
};

class GioOpener final : public Opener {
 public:
  Status open_url(std::string_view url) override {
    if (!allowed_opener_url(url)) return fail("Not allowed to open url " + std::string(url));
    GError* error = nullptr;
    std::string u(url);
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "cannot open the address";
      if (error) g_error_free(error);
      return fail(text);
    }
    return ok();
  }
};

std::vector<std::string> links_in(const std::vector<std::string>& args, const std::string& scheme) {
  std::vector<std::string> out;
  std::string prefix = scheme + ":";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (lower(args[i].substr(0, prefix.size())) == prefix) out.push_back(args[i]);
  }
  return out;
}

class ArgDeepLinks final : public DeepLinks {
 public:
  explicit ArgDeepLinks(Host::Impl& impl) : impl_(impl) {}
  std::vector<std::string> current() override { return links_in(impl_.args, impl_.config.deep_link_scheme); }
  void on_open(std::function<void(std::vector<std::string>)> listener) override {
    impl_.link_listener = std::move(listener);
  }

 private:
  Host::Impl& impl_;
};

class GtkWindowStates final : public WindowStates {
 public:
  explicit GtkWindowStates(Host::Impl& impl) : impl_(impl) {}
  std::string file_name() const override { return std::string(kWindowStateFileName); }
  Status save() override {
    if (!impl_.window_state) return fail("No data directory");
    for (auto& [label, rec] : impl_.windows) impl_.save_state(*rec);
    return impl_.window_state->flush();
  }
  Status restore(std::string_view label, unsigned flags) override {
    WindowRec* rec = impl_.find(label);
    if (!rec) return fail("window not found");
    if (!rec->keep_state || !impl_.window_state) return ok();
    auto saved = impl_.window_state->get(rec->label);
    if (!saved) return ok();
    GtkWindow* window = GTK_WINDOW(rec->window);
    if ((flags & kStateFullscreen) && !saved->fullscreen) gtk_window_unfullscreen(window);
    if ((flags & kStateMaximized) && !saved->maximized) gtk_window_unmaximize(window);
    if (flags & kStateSize) gtk_window_resize(window, saved->width, saved->height);
    if (flags & kStatePosition) gtk_window_move(window, saved->x, saved->y);
    if ((flags & kStateMaximized) && saved->maximized) gtk_window_maximize(window);
    if ((flags & kStateFullscreen) && saved->fullscreen) gtk_window_fullscreen(window);
    return ok();
  }

 private:
  Host::Impl& impl_;
};

Status GtkShellImpl::restart() {
  auto* impl = &impl_;
  post([impl] {
    if (impl->before_restart) impl->before_restart();
    std::vector<char*> argv;
    for (auto& a : impl->args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The file on disk, not /proc/self/exe: after an update that names the replaced program.
    const std::string exe = impl->executable.empty() ? std::string("/proc/self/exe") : impl->executable.string();
    ::execv(exe.c_str(), argv.data());
    // Still here: the new program could not start; keep running.
  });
  return ok();
}

gboolean on_quit_signal(gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  if (impl->quit_hook) {
    try {
      impl->quit_hook();
    } catch (...) {
    }
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_loop_ready(gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  Status st = ok();
  try {
    for (const auto& wc : impl->config.windows) impl->create_window(wc);
    st = impl->ready_hook ? impl->ready_hook() : ok();
  } catch (...) {
    st = fail("the setup hook did not complete");
  }
  if (!st) {
    std::fprintf(stderr, "failed to run the setup hook: %s\n", st.error().c_str());
    impl->exit_code = 101;
    if (impl->loop_running.exchange(false)) gtk_main_quit();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Host

Host::Host(config::AppConfig config, Result<fs::path> data_dir, std::vector<std::string> args)
    : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->data_dir = std::move(data_dir);
  impl_->args = std::move(args);
  // The services, in their order: single instance (held by the caller), deep links, updater,
  // process (in the shell), login item, dialogs (the web view's own), opener, clipboard (with
  // the clipboard commands), window state.
  impl_->shell = std::make_unique<GtkShellImpl>(*impl_);
  impl_->system = std::make_unique<GtkSystem>(*impl_);
  impl_->deep_links = std::make_unique<ArgDeepLinks>(*impl_);
  std::error_code exe_error;
  impl_->executable = fs::read_symlink("/proc/self/exe", exe_error);
  if (exe_error) impl_->executable.clear();
  impl_->updater = std::make_unique<ReleaseUpdater>(ReleaseUpdaterOptions{
      impl_->config.updater.endpoint, impl_->config.updater.public_key, impl_->config.version, impl_->executable,
      std::nullopt, impl_->config.product_name + "/" + impl_->config.version + " (linux)"});
  impl_->login_item = std::make_unique<XdgLoginItem>(*impl_);
  impl_->opener = std::make_unique<GioOpener>();
  Impl* impl = impl_.get();
  impl_->dialogs = std::make_unique<GtkDialogs>([impl](std::string_view label) -> GtkWindow* {
    WindowRec* rec = impl->find(label);
    return rec ? GTK_WINDOW(rec->window) : nullptr;
  });
  impl_->window_states = std::make_unique<GtkWindowStates>(*impl_);
  HostWindows windows;
  windows.window = [impl](std::string_view label) -> GtkWidget* {
    WindowRec* rec = impl->find(label);
    return rec ? rec->window : nullptr;
  };
  windows.web_view = [impl](std::string_view label) -> WebKitWebView* {
    WindowRec* rec = impl->find(label);
    return rec ? rec->view : nullptr;
  };
  windows.create = [impl](const config::WindowConfig& wc) -> Status {
    if (!impl->context) return fail("the web context is not ready");
    impl->create_window(wc);
    return ok();
  };
  windows.limits = [impl](std::string_view label) {
    SizeLimits limits;
    for (const auto& wc : impl->config.windows) {
      if (wc.label != label) continue;
      limits.min_w = wc.min_width;
      limits.min_h = wc.min_height;
      if (!wc.resizable) limits.max_w = limits.min_w, limits.max_h = limits.min_h;
    }
    return limits;
  };
  windows.post = [](std::function<void()> job) { post(std::move(job)); };
  windows.on_main = [impl] { return impl->on_main(); };
  impl_->desktop = make_gtk_desktop(std::move(windows));
  if (impl_->data_dir) impl_->window_state = std::make_unique<WindowStateFile>(*impl_->data_dir / ".window-state.json");
}

Host::~Host() = default;

void Host::on_window_event(std::function<void(const std::string&, WindowEventKind)> hook) {
  impl_->window_hook = std::move(hook);
}
void Host::on_quit_requested(std::function<void()> hook) { impl_->quit_hook = std::move(hook); }
void Host::on_ready(std::function<Status()> hook) { impl_->ready_hook = std::move(hook); }
void Host::set_media_base(std::string url) { impl_->media_base = std::move(url); }
void Host::set_cloud_web_url(std::string url) { impl_->cloud_web_url = std::move(url); }
void Host::announce_canvas_input(std::string label) { impl_->canvas_input_pages.push_back(std::move(label)); }
void Host::on_before_restart(std::function<void()> hook) { impl_->before_restart = std::move(hook); }

void Host::register_scheme(std::string scheme, SchemeHandler handler, SchemeOptions options) {
  impl_->schemes.push_back(std::make_unique<SchemeEntry>(SchemeEntry{impl_.get(), std::move(scheme), std::move(handler)}));
  impl_->scheme_options.push_back(options);
}

Status Host::build() {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  WebKitWebsiteDataManager* manager = nullptr;
  if (impl_->data_dir) {
    std::string data = (*impl_->data_dir / "webview").string();
    std::string cache = (*impl_->data_dir / "webview-cache").string();
    manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                              cache.c_str(), nullptr);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  impl_->context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  if (!impl_->context) return fail("the web context could not be created");
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  for (std::size_t i = 0; i < impl_->schemes.size(); ++i) {
    auto& entry = *impl_->schemes[i];
    webkit_web_context_register_uri_scheme(impl_->context, entry.scheme.c_str(), on_scheme_request, &entry, nullptr);
    if (impl_->scheme_options[i].secure) webkit_security_manager_register_uri_scheme_as_secure(security, entry.scheme.c_str());
    if (impl_->scheme_options[i].cors)
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, entry.scheme.c_str());
  }
  g_unix_signal_add(SIGTERM, on_quit_signal, impl_.get());
  g_unix_signal_add(SIGINT, on_quit_signal, impl_.get());
  g_unix_signal_add(SIGHUP, on_quit_signal, impl_.get());
  return ok();
}

int Host::run() {
  impl_->loop_running = true;
  g_idle_add(on_loop_ready, impl_.get());
  gtk_main();
  impl_->loop_running = false;
  for (auto& [label, rec] : impl_->windows) impl_->save_state(*rec);
  if (impl_->window_state) impl_->window_state->flush();
  // Close the web views so the web processes finish their storage work before the process ends.
  for (auto& [label, rec] : impl_->windows) {
    if (rec->window) gtk_widget_destroy(rec->window);
    rec->window = nullptr;
    rec->view = nullptr;
  }
  if (impl_->context) {
    g_object_unref(impl_->context);
    impl_->context = nullptr;
  }
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return impl_->exit_code;
}

void Host::deliver_links_from(const std::vector<std::string>& args) {
  auto links = links_in(args, impl_->config.deep_link_scheme);
  if (!links.empty() && impl_->link_listener) impl_->link_listener(std::move(links));
}

Shell& Host::shell() { return *impl_->shell; }
System& Host::system() { return *impl_->system; }
LoginItem& Host::login_item() { return *impl_->login_item; }
Opener& Host::opener() { return *impl_->opener; }
DeepLinks& Host::deep_links() { return *impl_->deep_links; }
Updater& Host::updater() { return *impl_->updater; }
Dialogs& Host::dialogs() { return *impl_->dialogs; }
WindowStates& Host::window_states() { return *impl_->window_states; }

}  // namespace kd::platform::gtk
