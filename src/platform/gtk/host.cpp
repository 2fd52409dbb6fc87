// The GTK host's lifecycle: construction, scheme registration, build, the main loop and its end.
#include "platform/gtk/app_icon.hpp"
#include "platform/gtk/host_parts.hpp"
#include "platform/gtk/page_settings.hpp"

namespace kd::platform::gtk {

// Turns a configuration and a set of hooks into a running GTK program. The constructor makes the
// services and signal sources, register_scheme stores handlers, build gives those handlers to a
// new web context, and run creates the configured windows from an idle callback before calling the
// ready hook. Schemes must therefore be registered before build, and build must succeed before
// run. Closures, GLib sources and scheme entries hold the raw address of the one shared Impl, so
// it has to outlive them.
Result<fs::path> user_data_dir(const std::string& identifier) {
  const char* base = g_get_user_data_dir();
  if (base == nullptr || *base == '\0') return fail("No data directory");
  fs::path dir = fs::path(base) / identifier;
  // A directory that already exists counts as success and keeps its mode; 0700 applies only to
  // directories made here.
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return fail(files::describe_errno(errno));
  return dir;
}

namespace {

// Runs a job queued from any thread on the main loop.
struct Job {
  std::function<void()> fn;
};

// Takes ownership of the Job allocated by post or post_low, so it is freed whether fn returns or
// throws. Removing the source makes each job run once.
gboolean run_job(gpointer data) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  try {
    job->fn();
  } catch (...) {
    // No exception may cross into GLib.
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

// Returns without waiting for the job. Default priority puts it ahead of GTK's redraws, while
// post_low waits until nothing more urgent is ready.
void post(std::function<void()> fn) { g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new Job{std::move(fn)}, nullptr); }
void post_low(std::function<void()> fn) { g_idle_add_full(G_PRIORITY_LOW, run_job, new Job{std::move(fn)}, nullptr); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Path (still percent-encoded) and query of a URI "scheme://host/path?query#fragment".
void split_uri(std::string_view uri, std::string& path, std::string& query) {
  auto hash = uri.find('#');
  if (hash != std::string_view::npos) uri = uri.substr(0, hash);
  auto scheme_end = uri.find("://");
  // Without "://" the rest starts after the first colon. With no colon at all, npos + 1 wraps to 0
  // and the whole string is kept.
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

namespace {

// GLib calls this from the main loop, not inside the signal handler, so the hook may do ordinary
// work. The source stays installed, and a repeated signal calls the hook again.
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

// Windows come before the ready hook, so the hook can rely on them. An exception from either step
// becomes a failed Status and ends start-up like a returned error.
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
    // The exchange lets only the caller that clears the flag quit the loop; gtk_main_quit is not
    // called again if the flag was already cleared.
    if (impl->loop_running.exchange(false)) gtk_main_quit();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Host

Host::Host(config::AppConfig config, Result<fs::path> data_dir, std::vector<std::string> args)
    : impl_(std::make_unique<Impl>()) {
  // Stored before the services are made, because the updater and window limits read the
  // configuration from Impl.
  impl_->config = std::move(config);
  impl_->data_dir = std::move(data_dir);
  impl_->args = std::move(args);
  // The services, in their order: single instance (held by the caller), deep links, updater,
  // process (in the shell), login item, dialogs (the web view's own), opener, clipboard (with
  // the clipboard commands), window state.
  impl_->shell = make_host_shell(*impl_);
  impl_->system = make_host_system(*impl_);
  impl_->deep_links = make_host_deep_links(*impl_);
  std::error_code exe_error;
  impl_->executable = fs::read_symlink("/proc/self/exe", exe_error);
  // An unreadable link leaves an empty path, which the updater receives as it is.
  if (exe_error) impl_->executable.clear();
  impl_->updater = std::make_unique<kd::updater::ReleaseUpdater>(kd::updater::ReleaseUpdaterOptions{
      impl_->config.updater.endpoint, impl_->config.updater.public_key, impl_->config.version, impl_->executable,
      std::nullopt, impl_->config.product_name + "/" + impl_->config.version + " (linux)"});
  impl_->login_item = make_host_login_item(*impl_);
  impl_->opener = make_host_opener();
  // The closures capture the heap-allocated Impl, whose address stays fixed. They look the label
  // up on every call, so an unknown window yields null and no widget pointer is kept.
  Impl* impl = impl_.get();
  impl_->dialogs = std::make_unique<GtkDialogs>([impl](std::string_view label) -> GtkWindow* {
    WindowRec* rec = impl->find(label);
    return rec ? GTK_WINDOW(rec->window) : nullptr;
  });
  impl_->window_states = make_host_window_states(*impl_);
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
    // The context exists only between a successful build and the end of run.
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
      // A fixed-size window gets equal limits: a minimum of 800 by 600 also becomes its maximum.
      if (!wc.resizable) limits.max_w = limits.min_w, limits.max_h = limits.min_h;
    }
    return limits;
  };
  windows.main_thread = impl_->main_thread;
  impl_->desktop = make_gtk_desktop(std::move(windows));
  if (impl_->data_dir) impl_->window_state = std::make_unique<WindowStateFile>(*impl_->data_dir / ".window-state.json");
  // Quit signals are caught from here on; the main loop hands them to the quit hook once it runs.
  g_unix_signal_add(SIGTERM, on_quit_signal, impl_.get());
  g_unix_signal_add(SIGINT, on_quit_signal, impl_.get());
  g_unix_signal_add(SIGHUP, on_quit_signal, impl_.get());
}

// Defined here, where Impl is a complete type, as unique_ptr needs to delete it.
Host::~Host() = default;

void Host::on_window_event(std::function<void(const std::string&, WindowEventKind)> hook) {
  impl_->window_hook = std::move(hook);
}
void Host::on_quit_requested(std::function<void()> hook) { impl_->quit_hook = std::move(hook); }
void Host::on_ready(std::function<Status()> hook) { impl_->ready_hook = std::move(hook); }
void Host::set_media_base(std::string url) { impl_->media_base = std::move(url); }
void Host::set_cloud_web_url(std::string url) { impl_->cloud_web_url = std::move(url); }
void Host::set_release_page_url(std::string url) { impl_->release_page_url = std::move(url); }
void Host::announce_canvas_input(std::string label) { impl_->canvas_input_pages.push_back(std::move(label)); }
void Host::set_page_recovery_window(std::chrono::milliseconds window) { impl_->page_recovery_window = window; }
void Host::on_before_restart(std::function<void()> hook) { impl_->before_restart = std::move(hook); }

void Host::register_scheme(std::string scheme, SchemeHandler handler, SchemeOptions options) {
  // Each entry has its own allocation, so the address build gives WebKit survives growth of the
  // vector. The options are pushed in step, because build pairs both vectors by index.
  impl_->schemes.push_back(
      std::make_unique<SchemeEntry>(SchemeEntry{impl_.get(), std::move(scheme), std::move(handler), options.body_limit,
                                                            options.too_large}));
  impl_->scheme_options.push_back(options);
}

Status Host::build() {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  install_app_icon();
  // Chosen before the first web process starts (it inherits the environment).
  impl_->painting = choose_page_painting();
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
  // The context holds its own reference to the manager.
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
  return ok();
}

int Host::run() {
  impl_->loop_running = true;
  // Queued before gtk_main but dispatched inside it, so loop_running is already true when the
  // callback may need to stop the loop.
  g_idle_add(on_loop_ready, impl_.get());
  gtk_main();
  impl_->loop_running = false;
  // State is saved while the windows still exist, before they are destroyed below.
  for (auto& [label, rec] : impl_->windows) impl_->save_state(*rec);
  if (impl_->window_state) impl_->window_state->flush();
  // Close the web views so the web processes finish their storage work before the process ends.
  for (auto& [label, rec] : impl_->windows) {
    if (rec->window) gtk_widget_destroy(rec->window);
    // The records stay in the map, so their pointers are cleared to keep later lookups from
    // returning destroyed widgets.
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
  // A launch without matching links does not call the listener.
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
