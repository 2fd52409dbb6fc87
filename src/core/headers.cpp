/*
 * Finds a header by linear scan; the result points into the caller's list.
 */
#include "core/headers.hpp"

#include "core/text.hpp"

namespace kd {

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::equals_ignoring_case(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace kd
