/*
 * Extracts width and height from the leading bytes of five image formats. read_image_size picks
 * one reader per format; each checks its signature, decodes the size fields and finishes through
 * sized, which refuses a zero dimension. Formats with fixed positions use read_at on a small
 * array, while JPEG, whose frame header sits at a varying offset, walks its segments through a
 * Window. All reads are positional, so the descriptor's own offset stays where it was.
 */
#include "assets/image_header.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/text.hpp"

namespace kd::assets {

namespace {

// Reads exactly n bytes at an offset; false on a short file or a read error.
bool read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t n) {
  // pread may deliver fewer bytes than asked, so the loop continues after what has arrived. Zero
  // means end of file and counts as failure, since a partial header is of no use.
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// These helpers assemble values byte by byte, so neither alignment nor the host's byte order
// matters. The caller must have as many bytes available as the name says: be32 of 00 00 01 02 is
// 258.
std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const std::uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }
std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8); }
std::uint32_t le24(const std::uint8_t* p) { return le16(p) | (std::uint32_t{p[2]} << 16); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

std::optional<ImageSize> sized(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  return ImageSize{width, height};
}

std::optional<ImageSize> png(int fd) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // The 26 bytes span the signature (0 to 7), the chunk length and type (8 to 15), width and
  // height (16 to 23), bit depth (24) and colour type (25).
  std::array<std::uint8_t, 26> h{};
  if (!read_at(fd, 0, h.data(), h.size())) return std::nullopt;
  if (std::memcmp(h.data(), kSignature, 8) != 0) return std::nullopt;
  if (be32(&h[8]) != 13 || std::memcmp(&h[12], "IHDR", 4) != 0) return std::nullopt;
  std::uint32_t width = be32(&h[16]);
  std::uint32_t height = be32(&h[20]);
  // PNG limits both dimensions to 31 bits.
  if (width > 0x7FFFFFFF || height > 0x7FFFFFFF) return std::nullopt;
  const std::uint8_t depth = h[24];
  const std::uint8_t colour = h[25];
  bool valid_depth = false;
  // The permitted depths depend on the colour type: a palette image (3) may use 8 bits but not 16.
  // An unlisted colour type leaves valid_depth false.
  switch (colour) {
    case 0: valid_depth = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case 3: valid_depth = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case 2:
    case 4:
    case 6: valid_depth = depth == 8 || depth == 16; break;
    default: break;
  }
  if (!valid_depth) return std::nullopt;
  return sized(width, height);
}

std::optional<ImageSize> gif(int fd) {
  std::array<std::uint8_t, 10> h{};
  if (!read_at(fd, 0, h.data(), h.size())) return std::nullopt;
  if (std::memcmp(h.data(), "GIF87a", 6) != 0 && std::memcmp(h.data(), "GIF89a", 6) != 0) return std::nullopt;
  // This is the logical screen size, not the size of the first frame.
  return sized(le16(&h[6]), le16(&h[8]));
}

std::optional<ImageSize> bmp(int fd) {
  std::array<std::uint8_t, 26> h{};
  if (!read_at(fd, 0, h.data(), h.size())) return std::nullopt;
  if (h[0] != 'B' || h[1] != 'M') return std::nullopt;
  // The info header's own size reveals its layout. With 12 bytes the dimensions are 16-bit values
  // at 18 and 20; the longer headers hold signed 32-bit values at 18 and 22.
  const std::uint32_t info_size = le32(&h[14]);
  if (info_size == 12) return sized(le16(&h[18]), le16(&h[20]));
  switch (info_size) {
    case 40: case 52: case 56: case 64: case 108: case 124: break;
    default: return std::nullopt;
  }
  const auto width = static_cast<std::int32_t>(le32(&h[18]));
  const auto height = static_cast<std::int32_t>(le32(&h[22]));
  // A negative height marks rows stored top-down.
  if (width <= 0 || height == 0 || height == INT32_MIN) return std::nullopt;
  // A height of -480 is reported as 480. The negation cannot overflow because INT32_MIN was
  // refused above.
  return sized(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height < 0 ? -height : height));
}

std::optional<ImageSize> webp(int fd) {
  std::array<std::uint8_t, 30> h{};
  // Twenty bytes cover the RIFF header and the first chunk's header. The payload is read once the
  // chunk type is known, and only as far as that type needs, so a short file is not refused for
  // bytes it does not use.
  if (!read_at(fd, 0, h.data(), 20)) return std::nullopt;
  if (std::memcmp(h.data(), "RIFF", 4) != 0 || std::memcmp(&h[8], "WEBP", 4) != 0) return std::nullopt;
  const std::uint8_t* chunk = &h[12];
  const std::uint8_t* data = &h[20];
  if (std::memcmp(chunk, "VP8 ", 4) == 0) {
    if (!read_at(fd, 20, &h[20], 10)) return std::nullopt;
    // A key frame (bit 0 clear) carries the start code and the dimensions.
    if ((data[0] & 1) != 0 || data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A) return std::nullopt;
    // The low 14 bits hold the dimension; the upper two are a scaling hint and are masked off.
    return sized(le16(&data[6]) & 0x3FFF, le16(&data[8]) & 0x3FFF);
  }
  if (std::memcmp(chunk, "VP8L", 4) == 0) {
    if (!read_at(fd, 20, &h[20], 5)) return std::nullopt;
    if (data[0] != 0x2F) return std::nullopt;
    const std::uint32_t bits = le32(&data[1]);
    if ((bits >> 29) != 0) return std::nullopt;  // version must be 0
    // Two 14-bit fields, each stored as the dimension minus one: 99 and 49 mean 100 by 50.
    return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (std::memcmp(chunk, "VP8X", 4) == 0) {
    if (!read_at(fd, 20, &h[20], 10)) return std::nullopt;
    // The canvas size, again stored minus one, in 24 bits per dimension.
    return sized(le24(&data[4]) + 1, le24(&data[7]) + 1);
  }
  return std::nullopt;
}

// C4, C8 and CC lie inside the range but do not begin a frame: they are Huffman tables, a reserved
// marker and arithmetic coding conditioning.
bool is_start_of_frame(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Reads a file forward through a 64 KiB window: scanning byte by byte costs one pread per window.
class Window {
 public:
  explicit Window(int fd) : fd_(fd), buffer_(64 * 1024) {}

  bool read(std::uint64_t offset, std::uint8_t* out, std::size_t n) {
    // Going byte by byte lets a read straddle two windows.
    for (std::size_t i = 0; i < n; ++i) {
      if (!byte(offset + i, out[i])) return false;
    }
    return true;
  }

  bool byte(std::uint64_t offset, std::uint8_t& out) {
    // The window holds the bytes from base_ up to base_ + size_. An offset on either side of it
    // causes a refill starting exactly there.
    if (offset < base_ || offset - base_ >= size_) {
      if (!fill(offset)) return false;
    }
    out = buffer_[offset - base_];
    return true;
  }

  // Moves `offset` past fill bytes (0xFF) to the next other byte, read into `out`; false at the end
  // of the file or at `limit`.
  bool skip_fill(std::uint64_t& offset, std::uint64_t limit, std::uint8_t& out) {
    while (offset < limit) {
      if (!byte(offset, out)) return false;
      const std::uint8_t* here = buffer_.data() + (offset - base_);
      const std::uint8_t* end = buffer_.data() + size_;
      while (here != end && *here == 0xFF) ++here;
      // If the whole rest of the window was 0xFF, offset now equals base_ + size_, and the next
      // byte() call loads the following window.
      offset = base_ + static_cast<std::uint64_t>(here - buffer_.data());
      if (here != end) {
        // The run may have crossed the limit inside the window, so the loop's own test is not
        // enough.
        if (offset >= limit) return false;
        out = *here;
        return true;
      }
    }
    return false;
  }

 private:
  bool fill(std::uint64_t offset) {
    base_ = offset;
    // Emptied before reading, so that after a failure byte() cannot return old contents under the
    // new base_.
    size_ = 0;
    for (;;) {
      ssize_t got = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      size_ = static_cast<std::size_t>(got);
      return true;
    }
  }

  // Borrowed; the caller closes it.
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t base_ = 0;
  std::size_t size_ = 0;
};

// How far into a file the frame header is looked for. Real files keep it within the first few
// MiB (metadata segments are at most 64 KiB each); a file that pads further has none we accept.
constexpr std::uint64_t kMaxJpegScan = 16ull * 1024 * 1024;

std::optional<ImageSize> jpeg(int fd) {
  Window in(fd);
  std::uint8_t b[2];
  if (!in.read(0, b, 2) || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::uint64_t pos = 2;
  // Walks the segments up to the first frame header; each step advances, so the walk ends.
  for (int segments = 0; segments < 65'536 && pos < kMaxJpegScan; ++segments) {
    std::uint8_t byte = 0;
    if (!in.byte(pos, byte) || byte != 0xFF) return std::nullopt;
    std::uint8_t marker = 0xFF;
    ++pos;
    if (!in.skip_fill(pos, kMaxJpegScan, marker)) return std::nullopt;  // fill bytes
    ++pos;
    // These markers stand alone without a length field, so the next marker follows directly.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no payload
    // A second start of image, the end of image, the start of scan data or a stuffed zero before
    // any frame header means there is no size to find.
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA || marker == 0x00) return std::nullopt;
    std::uint8_t length_bytes[2];
    if (!in.read(pos, length_bytes, 2)) return std::nullopt;
    // The length includes its own two bytes, so less than 2 is malformed. Adding it to pos lands
    // on the next marker: a length of 16 read at offset 4 leads to offset 20.
    const std::uint32_t length = be16(length_bytes);
    if (length < 2) return std::nullopt;
    if (is_start_of_frame(marker)) {
      std::uint8_t frame[5];
      // After the length come one byte of precision, two of height and two of width, hence at
      // least 2 + 5 bytes. Height precedes width.
      if (length < 7 || !in.read(pos + 2, frame, 5)) return std::nullopt;
      return sized(be16(&frame[3]), be16(&frame[1]));
    }
    pos += length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageFormat> header_format_for_extension(std::string_view extension) {
  if (text::equals_ignoring_case(extension, "png")) return ImageFormat::png;
  if (text::equals_ignoring_case(extension, "jpg") || text::equals_ignoring_case(extension, "jpeg")) {
    return ImageFormat::jpeg;
  }
  if (text::equals_ignoring_case(extension, "gif")) return ImageFormat::gif;
  if (text::equals_ignoring_case(extension, "webp")) return ImageFormat::webp;
  if (text::equals_ignoring_case(extension, "bmp")) return ImageFormat::bmp;
  return std::nullopt;
}

std::optional<ImageSize> read_image_size(int fd, ImageFormat format) {
  switch (format) {
    case ImageFormat::png: return png(fd);
    case ImageFormat::jpeg: return jpeg(fd);
    case ImageFormat::gif: return gif(fd);
    case ImageFormat::webp: return webp(fd);
    case ImageFormat::bmp: return bmp(fd);
  }
  return std::nullopt;
}

}  // namespace kd::assets
