#pragma once
// The clipboard as pages use it through the shell: plain text read and written, and an image read
// as RGBA pixels. (The clipboard commands of the library use platform/pasteboard.hpp.) Calls block
// until the system answers, so they are made from worker threads; the GTK form waits for the main
// loop.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kd::platform {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;  // rows top to bottom, 4 bytes a pixel, no padding, alpha not premultiplied
};

class PageClipboard {
 public:
  virtual ~PageClipboard() = default;
  // The plain text on the clipboard; nothing when it holds no text.
  virtual Result<std::optional<std::string>> read_text() = 0;
  // Replaces the clipboard's content with plain text (no other flavour).
  virtual Status write_text(std::string_view text) = 0;
  // The image on the clipboard; nothing when it holds none.
  virtual Result<std::optional<RgbaImage>> read_image() = 0;
};

// The largest image read_image hands over (RGBA bytes).
inline constexpr std::uint64_t kMaxPageClipboardImageBytes = 256ull * 1024 * 1024;

}  // namespace kd::platform
