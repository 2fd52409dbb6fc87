/*
 * Keeps the collector panel as plain fields under one mutex and records what the program asks for,
 * so a test can set the surroundings, drive the panel and read the outcome. The panel must be
 * configured before a layout or an input handler takes effect, and a menu is recorded only once a
 * handler is installed. Each layout starts from the frame, expansion and side stored before it.
 */
#include "platform/fake/fake_desktop.hpp"

#include "platform/fake/fake_platform.hpp"

namespace kd::platform::fake {

void FakeDesktop::present_window(std::string_view label, bool immersive, int appearance) {
  std::lock_guard lock(mutex_);
  presentations_.push_back({std::string(label), immersive, appearance});
}

Status FakeDesktop::create_collector_window(const CollectorWindowSpec& spec) {
  {
    std::lock_guard lock(mutex_);
    if (create_failure_) return fail(*create_failure_);
    created_.push_back(spec);
  }
  // Called after the block has released the mutex, because the shell takes its own lock. With a
  // failure set, neither the spec nor the window is added.
  shell_.add_window(spec.label, false);
  return ok();
}

void FakeDesktop::configure_collector(std::string_view) {
  std::lock_guard lock(mutex_);
  // Only the first call places the panel; a repeat would throw a moved panel back to its initial
  // corner.
  if (configurations_ > 0) return;
  ++configurations_;
  frame_ = initial_collector_frame(screens_.empty() ? Rect{} : screens_.front());
  expands_left_ = true;
}

void FakeDesktop::install_collector_input(std::string_view, std::function<void(int)> action) {
  std::unique_lock lock(mutex_);
  if (configurations_ == 0 || action_) {
    // Unlocks before dropping the refused handler, since destroying what it captured could run
    // code that needs this mutex.
    lock.unlock();
    action = nullptr;  // released at once; the first handler stays
    return;
  }
  action_ = std::move(action);
}

bool FakeDesktop::collector_layout(std::string_view, bool expanded, bool snap, double width) {
  std::lock_guard lock(mutex_);
  if (configurations_ == 0) return false;
  // The qualified name reaches the free function; unqualified, it would find this method.
  auto placed = kd::platform::collector_layout(screens_, frame_, expanded_, expands_left_, expanded, snap, width);
  frame_ = placed.frame;
  expanded_ = expanded;
  expands_left_ = placed.expands_left;
  ++layouts_;
  return placed.expands_left;
}

void FakeDesktop::collector_visible(std::string_view, bool visible) {
  std::lock_guard lock(mutex_);
  visible_ = visible;
}

bool FakeDesktop::collector_pointer_inside(std::string_view) {
  std::lock_guard lock(mutex_);
  if (!visible_ || !pointer_) return false;
  // The left and top edges are inside, the right and bottom are not: a panel 48 wide at x 100
  // covers 100 up to, but not including, 148.
  return pointer_->x >= frame_.x && pointer_->x < frame_.x + frame_.w && pointer_->y >= frame_.y &&
         pointer_->y < frame_.y + frame_.h;
}

bool FakeDesktop::fullscreen_foreground() {
  std::lock_guard lock(mutex_);
  return fullscreen_;
}

void FakeDesktop::collector_menu(std::string_view, const std::array<std::string, 4>& titles) {
  std::lock_guard lock(mutex_);
  if (!action_) return;
  menus_.push_back(titles);
}

void FakeDesktop::set_screens(std::vector<Rect> screens) {
  std::lock_guard lock(mutex_);
  screens_ = std::move(screens);
}
void FakeDesktop::set_pointer(std::optional<Point> pointer) {
  std::lock_guard lock(mutex_);
  pointer_ = pointer;
}
void FakeDesktop::set_fullscreen(bool fullscreen) {
  std::lock_guard lock(mutex_);
  fullscreen_ = fullscreen;
}
void FakeDesktop::set_create_failure(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  create_failure_ = std::move(text);
}
void FakeDesktop::set_frame(Rect frame) {
  std::lock_guard lock(mutex_);
  frame_ = frame;
}

// Calls a copy of the handler with the mutex free, so the handler may call back into this object
// without deadlock.
void FakeDesktop::act(int code) {
  std::function<void(int)> action;
  {
    std::lock_guard lock(mutex_);
    action = action_;
  }
  if (action) action(code);
}

std::vector<Presentation> FakeDesktop::presentations() const {
  std::lock_guard lock(mutex_);
  return presentations_;
}
std::vector<CollectorWindowSpec> FakeDesktop::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}
int FakeDesktop::configurations() const {
  std::lock_guard lock(mutex_);
  return configurations_;
}
bool FakeDesktop::has_input() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(action_);
}
bool FakeDesktop::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
Rect FakeDesktop::frame() const {
  std::lock_guard lock(mutex_);
  return frame_;
}
bool FakeDesktop::expanded() const {
  std::lock_guard lock(mutex_);
  return expanded_;
}
bool FakeDesktop::expands_left() const {
  std::lock_guard lock(mutex_);
  return expands_left_;
}
int FakeDesktop::layouts() const {
  std::lock_guard lock(mutex_);
  return layouts_;
}
std::vector<std::array<std::string, 4>> FakeDesktop::menus() const {
  std::lock_guard lock(mutex_);
  return menus_;
}

}  // namespace kd::platform::fake
