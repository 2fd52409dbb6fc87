// Internal to the GTK host: the state its parts share (schemes, windows and views, the platform
// services with menu and tray, and the lifecycle in host.cpp). Not for use outside the host.
#pragma once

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
#include <optional>
#include <thread>

#include "core/files.hpp"
#include "core/json.hpp"
#include "platform/gtk/gtk_collector.hpp"
#include "platform/gtk/gtk_dialogs.hpp"
#include "platform/gtk/page_settings.hpp"
#include "updater/release_updater.hpp"
#include "platform/desktop_page_flag.hpp"
#include "platform/gtk/xdg.hpp"
#include "platform/page_recovery.hpp"
#include "platform/gtk/window_state.hpp"
#include "platform/web_rules.hpp"
#include "platform/window_states.hpp"

namespace kd::platform::gtk {

namespace fs = std::filesystem;

// Runs `fn` on the main loop (from any thread).
void post(std::function<void()> fn);
// Runs `fn` on the main loop after pending work of default priority (from any thread).
void post_low(std::function<void()> fn);
std::string lower(std::string s);
// Path (still percent-encoded) and query of a URI "scheme://host/path?query#fragment".
void split_uri(std::string_view uri, std::string& path, std::string& query);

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
  // The address of its page, loaded again when the page's web process ends.
  std::string page;
  PageRecovery recovery;
  // The last button press the web view received, while that button is held (a window drag
  // starts from it).
  struct Press {
    guint button = 0;
    double x_root = 0;
    double y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> held_press;
};

struct SchemeEntry {
  Host::Impl* impl;
  std::string scheme;
  SchemeHandler handler;
  std::function<std::size_t(std::string_view path)> body_limit;
  std::function<SchemeResponse()> too_large;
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
  PagePainting painting;  // chosen once, before the first web process starts
  std::map<std::string, std::unique_ptr<WindowRec>> windows;  // main thread only
  mutable std::mutex labels_mutex;
  std::vector<std::string> labels;  // readable from any thread
  std::atomic<bool> loop_running{false};
  int exit_code = 0;
  std::unique_ptr<WindowStateFile> window_state;
  AppIndicator* indicator = nullptr;
  std::unique_ptr<AppMenu> menu;
  // The application menu's items whose texts follow the interface's language (main thread).
  GtkWidget* menu_title = nullptr;
  GtkWidget* menu_about = nullptr;
  GtkWidget* menu_quit = nullptr;
  std::unique_ptr<Tray> tray;
  std::function<void(std::vector<std::string>)> link_listener;
  std::string media_base;
  std::string cloud_web_url;
  std::string release_page_url;
  std::vector<std::string> canvas_input_pages;  // windows whose page flag announces canvas input
  // How soon after a reload a page whose process ends again is left as it is (PageRecovery).
  std::chrono::milliseconds page_recovery_window = kPageRecoveryWindow;
  // The language of the interface as the page last named it with the menu's texts (main thread);
  // the shell's own native texts speak it.
  std::string interface_language;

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

  // The window of `label` while it is open. The windows close when the loop ends, but work posted
  // to the loop before then (an event from another thread) still runs: it finds no window.
  WindowRec* find(std::string_view label) {
    auto it = windows.find(std::string(label));
    return it == windows.end() || it->second->window == nullptr ? nullptr : it->second.get();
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
  // Sends the event and tells `heard` (on the main thread) whether a listener of the page got it.
  void emit_heard(std::string_view label, std::string_view event, std::string_view payload,
                  std::function<void(bool heard)> heard);
  void save_state(WindowRec& rec);
};

// host_schemes.cpp: the WebKit handler behind every registered scheme (`data` is its SchemeEntry).
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

// host_services.cpp: the platform services of the host, and the deep links among `args`.
std::unique_ptr<Shell> make_host_shell(Host::Impl& impl);
std::unique_ptr<System> make_host_system(Host::Impl& impl);
std::unique_ptr<DeepLinks> make_host_deep_links(Host::Impl& impl);
std::unique_ptr<LoginItem> make_host_login_item(Host::Impl& impl);
std::unique_ptr<Opener> make_host_opener();
std::unique_ptr<WindowStates> make_host_window_states(Host::Impl& impl);
std::vector<std::string> links_in(const std::vector<std::string>& args, const std::string& scheme);

}  // namespace kd::platform::gtk
