#pragma once
// The page flag: the script every host injects into its pages before any page script runs
// (web/shell/pageFlag.js, carried as text). It defines window.__KELPDAWN__; the hosts differ only in
// the values below.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kd::platform {

// The event the close button of "main" sends its page. The window stays open; a page that listens
// decides (hides the window after its guarded close); with no page listening the shell hides it.
inline constexpr std::string_view kCloseRequestEvent = "desktop-close-request";

struct PageFlagValues {
  std::string window_label;
  std::string product_name;
  std::string platform = "linux";
  // Prefix of a command's address; the percent-encoded command name follows.
  std::string channel;
  // Headers sent with every call and event subscription.
  std::vector<std::pair<std::string, std::string>> headers;
  // A file URL's prefix with "{scheme}" where the scheme goes ("{scheme}://localhost/").
  std::string file_src;
  // Prefix under which media elements load "asset" and "cloudasset" URLs ("" for none).
  std::string media_base;
  // Address of an event stream the page reads its events from; "" when the host evaluates
  // __KELPDAWN_INTERNAL__.dispatch(event, payload) in the page itself.
  std::string event_stream;
  // The web address of the cloud service.
  std::string cloud_web_url;
  // The maker's release page (the download page the interface opens).
  std::string release_page_url;
  // The maker's support e-mail address.
  std::string support_email;
  // The shell turns trackpad gestures of the window into "kelpdawn:native-canvas-input".
  bool canvas_input = false;
};

// The host values as the one JSON object the script receives.
std::string page_flag_host_json(const PageFlagValues& values);

// The script with the values filled in.
std::string page_flag_script(const PageFlagValues& values);

}  // namespace kd::platform
