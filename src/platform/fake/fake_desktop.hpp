#pragma once
// In-memory window presentation and collector panel: the panel is a rectangle on a list of screens
// laid out by the same rules as on the desktop; the pointer, the full-screen state and failures
// are set by the test; the input handler's codes are fired with act().
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/desktop_rules.hpp"

namespace kd::platform::fake {

class FakeShell;

struct Presentation {
  std::string label;
  bool immersive = false;
  int appearance = -1;
};

class FakeDesktop final : public DesktopWindows {
 public:
  explicit FakeDesktop(FakeShell& shell) : shell_(shell) {}

  void present_window(std::string_view label, bool immersive, int appearance) override;
  Status create_collector_window(const CollectorWindowSpec& spec) override;
  void configure_collector(std::string_view label) override;
  void install_collector_input(std::string_view label, std::function<void(int)> action) override;
  bool collector_layout(std::string_view label, bool expanded, bool snap, double width) override;
  void collector_visible(std::string_view label, bool visible) override;
  bool collector_pointer_inside(std::string_view label) override;
  bool fullscreen_foreground() override;
  void collector_menu(std::string_view label, const std::array<std::string, 4>& titles) override;

  // Test controls.
  void set_screens(std::vector<Rect> screens);
  void set_pointer(std::optional<Point> pointer);
  void set_fullscreen(bool fullscreen);
  void set_create_failure(std::optional<std::string> text);
  void set_frame(Rect frame);
  // Fires an action code as the panel's input handler or menu would (on the calling thread).
  void act(int code);

  // Observations.
  std::vector<Presentation> presentations() const;
  std::vector<CollectorWindowSpec> created() const;
  int configurations() const;
  bool has_input() const;
  bool visible() const;
  Rect frame() const;
  bool expanded() const;
  bool expands_left() const;
  int layouts() const;
  std::vector<std::array<std::string, 4>> menus() const;

 private:
  FakeShell& shell_;
  mutable std::mutex mutex_;
  std::vector<Rect> screens_{{0, 0, 1600, 1000}};
  std::optional<Point> pointer_;
  bool fullscreen_ = false;
  std::optional<std::string> create_failure_;
  std::vector<Presentation> presentations_;
  std::vector<CollectorWindowSpec> created_;
  int configurations_ = 0;
  std::function<void(int)> action_;
  bool visible_ = false;
  Rect frame_;
  bool expanded_ = false;
  bool expands_left_ = false;
  int layouts_ = 0;
  std::vector<std::array<std::string, 4>> menus_;
};

}  // namespace kd::platform::fake
