#pragma once
// The window state file: size, position, maximized and full-screen state per window label, in
// ".window-state.json" of the data directory. Saved shortly after a change and at exit, written
// atomically. Main thread only.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace kd::platform::gtk {

struct WindowGeometry {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool operator==(const WindowGeometry&) const = default;
};

class WindowStateFile {
 public:
  explicit WindowStateFile(std::filesystem::path path);
  ~WindowStateFile();
  std::optional<WindowGeometry> get(const std::string& label) const;
  // Records a change and schedules a save.
  void set(const std::string& label, const WindowGeometry& geometry);
  // Saves now when something changed.
  Status flush();

  // The file's text for a set of windows, and back (unknown or malformed entries are skipped).
  static std::string serialize(const std::map<std::string, WindowGeometry>& windows);
  static std::map<std::string, WindowGeometry> parse(std::string_view text);

 private:
  std::filesystem::path path_;
  std::map<std::string, WindowGeometry> windows_;
  bool dirty_ = false;
  unsigned timer_ = 0;
  static int on_timer(void* self);
};

}  // namespace kd::platform::gtk
