#pragma once
// Image codecs: format recognition from the leading bytes, header reading, decoding to 8-bit RGBA
// with size and allocation limits checked from the header before anything large is allocated,
// the orientation recorded in the image's metadata (EXIF), and PNG encoding.
//
// Formats: PNG (libpng), JPEG (libjpeg-turbo), GIF first frame (giflib), WebP (libwebp, first
// frame of an animation), BMP (our own decoder) and TIFF (libtiff). Nothing here throws; every
// failure is a value.
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kd::imaging {

enum class Format { png, jpeg, gif, webp, bmp, tiff };

// "PNG", "JPEG", "GIF", "WebP", "BMP", "TIFF".
std::string_view format_name(Format format);

// Random access to the bytes of one image: a memory buffer or an open file.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Reads up to out.size() bytes at `offset`; fewer only at the end of the data.
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  explicit MemorySource(std::string_view bytes)
      : bytes_(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Reads an open descriptor with pread; the descriptor stays owned by the caller and must outlive
// the source. The size is taken once, with fstat, when the source is made.
class FileSource final : public Source {
 public:
  static Result<FileSource> open(int fd);
  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

// Limits of one decode. Width, height and their product are checked against the header before
// decoding; the allocation limit bounds the pixel buffer plus the decoder's own working memory.
struct Limits {
  std::uint32_t max_width = UINT32_MAX;
  std::uint32_t max_height = UINT32_MAX;
  std::uint64_t max_alloc = 512ull * 1024 * 1024;
  std::uint64_t max_pixels = UINT64_MAX;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// 8-bit RGBA, rows top to bottom, 4 bytes a pixel, no padding; alpha not premultiplied.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

enum class ErrorKind {
  unsupported,      // not a format we read, or a variant of it we do not decode
  malformed,        // damaged, truncated or inconsistent data
  dimension_limit,  // the header's width or height exceeds the limits ("Image size exceeds limit")
  memory_limit,     // the pixels would need more than the allocation limit ("Memory limit exceeded")
  io,               // the source could not be read
  cancelled,        // stopped because nobody waits for the result any more
};

struct Error {
  ErrorKind kind = ErrorKind::malformed;
  std::string text;
};

template <class T>
using Outcome = std::expected<T, Error>;

inline constexpr std::string_view kDimensionLimitText = "Image size exceeds limit";
inline constexpr std::string_view kMemoryLimitText = "Memory limit exceeded";

// The format announced by the leading bytes (16 are enough), or none.
std::optional<Format> recognize(std::span<const std::uint8_t> leading);
std::optional<Format> recognize(const Source& source);
// The format a file-name extension stands for (ASCII case ignored): png, jpg, jpeg, gif, webp,
// bmp, tif, tiff.
std::optional<Format> format_for_extension(std::string_view extension);

// Width and height from the header alone. Dimensions over the limits fail with dimension_limit;
// a header may declare 0 × 0 only where the format allows it (a GIF's logical screen).
Outcome<Size> read_header(Format format, const Source& source, const Limits& limits = {});

// EXIF orientation values 1 to 8.
enum class Orientation : std::uint8_t {
  normal = 1,
  flip_horizontal = 2,
  rotate_180 = 3,
  flip_vertical = 4,
  transpose = 5,    // rotate 90° clockwise, then flip horizontally
  rotate_90 = 6,    // rotate 90° clockwise
  transverse = 7,   // rotate 270° clockwise, then flip horizontally
  rotate_270 = 8,   // rotate 270° clockwise
};

// The orientation an image's metadata records: the EXIF block of a JPEG (APP1), of a PNG (eXIf)
// or of a WebP (EXIF chunk), or a TIFF's own Orientation tag. None when absent, unreadable or out
// of range; GIF and BMP carry none.
std::optional<Orientation> read_orientation(Format format, const Source& source);
// The Orientation tag of IFD0 of a TIFF-structured block (an EXIF payload without "Exif\0\0").
std::optional<Orientation> orientation_from_tiff_block(std::span<const std::uint8_t> block);
// The image turned so that it shows upright.
Image apply_orientation(Image image, Orientation orientation);

// Decodes the first image (the first frame of an animation) to 8-bit RGBA. Unless told otherwise
// the recorded orientation is applied.
Outcome<Image> decode(Format format, const Source& source, const Limits& limits,
                      bool apply_recorded_orientation = true);

// The picture reduced to `target` (each dimension at most the picture's own) by averaging the
// pixels that fall into each target pixel, weighted by their alpha.
Outcome<Image> reduce(const Image& image, Size target);

// Decodes the first image reduced to `target` (each side at most the picture's own), with the
// recorded orientation applied; `target` is in the picture's stored orientation. PNG and JPEG pass
// their rows through the reduction (JPEG first reduced by libjpeg), so the whole picture is never
// held; other formats and interlaced PNGs are decoded whole, then reduced. Every buffer of the
// work together stays within the allocation limit, libpng's and libjpeg's own included. `stop`,
// when given, is looked at between rows: once it is set the work ends with ErrorKind::cancelled.
Outcome<Image> decode_reduced(Format format, const Source& source, Size target, const Limits& limits = {},
                              const std::atomic<bool>* stop = nullptr);
// The same for the largest size of the picture's proportions within side × side.
Outcome<Image> decode_fitted(Format format, const Source& source, std::uint32_t side, const Limits& limits = {});
// The largest size of `size`'s proportions within side × side, never larger than `size`.
Size fitted_size(Size size, std::uint32_t side);

// An 8-bit RGBA PNG of the given pixels (4 × width × height bytes), fast compression level with
// adaptive row filters. The error text is the encoder's description.
Result<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height,
                                             std::span<const std::uint8_t> rgba);

}  // namespace kd::imaging
