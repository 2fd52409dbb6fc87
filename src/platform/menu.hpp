#pragma once
// The application menu and the tray as the setup hook describes them; the platform builds them.
#include <functional>
#include <string>
#include <vector>

namespace kd::platform {

struct MenuItem {
  std::string id;
  std::string label;
  std::string accelerator;  // "CmdOrCtrl+Q"; an accelerator that does not parse is left out
};

struct AppMenu {
  std::string title;  // the product name
  // The About item: its label, and what the dialog it opens shows.
  std::string about_label;
  std::string about_name;
  std::string about_version;
  std::string about_copyright;
  std::string about_publisher;
  std::string about_comments;
  MenuItem quit;
  std::function<void(const std::string& id)> on_item;  // main thread
};

// The texts of the application menu in the interface's language: the menu's title, the About item
// and the quit item; and that language ("zh-CN", "zh-TW", "en"), which the shell's own native
// texts then speak ("" when the page does not say: they stay as they were).
struct AppMenuLabels {
  std::string title;
  std::string about;
  std::string quit;
  std::string language;
};

struct Tray {
  std::string id;
  std::string tooltip;
  std::string icon;  // icon name or file; "" for the platform's default
  std::vector<MenuItem> items;
  std::function<void(const std::string& id)> on_item;  // main thread
  std::function<void()> on_activate;                   // left click, main thread
};

}  // namespace kd::platform
