#pragma once
#include <string_view>

#include "platform/page_flag.hpp"

namespace kd::platform::gtk {

// The page flag's values in a WebKitGTK window: commands over the "ipc" scheme, files from the
// "asset" and "cloudasset" schemes, media from the loopback endpoint (`media_base`, "" when there
// is none), events evaluated in the page. The script (platform/page_flag.hpp) is injected at
// document start into the top frame of every page.
PageFlagValues page_flag_values(std::string_view window_label, std::string_view product_name,
                                std::string_view media_base, std::string_view cloud_web_url);

}  // namespace kd::platform::gtk
