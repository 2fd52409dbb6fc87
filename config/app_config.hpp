#pragma once
// The application configuration built into the program: identity, windows, content security
// policy, asset scope, deep-link scheme, updater settings and the shell services each window may
// use. Fixed at build time; nothing here is read from a file or the environment.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kd::config {

struct WindowConfig {
  std::string label;
  std::string page;  // relative to the interface root, e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool title_hidden = false;
  bool visible_title_bar = true;  // the standard, visible title bar style
  bool visible = true;
  bool transparent = false;
  bool focus = true;
  bool center = true;
};

struct UpdaterConfig {
  std::string endpoint;
  std::string public_key;  // one line of base64
  std::string install_mode;
};

// One shell service ("family:operation", or "family:*" for every operation of a family) and the
// window labels granted it. Labels not listed are granted nothing.
struct ServiceGrant {
  std::string service;
  std::vector<std::string> windows;
};

struct AppConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::string short_description;
  std::string copyright;  // legal notice for the About box ("" when none)
  std::string publisher;  // "" when none
  std::string dev_url;
  std::string support_email;  // the maker's support address, shown to users
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::vector<std::string> asset_scope;  // patterns with "$APPDATA"
  std::string deep_link_scheme;
  UpdaterConfig updater;
  std::vector<ServiceGrant> grants;
  // The scheme that serves the built-in interface; its origin is "<scheme>://localhost".
  std::string page_scheme;
};

// The configuration as built into this program.
AppConfig built_in();

// Whether a window may use a shell service ("family:operation").
bool window_may_use(const AppConfig& config, std::string_view window, std::string_view service);

// A version as users see it: a leading MAJOR.MINOR.PATCH followed by the end, "-", "+" or a final
// " Beta" with PATCH padded to three digits ("1.1.2" shows "1.1.002"); 0.1.x and any other text
// stay as written. The interface shows its version in the same form.
std::string display_version(std::string_view version);

// The origin of the built-in interface ("kdapp://localhost").
std::string page_origin(const AppConfig& config);

}  // namespace kd::config
