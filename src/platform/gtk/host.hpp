#pragma once
// The desktop program's platform on Linux: GTK 3 windows with WebKitGTK web views, the URL
// schemes, the application menu and tray, signals, window state, and the platform services.
// This header includes no GTK or WebKit headers.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "core/result.hpp"
#include "platform/dialogs.hpp"
#include "platform/scheme.hpp"
#include "platform/services.hpp"
#include "platform/shell.hpp"
#include "platform/window_states.hpp"

namespace kd::platform::gtk {

// "$XDG_DATA_HOME/<identifier>" through GLib, created with mode 0700.
Result<std::filesystem::path> user_data_dir(const std::string& identifier);

enum class WindowEventKind { resized, focus_changed };

struct SchemeOptions {
  bool secure = true;
  bool cors = true;
  // The largest request body accepted for a request path (512 MiB when not given). A request
  // that declares a longer body is refused with 413 before any of it is read; one that turns out
  // longer is refused once the limit is passed. Called on the main thread.
  std::function<std::size_t(std::string_view path)> body_limit;
  // The answer to a body past the limit (a plain 413 when not given).
  std::function<SchemeResponse()> too_large;
};

class Host {
 public:
  Host(config::AppConfig config, Result<std::filesystem::path> data_dir, std::vector<std::string> args);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Registration, before build().
  void on_window_event(std::function<void(const std::string& label, WindowEventKind)> hook);
  // SIGTERM/SIGINT/SIGHUP. (The close button of "main" is a close request to its page instead:
  // platform::kCloseRequestEvent; with no page listening the window hides.)
  void on_quit_requested(std::function<void()> hook);
  void register_scheme(std::string scheme, SchemeHandler handler, SchemeOptions options = {});
  // Runs when the loop is ready, after the configured windows exist; an error stops start-up.
  void on_ready(std::function<Status()> hook);
  // Called before the process replaces itself (restart): release what a new instance needs.
  void on_before_restart(std::function<void()> hook);
  // The loopback media endpoint's URL prefix, announced to pages.
  void set_media_base(std::string url);
  // The cloud service's web address, announced to pages.
  void set_cloud_web_url(std::string url);
  // The maker's release page, given to pages with the page flag.
  void set_release_page_url(std::string url);
  // The page flag of the window announces the canvas-input bridge.
  void announce_canvas_input(std::string label);
  // How soon after a reload a page whose web process ends again is left as it is, and the user
  // told that the interface stopped (kPageRecoveryWindow unless a test sets it).
  void set_page_recovery_window(std::chrono::milliseconds window);

  // Starts GTK and the web context; the error text when the display cannot be opened.
  Status build();
  // Runs the event loop; returns the exit status requested through the shell.
  int run();

  // A second launch's arguments (program path first), on the main thread: links go to the
  // deep-link service.
  void deliver_links_from(const std::vector<std::string>& args);

  Shell& shell();
  System& system();
  LoginItem& login_item();
  Opener& opener();
  DeepLinks& deep_links();
  Updater& updater();
  Dialogs& dialogs();
  WindowStates& window_states();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kd::platform::gtk
