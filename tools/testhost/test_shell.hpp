#pragma once
// The test host's shell: the in-memory shell of kdcall (platform/fake) run by a main loop of its
// own, with the events of each window kept for its page's event stream and the window titles and
// exit requests recorded for the control API. Test only.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fake/fake_platform.hpp"
#include "platform/shell.hpp"

namespace kd::testhost {

class TestShell final : public platform::Shell {
 public:
  // Constructed on the thread that then calls run_main_loop().
  TestShell() = default;

  Status post_main(std::function<void()> job) override;
  bool on_main_thread() const override { return inner_.on_main_thread(); }
  void request_exit(int code) override;
  Status restart() override { return inner_.restart(); }
  bool has_window(std::string_view label) const override { return inner_.has_window(label); }
  std::vector<std::string> window_labels() const override { return inner_.window_labels(); }
  void show_window(std::string_view label) override { inner_.show_window(label); }
  Status window_action(std::string_view label, std::string_view action) override {
    return inner_.window_action(label, action);
  }
  Status set_window_title(std::string_view label, std::string_view title) override;
  // Recorded among the window actions ("main:always_on_top=true", "main:tooltips=false",
  // "main:start_dragging").
  Status set_always_on_top(std::string_view label, bool above) override {
    return inner_.set_always_on_top(label, above);
  }
  Status set_tooltips_shown(std::string_view label, bool shown) override {
    return inner_.set_tooltips_shown(label, shown);
  }
  Status start_dragging(std::string_view label) override { return inner_.start_dragging(label); }
  Status emit_to(std::string_view label, std::string_view event, std::string_view payload_json) override;
  // The event stream keeps an event until the page reads it: a window that exists hears it.
  void emit_to_listener(std::string_view label, std::string_view event, std::string_view payload_json,
                        std::function<void(bool heard)> heard) override;
  void emit_all(std::string_view event, std::string_view payload_json) override;
  Status install_canvas_input(std::string_view label) override { return inner_.install_canvas_input(label); }
  Status install_app_menu(platform::AppMenu menu) override { return inner_.install_app_menu(std::move(menu)); }
  Status relabel_app_menu(const platform::AppMenuLabels& labels) override { return inner_.relabel_app_menu(labels); }
  Status install_tray(platform::Tray tray) override { return inner_.install_tray(std::move(tray)); }
  platform::DesktopWindows* desktop() override { return inner_.desktop(); }

  platform::fake::FakeShell& inner() { return inner_; }

  // Runs posted jobs on the calling (constructing) thread until stop().
  void run_main_loop();
  void stop();
  // Runs `job` on the main loop and waits for it (bounded).
  bool run_on_main(std::function<void()> job, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The event stream of a window: events after `after` (waits up to `limit` for one).
  struct StreamEvent {
    std::uint64_t id = 0;
    std::string data;  // {"event":..,"payload":..}
  };
  // Each window has one event stream at a time: a new subscription ends the older one (a page that
  // reloads must not lose events to the stream of the page it replaced).
  std::uint64_t subscribe(const std::string& label);
  bool current(const std::string& label, std::uint64_t subscription) const;
  std::vector<StreamEvent> wait_events(const std::string& label, std::uint64_t subscription, std::uint64_t after,
                                       std::chrono::milliseconds limit);
  // The id a new subscription without Last-Event-ID starts after: the last one delivered.
  std::uint64_t delivered(const std::string& label) const;
  void mark_delivered(const std::string& label, std::uint64_t id);

  // Recorded: titles set per window (in order) and the first exit status requested.
  std::vector<std::pair<std::string, std::string>> titles() const;
  std::optional<int> exit_code() const { return inner_.exit_code(); }

 private:
  void push(const std::string& label, std::string_view event, std::string_view payload_json);

  platform::fake::FakeShell inner_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable events_changed_;
  bool stopping_ = false;
  bool posted_ = false;
  std::uint64_t next_event_ = 1;
  struct Stream {
    std::vector<StreamEvent> events;
    std::uint64_t delivered = 0;
    std::uint64_t subscription = 0;
  };
  std::map<std::string, Stream> streams_;
  std::vector<std::pair<std::string, std::string>> titles_;
};

}  // namespace kd::testhost
