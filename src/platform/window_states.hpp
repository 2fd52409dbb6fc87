#pragma once
// The window state service pages call: the state file's name, saving the state of every window
// now, and putting one window back to its saved state. The state kept is size, position, maximized
// and full screen; the window "collector" is never saved or restored. Main thread.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kd::platform {

// Parts of the state, as bits.
enum WindowStateFlags : unsigned {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateFullscreen = 32,
  kStateAll = kStateSize | kStatePosition | kStateMaximized | kStateFullscreen,
};

class WindowStates {
 public:
  virtual ~WindowStates() = default;
  virtual std::string file_name() const = 0;
  // Writes the current state of every window whose state is kept.
  virtual Status save() = 0;
  // Applies the saved parts in `flags` to the window; nothing when no state is saved for it.
  virtual Status restore(std::string_view label, unsigned flags) = 0;
};

inline constexpr std::string_view kWindowStateFileName = ".window-state.json";

}  // namespace kd::platform
