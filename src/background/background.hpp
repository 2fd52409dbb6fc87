#pragma once
// The shell's background side: bringing the main window forward, the two-step quit, the collector's
// shared state with its refresh, and the menu and tray vocabulary.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/poisonable_mutex.hpp"
#include "platform/shell.hpp"

namespace kd::background {

// The event the interface gets when the user or the system asks to quit.
inline constexpr std::string_view kQuitRequestEvent = "desktop-quit-request";

// Un-minimises, shows and focuses the window "main" (each step's failure ignored); nothing when
// there is no such window.
void show(platform::Shell& shell);

// The two-step quit: shows the main window, then sends it "desktop-quit-request" with a null
// payload; the interface saves its work and calls desktop_exit. Until the page listens nothing
// can be unsaved, so a request that no listener of the page hears (no window, a page still
// loading) ends the program at once with status 0.
void request_quit(platform::Shell& shell);

// The collector's shared state; every field starts zero, false or empty.
struct CollectorState {
  PoisonableMutex<std::string> canvas_name;
  std::atomic<std::uint32_t> width{0};  // 48..216; 0 means 216
  std::atomic<bool> enabled{false};
  std::atomic<bool> expanded{false};
  std::atomic<bool> expands_left{false};
  std::atomic<bool> moving{false};
  std::atomic<bool> refresh_pending{false};
  // The queued refresh sends "collector-hover" even when unchanged (an asked refresh is queued).
  std::atomic<bool> hover_due{false};
  // The hover last sent: -1 before the first, else 0 or 1.
  std::atomic<int> hover_sent{-1};

  // Stores `enabled`, waking the refresh thread when it becomes set. Any thread.
  void set_enabled(bool on);
  // Returns once `enabled` is set: the refresh thread sleeps here while the collector is off.
  void wait_until_enabled();

 private:
  std::mutex wake_mutex_;
  std::condition_variable woken_;
};

// Queues one collector re-check on the main loop unless one is queued already; it sends
// "collector-hover" to every window. Any thread.
void refresh(platform::Shell& shell, const std::shared_ptr<CollectorState>& state);
// The refresh thread's check: the same re-check, which sends "collector-hover" only when the hover
// changed since it was last sent (or an asked refresh is queued too), so the windows' pages are not
// woken every 300 ms to hear what they know. Any thread.
void periodic_refresh(platform::Shell& shell, const std::shared_ptr<CollectorState>& state);

// The re-check itself, on the main thread.
void run_refresh(platform::Shell& shell, CollectorState& state);

enum class WindowEvent { resized, focus_changed, other };
// The shell's window-event hook: a resize or focus change of "main" refreshes the collector.
void window_event(platform::Shell& shell, const std::shared_ptr<CollectorState>& state,
                  std::string_view label, WindowEvent event);

// Starts the detached thread that, every 300 ms while the collector is enabled, checks it
// (`periodic_refresh`); while it is off the thread sleeps until it is enabled again.
void start_refresh_thread(platform::Shell& shell, std::shared_ptr<CollectorState> state);

// Menu and tray vocabulary.
inline constexpr std::string_view kMenuQuitId = "workspace-quit";
inline constexpr std::string_view kTrayOpenId = "open";
inline constexpr std::string_view kTrayQuitId = "quit";
inline constexpr std::string_view kTrayOpenLabel = "打开岚苇 / Open KelpDawn";
inline constexpr std::string_view kTrayQuitLabel = "退出岚苇 / Quit KelpDawn";

// What a menu item or tray choice does.
void on_menu_item(platform::Shell& shell, std::string_view id);
void on_tray_item(platform::Shell& shell, std::string_view id);
// A left-button click on the tray icon.
void on_tray_activate(platform::Shell& shell);

}  // namespace kd::background
