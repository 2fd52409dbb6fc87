#pragma once
// Shared pieces of the codec files. Not part of the module's interface.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "imaging/imaging.hpp"

namespace kd::imaging::detail {

inline Error error(ErrorKind kind, std::string text) { return Error{kind, std::move(text)}; }
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error{kind, std::move(text)});
}
inline std::unexpected<Error> malformed(Format format, std::string_view what) {
  return fail(ErrorKind::malformed, std::string(format_name(format)) + " decoding failed: " + std::string(what));
}
inline std::unexpected<Error> unsupported(Format format, std::string_view what) {
  return fail(ErrorKind::unsupported, std::string(format_name(format)) + " not supported: " + std::string(what));
}

// Reads exactly out.size() bytes at offset; a short read is a truncation of `format`.
Outcome<void> read_exact(const Source& source, std::uint64_t offset, std::span<std::uint8_t> out,
                         Format format);

inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[1] << 8 | p[0]); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

// Checks the header's size against the limits, and the bytes the decode needs (the RGBA result
// plus `extra` working bytes) against the allocation limit.
Outcome<void> check_dimensions(Size size, const Limits& limits);
Outcome<std::uint64_t> check_allocation(Size size, std::uint64_t extra, const Limits& limits);

// An image of the given size whose pixel buffer is allocated (zeroed); memory_limit when the
// allocation fails.
Outcome<Image> allocate(Size size);

// What one decode may still allocate, shared by its own buffers and the codec library's: a charge
// past what is left fails, charges nothing and marks the budget exceeded. One thread at a time.
class Budget {
 public:
  explicit Budget(std::uint64_t limit) : left_(limit) {}
  bool take(std::uint64_t bytes) {
    if (bytes > left_) {
      exceeded_ = true;
      return false;
    }
    left_ -= bytes;
    return true;
  }
  void give(std::uint64_t bytes) { left_ += bytes; }
  std::uint64_t left() const { return left_; }
  bool exceeded() const { return exceeded_; }

 private:
  std::uint64_t left_;
  bool exceeded_ = false;
};

// How the rows of a streamed decode come: 1 byte a pixel, an index into `palette` (palette and grey
// pictures); 3 bytes, RGB (opaque pictures); or 4 bytes, RGBA with alpha not premultiplied.
struct RowLayout {
  int channels = 4;
  std::array<std::array<std::uint8_t, 4>, 256> palette{};  // RGBA of each index (channels 1)
};

// Receives a decode row by row: begin() once with the size and layout of the rows (false stops
// the decode), then row() for each row from the top (false stops the decode: the sink knows why).
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual bool begin(Size size, const RowLayout& layout) = 0;
  virtual bool row(const std::uint8_t* pixels) = 0;
};

// Decodes row by row without holding the picture, every buffer of the decoder and of the library
// charged to `budget` (memory_limit when it runs out). PNG: unsupported for interlaced pictures
// (their rows are final only after the last pass). JPEG: scaled down by libjpeg (1/2, 1/4 or 1/8)
// as far as the rows stay at least `min_width` × `min_height`.
Outcome<void> png_decode_rows(const Source& source, const Limits& limits, Budget& budget, RowSink& sink);
// TIFF: unsupported for the layouts libtiff's RGBA reader takes whole (planes stored apart, colour
// spaces other than grey, palette, RGB, CMYK and JPEG-compressed YCbCr, samples other than 1 to 16
// bits of unsigned integers).
Outcome<void> tiff_decode_rows(const Source& source, const Limits& limits, Budget& budget, RowSink& sink);
// The bytes a TIFF's decode needs besides a reduced copy: read row by row, or whole (the picture
// and libtiff's buffers).
Outcome<std::uint64_t> tiff_working_bytes(const Source& source, const Limits& limits);
Outcome<void> jpeg_decode_rows(const Source& source, const Limits& limits, Budget& budget, std::uint32_t min_width,
                               std::uint32_t min_height, RowSink& sink, const std::atomic<bool>* stop = nullptr);

// The most scans a JPEG may have: each one is a pass over every block of the picture, all of them
// made before its first row comes out. A picture with more is refused as malformed.
inline constexpr int kMaxJpegScans = 500;
// The scans of a progressive JPEG, counted from its markers, up to limit + 1 (a picture of one
// sequential frame counts 1; bytes that are no JPEG count 0).
int jpeg_scan_count(const Source& source, int limit = kMaxJpegScans);

// Per-format entry points.
Outcome<Size> png_header(const Source& source, const Limits& limits);
Outcome<Image> png_decode(const Source& source, const Limits& limits);
Outcome<Size> jpeg_header(const Source& source, const Limits& limits);
Outcome<Image> jpeg_decode(const Source& source, const Limits& limits);
Outcome<Size> gif_header(const Source& source);
Outcome<Image> gif_decode(const Source& source, const Limits& limits);
Outcome<Size> webp_header(const Source& source);
Outcome<Image> webp_decode(const Source& source, const Limits& limits);
Outcome<Size> bmp_header(const Source& source);
Outcome<Image> bmp_decode(const Source& source, const Limits& limits);
Outcome<Size> tiff_header(const Source& source, const Limits& limits);
Outcome<Image> tiff_decode(const Source& source, const Limits& limits);

// The TIFF Orientation tag of a TIFF file (its own IFD0).
std::optional<Orientation> tiff_orientation(const Source& source);

// The picture turned the way its file records (unchanged when it records nothing or "normal").
Image upright(Format format, const Source& source, Image image);

}  // namespace kd::imaging::detail
