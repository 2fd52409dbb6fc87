#pragma once
// In-memory platform services for tests and kdcall. Windows are labels with a shown flag; events,
// opened addresses and exit requests are recorded; main-loop jobs queue until run_pending().
#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/services.hpp"
#include "platform/shell.hpp"

namespace kd::platform::fake {

class FakeDesktop;

struct SentEvent {
  std::string window;  // "*" for every window
  std::string event;
  std::string payload;  // JSON text
};

class FakeShell final : public Shell {
 public:
  FakeShell();

  Status post_main(std::function<void()> job) override;
  bool on_main_thread() const override;
  void request_exit(int code) override;
  Status restart() override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  void show_window(std::string_view label) override;
  Status window_action(std::string_view label, std::string_view action) override;
  Status set_window_title(std::string_view label, std::string_view title) override;
  Status set_always_on_top(std::string_view label, bool above) override;
  Status set_tooltips_shown(std::string_view label, bool shown) override;
  Status start_dragging(std::string_view label) override;
  Status emit_to(std::string_view label, std::string_view event, std::string_view payload_json) override;
  // Records the event as emit_to does; `heard` runs as a main-loop job (run_pending).
  void emit_to_listener(std::string_view label, std::string_view event, std::string_view payload_json,
                        std::function<void(bool heard)> heard) override;
  void emit_all(std::string_view event, std::string_view payload_json) override;
  Status install_canvas_input(std::string_view label) override;
  Status install_app_menu(AppMenu menu) override;
  Status relabel_app_menu(const AppMenuLabels& labels) override;
  Status install_tray(Tray tray) override;
  DesktopWindows* desktop() override;

  // The in-memory presentation and collector panel (platform/fake/fake_desktop.hpp).
  FakeDesktop& fake_desktop();

  // Test controls and observations.
  void add_window(std::string label, bool shown = false);
  // Whether the window's page listens to the events emit_to_listener sends (it does at first).
  void set_page_listens(std::string_view label, bool listens);
  bool shown(std::string_view label) const;
  std::vector<SentEvent> events() const;
  void clear_events();
  std::optional<int> exit_code() const;
  int restarts() const;
  int canvas_input_installs() const;
  // "label:action" per window action, "label:always_on_top=true|false", "label:tooltips=true|false"
  // and "label:start_dragging".
  std::vector<std::string> window_actions() const;
  const std::optional<AppMenu>& app_menu() const { return menu_; }
  // The language the page last said the menu's texts are in ("" until it does).
  const std::string& app_menu_language() const { return menu_language_; }
  const std::optional<Tray>& tray() const { return tray_; }
  // Makes the next menu or tray installation fail.
  std::optional<std::string> menu_failure;
  std::optional<std::string> tray_failure;
  // Runs queued main-loop jobs (also those they queue) on the calling thread; returns how many ran.
  int run_pending();

 private:
  struct Window {
    std::string label;
    bool shown = false;
    bool canvas_input = false;
    std::string title;
    bool page_listens = true;
  };
  Window* find(std::string_view label);
  const Window* find(std::string_view label) const;

  mutable std::mutex mutex_;
  std::thread::id main_thread_;
  std::vector<Window> windows_;
  std::vector<SentEvent> events_;
  std::deque<std::function<void()>> jobs_;
  std::optional<int> exit_code_;
  int restarts_ = 0;
  int canvas_input_installs_ = 0;
  std::vector<std::string> actions_;
  std::optional<AppMenu> menu_;
  std::string menu_language_;
  std::optional<Tray> tray_;
  std::shared_ptr<FakeDesktop> desktop_;
};

class FakeSystem final : public System {
 public:
  Result<std::filesystem::path> data_dir() override;
  Result<std::filesystem::path> executable_path() override;
  std::vector<std::string> preferred_languages() override;
  std::vector<std::string> launch_args() override;

  // An unset data directory reports an error, as when the home folder cannot be determined.
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> executable;
  std::vector<std::string> languages;
  std::vector<std::string> args{"kelpdawn"};
};

class FakeLoginItem final : public LoginItem {
 public:
  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;

  std::atomic<bool> enabled{false};
  std::atomic<int> enable_calls{0};     // registrations made (a renewal counts too)
  std::optional<std::string> failure;  // every call fails with this text when set
};

class FakeOpener final : public Opener {
 public:
  Status open_url(std::string_view url) override;
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

class FakeDeepLinks final : public DeepLinks {
 public:
  std::vector<std::string> current() override;
  void on_open(std::function<void(std::vector<std::string>)> listener) override;
  // Delivers links as a second launch would.
  void deliver(std::vector<std::string> links);

  std::vector<std::string> startup_links;

 private:
  std::function<void(std::vector<std::string>)> listener_;
};

class FakeUpdater final : public Updater {
 public:
  std::string feed_url() const override { return feed; }
  std::string feed;
};

}  // namespace kd::platform::fake
