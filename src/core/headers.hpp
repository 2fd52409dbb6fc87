#pragma once
// Header fields as the channel, the schemes and the media endpoint pass them on.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kd {

// (name, value) pairs in the order received.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first field whose name equals `name` without ASCII case, or null.
const std::string* find_header(const Headers& headers, std::string_view name);

}  // namespace kd
