#pragma once
// The built web interface, embedded into the program at build time.
#include <span>
#include <string_view>

namespace kd::web_embed {

struct File {
  std::string_view path;  // "/index.html", "/assets/index-abc.js", ...
  std::string_view mime;
  std::span<const unsigned char> bytes;
};

// The file at `path` ("/" means "/index.html"), or nullptr.
const File* find(std::string_view path);
// Every embedded file, sorted by path.
std::span<const File> all();

}  // namespace kd::web_embed
