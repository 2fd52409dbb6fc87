/*
 * Brings the main window forward, runs the quit handshake and keeps at most one collector re-check
 * queued on the main loop. Asked refreshes and the timer thread meet in queue_refresh, which posts
 * run_refresh; an asked one first sets hover_due, so the hover is sent even if unchanged. Posted
 * work and the detached thread hold the shell by reference, so it must outlive both, while the
 * collector state is kept alive by shared ownership.
 */
#include "background/background.hpp"

#include <chrono>
#include <thread>

#include "background/collector.hpp"

namespace kd::background {

void show(platform::Shell& shell) {
  if (!shell.has_window("main")) return;
  shell.show_window("main");
}

void request_quit(platform::Shell& shell) {
  show(shell);
  shell.emit_to_listener("main", kQuitRequestEvent, "null", [&shell](bool heard) {
    if (!heard) shell.request_exit(0);
  });
}

void CollectorState::set_enabled(bool on) {
  {
    // The waiter tests the flag under this mutex, so the change cannot fall between its test and
    // its sleep, which would lose the wake-up.
    std::lock_guard lock(wake_mutex_);
    enabled.store(on, std::memory_order_relaxed);
  }
  if (on) woken_.notify_all();
}

void CollectorState::wait_until_enabled() {
  std::unique_lock lock(wake_mutex_);
  woken_.wait(lock, [this] { return enabled.load(std::memory_order_relaxed); });
}

namespace {

void queue_refresh(platform::Shell& shell, const std::shared_ptr<CollectorState>& state) {
  if (state->refresh_pending.exchange(true, std::memory_order_relaxed)) return;
  auto posted = shell.post_main([&shell, state] { run_refresh(shell, *state); });
  // Without this reset a failed post would leave the flag set, and no later request could queue a
  // re-check.
  if (!posted) state->refresh_pending.store(false, std::memory_order_relaxed);
}

}  // namespace

void refresh(platform::Shell& shell, const std::shared_ptr<CollectorState>& state) {
  if (!state) return;
  state->hover_due.store(true, std::memory_order_relaxed);
  queue_refresh(shell, state);
}

void periodic_refresh(platform::Shell& shell, const std::shared_ptr<CollectorState>& state) {
  if (!state) return;
  queue_refresh(shell, state);
}

void run_refresh(platform::Shell& shell, CollectorState& state) {
  refresh_collector_window(shell, state);
  state.refresh_pending.store(false, std::memory_order_relaxed);
}

void window_event(platform::Shell& shell, const std::shared_ptr<CollectorState>& state,
                  std::string_view label, WindowEvent event) {
  if (label != "main") return;
  if (event == WindowEvent::resized || event == WindowEvent::focus_changed) refresh(shell, state);
}

void start_refresh_thread(platform::Shell& shell, std::shared_ptr<CollectorState> state) {
  std::thread([&shell, state = std::move(state)] {
    for (;;) {
      state->wait_until_enabled();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // The collector may have been switched off during the sleep; the loop then goes back to
      // waiting without queuing anything.
      if (state->enabled.load(std::memory_order_relaxed)) periodic_refresh(shell, state);
    }
  }).detach();
}

void on_menu_item(platform::Shell& shell, std::string_view id) {
  if (id == kMenuQuitId) request_quit(shell);
}

void on_tray_item(platform::Shell& shell, std::string_view id) {
  if (id == kTrayOpenId) {
    show(shell);
  } else if (id == kTrayQuitId) {
    request_quit(shell);
  }
}

void on_tray_activate(platform::Shell& shell) { show(shell); }

}  // namespace kd::background
