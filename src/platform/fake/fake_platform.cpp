/*
 * Simulates the shell and the system services in memory, keeping windows, events, actions and
 * menus as data that can be read back. Work for the main thread is queued and runs only when
 * run_pending is called, on the thread that calls it. The window list, job queue and logs share
 * one mutex. The smaller classes answer from fields set beforehand, where a missing path or a set
 * failure text becomes an error.
 */
#include "platform/fake/fake_platform.hpp"

#include <algorithm>

#include "core/files.hpp"
#include "platform/fake/fake_desktop.hpp"

namespace kd::platform::fake {

// The constructing thread counts as the main thread from then on. The desktop receives a shell
// still under construction, which works because its constructor only stores the reference.
FakeShell::FakeShell() : main_thread_(std::this_thread::get_id()), desktop_(std::make_shared<FakeDesktop>(*this)) {}

DesktopWindows* FakeShell::desktop() { return desktop_.get(); }
FakeDesktop& FakeShell::fake_desktop() { return *desktop_; }

Status FakeShell::post_main(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  return ok();
}

bool FakeShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void FakeShell::request_exit(int code) {
  std::lock_guard lock(mutex_);
  // The first request wins: after a request with 3, one with 0 still leaves 3.
  if (!exit_code_) exit_code_ = code;
}

Status FakeShell::restart() {
  std::lock_guard lock(mutex_);
  ++restarts_;
  return ok();
}

// Takes no lock: the caller must hold the mutex, and keep it while using the pointer, since
// another thread could add a window meanwhile.
FakeShell::Window* FakeShell::find(std::string_view label) {
  for (auto& w : windows_) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

const FakeShell::Window* FakeShell::find(std::string_view label) const {
  for (const auto& w : windows_) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

bool FakeShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return find(label) != nullptr;
}

std::vector<std::string> FakeShell::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& w : windows_) out.push_back(w.label);
  return out;
}

void FakeShell::show_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto* w = find(label)) w->shown = true;
}

Status FakeShell::window_action(std::string_view label, std::string_view action) {
  std::lock_guard lock(mutex_);
  auto* w = find(label);
  if (!w) return fail("window not found");
  // These three clear the shown flag but keep the window in the list, so even a closed one is
  // still found and can be shown again. Other actions are only logged, in the form "main:focus".
  if (action == "hide" || action == "minimize" || action == "close") w->shown = false;
  actions_.push_back(std::string(label) + ":" + std::string(action));
  return ok();
}

Status FakeShell::set_always_on_top(std::string_view label, bool above) {
  std::lock_guard lock(mutex_);
  if (!find(label)) return fail("window not found");
  actions_.push_back(std::string(label) + ":always_on_top=" + (above ? "true" : "false"));
  return ok();
}

Status FakeShell::set_tooltips_shown(std::string_view label, bool shown) {
  std::lock_guard lock(mutex_);
  if (!find(label)) return fail("window not found");
  actions_.push_back(std::string(label) + ":tooltips=" + (shown ? "true" : "false"));
  return ok();
}

Status FakeShell::start_dragging(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (!find(label)) return fail("window not found");
  actions_.push_back(std::string(label) + ":start_dragging");
  return ok();
}

Status FakeShell::set_window_title(std::string_view label, std::string_view title) {
  std::lock_guard lock(mutex_);
  auto* w = find(label);
  if (!w) return fail("window not found");
  w->title = std::string(title);
  return ok();
}

Status FakeShell::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  if (!find(label)) return fail("window not found");
  events_.push_back({std::string(label), std::string(event), std::string(payload_json)});
  return ok();
}

// The answer never arrives during the call; it waits in the job queue. An existing window gets its
// event recorded whether or not its page listens, while an unknown label records nothing and is
// answered with false.
void FakeShell::emit_to_listener(std::string_view label, std::string_view event, std::string_view payload_json,
                                 std::function<void(bool heard)> heard) {
  std::lock_guard lock(mutex_);
  const Window* w = find(label);
  if (w) events_.push_back({std::string(label), std::string(event), std::string(payload_json)});
  // The listening state is captured now as a bool, so the job holds no window pointer and a later
  // set_page_listens does not change the answer.
  jobs_.push_back([heard = std::move(heard), listened = w && w->page_listens] { heard(listened); });
}

void FakeShell::emit_all(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  events_.push_back({"*", std::string(event), std::string(payload_json)});
}

Status FakeShell::install_canvas_input(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto* w = find(label);
  if (!w) return fail("window not found");
  if (!w->canvas_input) {
    w->canvas_input = true;
    ++canvas_input_installs_;
  }
  return ok();
}

Status FakeShell::install_app_menu(AppMenu menu) {
  if (menu_failure) return fail(*menu_failure);
  menu_ = std::move(menu);
  return ok();
}

Status FakeShell::relabel_app_menu(const AppMenuLabels& labels) {
  // The language is kept even before a menu is installed, whereas the labels are then dropped. An
  // empty language leaves the last one in place.
  if (!labels.language.empty()) menu_language_ = labels.language;
  if (!menu_) return ok();
  menu_->title = labels.title;
  menu_->about_label = labels.about;
  menu_->quit.label = labels.quit;
  return ok();
}

Status FakeShell::install_tray(Tray tray) {
  if (tray_failure) return fail(*tray_failure);
  tray_ = std::move(tray);
  return ok();
}

void FakeShell::add_window(std::string label, bool shown) {
  std::lock_guard lock(mutex_);
  // A duplicate label is ignored, and the existing window keeps its state.
  if (find(label)) return;
  windows_.push_back({std::move(label), shown, false, {}, true});
}

void FakeShell::set_page_listens(std::string_view label, bool listens) {
  std::lock_guard lock(mutex_);
  if (auto* w = find(label)) w->page_listens = listens;
}

bool FakeShell::shown(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto* w = find(label);
  return w && w->shown;
}

std::vector<SentEvent> FakeShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void FakeShell::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

int FakeShell::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

int FakeShell::canvas_input_installs() const {
  std::lock_guard lock(mutex_);
  return canvas_input_installs_;
}

std::vector<std::string> FakeShell::window_actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

// Runs jobs in posting order until the queue is empty, including those posted by a running job, so
// a job that always reposts itself keeps this from returning.
int FakeShell::run_pending() {
  int ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return ran;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The mutex is free here because a job may post, emit or query windows, which all lock it.
    job();
    ++ran;
  }
}

Result<std::filesystem::path> FakeSystem::data_dir() {
  if (!data) return fail("No data directory");
  // Created on demand with mode 0700, which gives access to the owner alone.
  KD_TRY(files::create_dirs(*data, 0700));
  return *data;
}

Result<std::filesystem::path> FakeSystem::executable_path() {
  if (!executable) return fail("No executable path");
  return *executable;
}

std::vector<std::string> FakeSystem::preferred_languages() { return languages; }
std::vector<std::string> FakeSystem::launch_args() { return args; }

Result<bool> FakeLoginItem::is_enabled() {
  if (failure) return fail(*failure);
  return enabled.load();
}

Status FakeLoginItem::enable() {
  if (failure) return fail(*failure);
  ++enable_calls;
  enabled = true;
  return ok();
}

Status FakeLoginItem::disable() {
  if (failure) return fail(*failure);
  enabled = false;
  return ok();
}

Status FakeOpener::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  return ok();
}

std::vector<std::string> FakeOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<std::string> FakeDeepLinks::current() { return startup_links; }

void FakeDeepLinks::on_open(std::function<void(std::vector<std::string>)> listener) {
  listener_ = std::move(listener);
}

// Runs the listener on the calling thread. Links that arrive before a listener is set are dropped,
// not kept for it.
void FakeDeepLinks::deliver(std::vector<std::string> links) {
  if (listener_) listener_(std::move(links));
}

}  // namespace kd::platform::fake
