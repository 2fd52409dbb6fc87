#pragma once
// The shell's background side: bringing the main window forward, the two-step quit, the collector's
// shared state with its refresh, and the menu and tray vocabulary.
#include <atomic>
#include <cstdint>
#include <memory>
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
};

// Queues one collector re-check on the main loop unless one is queued already. Any thread.
void refresh(platform::Shell& shell, const std::shared_ptr<CollectorState>& state);

// The re-check itself, on the main thread.
void run_refresh(platform::Shell& shell, CollectorState& state);

enum class WindowEvent { resized, focus_changed, other };
// The shell's window-event hook: a resize or focus change of "main" refreshes the collector.
void window_event(platform::Shell& shell, const std::shared_ptr<CollectorState>& state,
                  std::string_view label, WindowEvent event);

// Starts the detached thread that, every 300 ms, refreshes the collector while it is enabled.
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
