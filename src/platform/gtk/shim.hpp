#pragma once
#include <string>
#include <string_view>

namespace kd::platform::gtk {

// The script injected at document start into the top frame of every page (see shim.cpp).
// `media_base` is the loopback media endpoint's URL prefix ("" when there is none).
std::string shim_script(std::string_view window_label, std::string_view product_name, std::string_view media_base);

}  // namespace kd::platform::gtk
