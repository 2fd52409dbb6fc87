#pragma once
#include <string_view>

#include "platform/page_flag.hpp"

namespace kd::platform {

// The page flag's values in a window of the desktop program: commands over the "ipc" scheme,
// files from the "asset" and "cloudasset" schemes, media from the loopback endpoint (`media_base`,
// "" when there is none), events evaluated in the page. The script (platform/page_flag.hpp) is
// injected at document start into the top frame of every page.
PageFlagValues desktop_page_flag_values(std::string_view window_label, std::string_view product_name,
                                        std::string_view media_base, std::string_view cloud_web_url);

}  // namespace kd::platform
