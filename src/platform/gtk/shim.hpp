#pragma once
#include <string>
#include <string_view>

namespace kd::platform::gtk {

// The script injected at document start into the top frame of every page (see shim.cpp).
std::string shim_script(std::string_view window_label, std::string_view product_name);

}  // namespace kd::platform::gtk
