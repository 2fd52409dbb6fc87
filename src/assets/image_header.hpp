#pragma once
// Width and height from an image file's header, without decoding its pixels. The reader is chosen
// by the caller (by the stored file's extension), not sniffed from the bytes.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kd::assets {

enum class ImageFormat { png, jpeg, gif, webp, bmp };

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The reader for a stored extension ("png", "jpg", "jpeg", "gif", "webp", "bmp"; ASCII case is
// ignored), or nothing (AVIF and every other extension have none).
std::optional<ImageFormat> header_format_for_extension(std::string_view extension);

// Reads the header of an open file (from its start, with pread); nothing when the header is
// missing, damaged or declares an empty image.
std::optional<ImageSize> read_image_size(int fd, ImageFormat format);

}  // namespace kd::assets
