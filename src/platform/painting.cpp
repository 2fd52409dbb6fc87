/*
 * Looks for a render node by file name; a directory that is missing or cannot be read counts as
 * having none.
 */
#include "platform/painting.hpp"

#include <string>
#include <system_error>

namespace kd::platform {

bool paint_pages_on_cpu(const std::filesystem::path& dri_dir) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri_dir, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

}  // namespace kd::platform
