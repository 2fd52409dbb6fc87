#include "platform/pasteboard.hpp"

#include <array>

#include "core/text.hpp"

namespace kd::platform {

std::optional<std::string> preferred_picture_type(const std::vector<std::string>& offered) {
  // By preference: one row per format, each with the names it is offered under.
  static constexpr std::array<std::array<std::string_view, 3>, 6> kTypes = {{
      {"image/png", "", ""},
      {"image/jpeg", "image/jpg", "image/pjpeg"},
      {"image/gif", "", ""},
      {"image/webp", "", ""},
      {"image/bmp", "image/x-bmp", "image/x-ms-bmp"},
      {"image/tiff", "", ""},
  }};
  for (const auto& names : kTypes) {
    for (const auto& type : offered) {
      for (std::string_view name : names) {
        if (!name.empty() && text::equals_ignoring_case(type, name)) return type;
      }
    }
  }
  return std::nullopt;
}

}  // namespace kd::platform
