#pragma once
// What a window does when the web process that runs its page ends (it crashed, or the system
// ended it): it loads its page again. A page whose process ends again soon after that is not
// loaded once more (a page that takes its process down at every load would only flicker); the
// window then tells the user, once, that the interface stopped and asks for a restart.
#include <chrono>
#include <optional>
#include <string_view>

namespace kd::platform {

// How soon after a reload an ending counts as the page ending again.
inline constexpr std::chrono::milliseconds kPageRecoveryWindow{30'000};

class PageRecovery {
 public:
  enum class Step {
    reload,         // load the page again
    tell_the_user,  // leave the page; tell the user the interface stopped
    nothing,        // leave the page; the user has been told
  };

  explicit PageRecovery(std::chrono::milliseconds window = kPageRecoveryWindow) : window_(window) {}

  // The page's process ended at `now`.
  Step process_ended(std::chrono::steady_clock::time_point now);

 private:
  std::chrono::milliseconds window_;
  std::optional<std::chrono::steady_clock::time_point> reloaded_at_;
  bool told_ = false;
};

// The dialog that says the interface stopped: its message and its one button, in the language of
// the program's other native texts: "zh-CN", "zh-TW" or "en" (English for anything else, as the
// menu speaks before the interface names its language).
struct InterfaceStoppedTexts {
  std::string_view message;
  std::string_view close;
};
InterfaceStoppedTexts interface_stopped_texts(std::string_view language);

}  // namespace kd::platform
