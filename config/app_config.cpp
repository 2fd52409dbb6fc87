/*
 * Fills in the built-in configuration and answers questions about it: which window may use a shell
 * service, how a version is shown, and what origin the interface has. built_in() makes a fresh
 * AppConfig per call, taking its permission list from grants(). window_may_use() and page_origin()
 * read only the config handed to them, and display_version() depends on its argument alone, so no
 * state is shared between calls.
 */
#include "config/app_config.hpp"

#include <algorithm>

#ifndef KD_UPDATE_PUBLIC_KEY
#error "KD_UPDATE_PUBLIC_KEY comes from the build (config/CMakeLists.txt)"
#endif

namespace kd::config {

namespace {

const char* const kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' cloudasset: http://cloudasset.localhost https://cloudasset.localhost "
    "asset: http://asset.localhost https://asset.localhost blob: data:; media-src 'self' cloudasset: "
    "http://cloudasset.localhost https://cloudasset.localhost asset: http://asset.localhost "
    "https://asset.localhost blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self' "
    "ipc: http://ipc.localhost http://localhost:1420 ws://localhost:1420; font-src 'self' data:; "
    "object-src 'none'; frame-src 'none'";

// A service that matches no entry here is refused by window_may_use(). The window family has no
// "window:*" entry, so a new window operation stays refused until it is listed by name;
// window_state is a family of its own.
std::vector<ServiceGrant> grants() {
  const std::vector<std::string> both = {"main", "collector"};
  const std::vector<std::string> main_only = {"main"};
  return {
      // Granted to both windows.
      {"app:*", both},
      {"event:*", both},
      {"image:*", both},
      {"menu:*", both},
      {"path:*", both},
      {"resources:*", both},
      {"tray:*", both},
      {"webview:*", both},
      {"window:list", both},
      {"window:info", both},
      {"window:start_dragging", both},
      {"window:internal_toggle_maximize", both},
      // Granted to the main window only.
      {"window:close", main_only},
      {"window:destroy", main_only},
      {"window:hide", main_only},
      {"window:minimize", main_only},
      {"window:set_always_on_top", main_only},
      {"window:set_tooltips", main_only},
      {"window:set_title", main_only},
      {"window:toggle_maximize", main_only},
      {"clipboard:*", main_only},
      {"dialog:*", main_only},
      {"opener:*", main_only},
      {"process:restart", main_only},
      {"updater:check", main_only},
      {"updater:download", main_only},
      {"updater:install", main_only},
      {"window_state:*", main_only},
  };
}

}  // namespace

AppConfig built_in() {
  AppConfig c;
  c.identifier = "com.orvel.reference";
  c.product_name = "KelpDawn";
  c.version = "1.1.2";
  c.short_description = "A local multimedia reference board";
  c.dev_url = "http://localhost:1420/";
  c.support_email = "support@kelpdawn.app";

  WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "岚苇";
  main.width = 1440;
  main.height = 960;
  main.min_width = 960;
  main.min_height = 640;
  main.resizable = true;
  main.decorations = false;  // the shell turns them on for "main"
  main.visible = false;      // the setup hook shows it
  main.transparent = true;
  main.focus = true;
  main.center = true;
  c.windows.push_back(main);

  c.content_security_policy = kContentSecurityPolicy;
  c.asset_scope = {"$APPDATA/assets/**"};
  c.deep_link_scheme = "kelpdawn";
  c.updater.endpoint = "https://releases.kelpdawn.app/desktop/{{target}}/{{current_version}}";
  // The build setting KD_UPDATE_PUBLIC_KEY: empty unless whoever ships the program gives the key
  // its packages are signed with.
  c.updater.public_key = KD_UPDATE_PUBLIC_KEY;
  c.updater.install_mode = "passive";
  c.grants = grants();
  c.page_scheme = "kdapp";
  return c;
}

std::string display_version(std::string_view version) {
  // Three runs of digits separated by dots, then what may follow them.
  std::size_t at = 0;
  std::size_t starts[3];
  std::size_t ends[3];
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      // Too few parts leave the text as written: "1.2" ends here when the third part is due.
      if (at >= version.size() || version[at] != '.') return std::string(version);
      ++at;
    }
    starts[part] = at;
    while (at < version.size() && version[at] >= '0' && version[at] <= '9') ++at;
    // An empty run, as in "1..2", is no number.
    if (at == starts[part]) return std::string(version);
    ends[part] = at;
  }
  const std::string_view rest = version.substr(at);
  if (!(rest.empty() || rest.front() == '-' || rest.front() == '+' || rest == " Beta")) return std::string(version);
  const auto major = version.substr(starts[0], ends[0] - starts[0]);
  const auto minor = version.substr(starts[1], ends[1] - starts[1]);
  // Compared as text, so "0.1.5" stays as it is while "0.10.5" goes on to become "0.10.005".
  if (major == "0" && minor == "1") return std::string(version);
  std::string patch(version.substr(starts[2], ends[2] - starts[2]));
  // Pads "2" to "002" and leaves "1234" alone; the size check also keeps the unsigned 3 - size
  // from wrapping round.
  if (patch.size() < 3) patch.insert(0, 3 - patch.size(), '0');
  // For "1.1.2-rc1" this joins "1.1.", "002" and "-rc1".
  return std::string(version.substr(0, starts[2])) + patch + std::string(rest);
}

bool window_may_use(const AppConfig& config, std::string_view window, std::string_view service) {
  // The first colon ends the family, so "window:close" also looks for "window:*"; a name without a
  // colon is refused before the grants are read.
  auto colon = service.find(':');
  if (colon == std::string_view::npos) return false;
  std::string family_all = std::string(service.substr(0, colon)) + ":*";
  for (const auto& g : config.grants) {
    if (g.service != service && g.service != family_all) continue;
    // A matching grant that lacks this window does not end the search, since a later entry may
    // still name it.
    if (std::find(g.windows.begin(), g.windows.end(), window) != g.windows.end()) return true;
  }
  return false;
}

std::string page_origin(const AppConfig& config) { return config.page_scheme + "://localhost"; }

}  // namespace kd::config
