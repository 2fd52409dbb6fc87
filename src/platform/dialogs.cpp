#include "platform/dialogs.hpp"

#include <cctype>

namespace kd::platform {

bool valid_filter_extension(std::string_view extension) {
  if (extension == "*") return true;
  if (extension.empty() || extension.size() > 32 || extension.front() == '.' || extension.back() == '.') return false;
  char previous = '\0';
  for (char c : extension) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = u < 0x80 && (std::isalnum(u) || c == '-' || c == '_' || c == '+');
    if (!plain && !(c == '.' && previous != '.')) return false;
    previous = c;
  }
  return true;
}

}  // namespace kd::platform
