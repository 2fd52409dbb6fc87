/*
 * Pins two text formats exactly: the autostart desktop entry with its quoted Exec argument, and
 * the JSON that holds each window's geometry under its name.
 */
#include <gtest/gtest.h>

#include "platform/gtk/window_state.hpp"
#include "platform/gtk/xdg.hpp"

namespace kd::platform::gtk {
namespace {

TEST(Autostart, ExecArgumentIsQuotedAndEscaped) {
  EXPECT_EQ(desktop_exec_arg("/usr/bin/kelpdawn"), "\"/usr/bin/kelpdawn\"");
  EXPECT_EQ(desktop_exec_arg("/opt/my app/kd"), "\"/opt/my app/kd\"");
  // Two layers of escaping stack up here: the quote, backtick and dollar sign each gain two
  // backslashes, and one backslash becomes four. A percent sign is doubled instead, since it
  // starts a field code in Exec.
  EXPECT_EQ(desktop_exec_arg("/a\"b`c$d"), "\"/a\\\\\"b\\\\`c\\\\$d\"");
  EXPECT_EQ(desktop_exec_arg("/a\\b"), "\"/a\\\\\\\\b\"");
  EXPECT_EQ(desktop_exec_arg("/100%/kd"), "\"/100%%/kd\"");
  EXPECT_EQ(autostart_entry("KelpDawn", "/usr/bin/kelpdawn"),
            "[Desktop Entry]\nType=Application\nName=KelpDawn\nExec=\"/usr/bin/kelpdawn\" --background\n"
            "X-GNOME-Autostart-enabled=true\n");
}

TEST(WindowState, RoundTripsAndSkipsMalformedEntries) {
  std::map<std::string, WindowGeometry> windows{{"main", {1440, 960, 10, -20, true, false}}};
  auto text = WindowStateFile::serialize(windows);
  EXPECT_EQ(WindowStateFile::parse(text), windows);
  // Only "main" survives: "bad" has a string for its width, "zero" a width of 0, and "x" is no
  // object. Flags missing from an entry read as false.
  auto parsed = WindowStateFile::parse(
      R"({"main":{"width":800,"height":600,"x":1,"y":2},"bad":{"width":"800"},"zero":{"width":0,"height":5,"x":0,"y":0},"x":3})");
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed["main"], (WindowGeometry{800, 600, 1, 2, false, false}));
  EXPECT_TRUE(WindowStateFile::parse("not json").empty());
}

}  // namespace
}  // namespace kd::platform::gtk
