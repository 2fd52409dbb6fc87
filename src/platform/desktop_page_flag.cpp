/*
 * Fills the page flag's values for a desktop window: fixed platform, channel and file source, the
 * rest as the caller gives them.
 */
#include "platform/desktop_page_flag.hpp"

namespace kd::platform {

PageFlagValues desktop_page_flag_values(std::string_view window_label, std::string_view product_name,
                                        std::string_view media_base, std::string_view cloud_web_url) {
  PageFlagValues v;
  v.window_label = window_label;
  v.product_name = product_name;
  v.platform = "linux";
  v.channel = "ipc://localhost/";
  // Kept with its placeholder; no scheme is put in here.
  v.file_src = "{scheme}://localhost/";
  v.media_base = media_base;
  v.cloud_web_url = cloud_web_url;
  return v;
}

}  // namespace kd::platform
