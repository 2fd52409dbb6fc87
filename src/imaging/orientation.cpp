// The orientation recorded in an image's metadata, read by a small reader of our own, and the
// transform that turns the decoded pixels upright.
//
// EXIF is a TIFF structure: byte order ("II" or "MM"), the number 42, the offset of IFD0, and in
// IFD0 twelve-byte entries (tag, type, count, value). Orientation is tag 0x0112, a SHORT.
#include <algorithm>
#include <cstring>
#include <vector>

#include "imaging/imaging.hpp"
#include "imaging/internal.hpp"

namespace kd::imaging {
namespace {

// Finds the orientation value stored in a JPEG, PNG, WebP or TIFF and rearranges decoded RGBA
// pixels to match it. A walker per container steps through segments or chunks until it meets the
// EXIF data, then hands that byte range to one shared TIFF parser, whose offsets all count from
// the start of the range. Unreadable, truncated or out-of-range metadata gives no orientation
// rather than an error, and the image is then returned as decoded. The functions keep no state
// between calls.
constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;
// The EXIF blocks we read are copied into memory; a larger block is read up to this size
// (IFD0 sits at its start in every writer we know of).
constexpr std::uint64_t kMaxExifBlock = 16u * 1024 * 1024;

// A short read counts as failure just like an error, so callers never look at partly filled
// buffers.
bool read(const Source& s, std::uint64_t offset, std::span<std::uint8_t> out) {
  auto n = s.read_at(offset, out);
  return n && *n == out.size();
}

// The range check comes before the cast because the value is straight from the file.
std::optional<Orientation> from_value(std::uint32_t value) {
  if (value < 1 || value > 8) return std::nullopt;
  return static_cast<Orientation>(value);
}

// IFD0's Orientation entry of a TIFF structure occupying [base, base + length) of the source.
// Classic TIFF and BigTIFF.
std::optional<Orientation> tiff_structure_orientation(const Source& s, std::uint64_t base,
                                                      std::uint64_t length) {
  std::uint8_t head[16];
  if (length < 8 || !read(s, base, std::span(head, 8))) return std::nullopt;
  bool little;
  if (head[0] == 'I' && head[1] == 'I')
    little = true;
  else if (head[0] == 'M' && head[1] == 'M')
    little = false;
  else
    return std::nullopt;
  auto u16 = [&](const std::uint8_t* p) { return little ? detail::le16(p) : detail::be16(p); };
  auto u32 = [&](const std::uint8_t* p) { return little ? detail::le32(p) : detail::be32(p); };
  auto u64 = [&](const std::uint8_t* p) {
    std::uint64_t a = u32(p), b = u32(p + 4);
    return little ? (b << 32 | a) : (a << 32 | b);
  };
  std::uint16_t version = u16(head + 2);
  bool big = false;
  std::uint64_t ifd;
  if (version == 42) {
    ifd = u32(head + 4);
  } else if (version == 43) {
    if (length < 16 || !read(s, base, std::span(head, 16))) return std::nullopt;
    // BigTIFF states its offset width here; only 8-byte offsets are handled, which the 8-byte
    // count and 20-byte entries below rely on.
    if (u16(head + 4) != 8) return std::nullopt;
    big = true;
    ifd = u64(head + 8);
  } else {
    return std::nullopt;
  }
  const std::uint64_t count_size = big ? 8 : 2;
  const std::uint64_t entry_size = big ? 20 : 12;
  // Comparing by subtraction avoids wrapping: a BigTIFF offset near 2^64 would overflow `ifd +
  // count_size` and seem to fit.
  if (ifd > length || length - ifd < count_size) return std::nullopt;
  std::uint8_t count_bytes[8];
  if (!read(s, base + ifd, std::span(count_bytes, count_size))) return std::nullopt;
  std::uint64_t count = big ? u64(count_bytes) : u16(count_bytes);
  std::uint64_t first = ifd + count_size;
  // The declared count is cut to the whole entries that fit. With length 100 and a classic IFD at
  // 8, `first` is 10 and (100 - 10) / 12 leaves 7.
  std::uint64_t available = (length - first) / entry_size;
  count = std::min(count, available);
  // At most 4096 entries are loaded, so a huge count costs no more than 81,920 bytes; an
  // orientation entry beyond them is not found.
  std::vector<std::uint8_t> entries(static_cast<std::size_t>(std::min<std::uint64_t>(count, 4096) * entry_size));
  if (entries.empty() || !read(s, base + first, entries)) return std::nullopt;
  for (std::size_t i = 0; i + entry_size <= entries.size(); i += entry_size) {
    const std::uint8_t* e = entries.data() + i;
    if (u16(e) != kOrientationTag) continue;
    std::uint64_t n = big ? u64(e + 4) : u32(e + 4);
    // The first orientation entry decides: one of the wrong type or with no value ends the search.
    if (u16(e + 2) != kTypeShort || n < 1) return std::nullopt;
    // A SHORT sits in the first two bytes of the value field in both byte orders. Read as 32 bits,
    // a big-endian 6 would come out as 6 << 16.
    return from_value(u16(e + (big ? 12 : 8)));
  }
  return std::nullopt;
}

// A block that may begin with the "Exif\0\0" identifier (some writers keep it in PNG and WebP).
std::optional<Orientation> exif_block_orientation(const Source& s, std::uint64_t base, std::uint64_t length) {
  std::uint8_t id[6];
  if (length >= 6 && read(s, base, id) && std::memcmp(id, "Exif\0\0", 6) == 0) {
    base += 6;
    length -= 6;
  }
  return tiff_structure_orientation(s, base, std::min(length, kMaxExifBlock));
}

std::optional<Orientation> jpeg_orientation(const Source& s) {
  std::uint64_t pos = 2;  // after SOI
  const std::uint64_t end = s.size();
  while (pos + 4 <= end) {
    std::uint8_t b[4];
    if (!read(s, pos, std::span(b, 1)) || b[0] != 0xFF) return std::nullopt;
    // Fill bytes: any number of 0xFF before the marker code.
    std::uint8_t marker = 0xFF;
    // `marker` starts as 0xFF so that the loop runs at least once; it ends with `pos` on the
    // marker code.
    while (marker == 0xFF) {
      ++pos;
      if (pos >= end || !read(s, pos, std::span(&marker, 1))) return std::nullopt;
    }
    ++pos;
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // EOI, start of scan
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (!read(s, pos, std::span(b, 2))) return std::nullopt;
    std::uint16_t length = detail::be16(b);
    if (length < 2) return std::nullopt;
    // The length counts its own two bytes, so 8 is the least that can hold the identifier.
    if (marker == 0xE1 && length >= 2 + 6) {
      std::uint8_t id[6];
      // APP1 also carries other data, such as XMP; a segment without the identifier is stepped
      // over and the walk goes on.
      if (read(s, pos + 2, id) && std::memcmp(id, "Exif\0\0", 6) == 0)
        return tiff_structure_orientation(s, pos + 8, length - 8u);
    }
    // `pos` is at the length field, which the length includes, so this lands on the next marker.
    pos += length;
  }
  return std::nullopt;
}

std::optional<Orientation> png_orientation(const Source& s) {
  std::uint64_t pos = 8;
  const std::uint64_t end = s.size();
  while (pos + 12 <= end) {
    std::uint8_t head[8];
    if (!read(s, pos, head)) return std::nullopt;
    std::uint32_t length = detail::be32(head);
    if (length > 0x7fffffffu) return std::nullopt;
    // The walk ends at the first image data, so an eXIf chunk placed after it is not seen.
    if (std::memcmp(head + 4, "IDAT", 4) == 0 || std::memcmp(head + 4, "IEND", 4) == 0) return std::nullopt;
    if (std::memcmp(head + 4, "eXIf", 4) == 0) {
      if (end - (pos + 8) < length) return std::nullopt;
      return exif_block_orientation(s, pos + 8, length);
    }
    // Length, type and CRC take 12 bytes around the data: an IHDR of 13 bytes at 8 leads to 33.
    pos += 12ull + length;
  }
  return std::nullopt;
}

std::optional<Orientation> webp_orientation(const Source& s) {
  std::uint8_t head[12];
  if (!read(s, 0, head)) return std::nullopt;
  // The RIFF size counts from byte 8. Taking the smaller end ignores bytes after the container and
  // copes with a truncated file.
  std::uint64_t end = std::min<std::uint64_t>(s.size(), 8ull + detail::le32(head + 4));
  std::uint64_t pos = 12;
  while (pos + 8 <= end) {
    std::uint8_t chunk[8];
    if (!read(s, pos, chunk)) return std::nullopt;
    std::uint32_t size = detail::le32(chunk + 4);
    if (std::memcmp(chunk, "EXIF", 4) == 0) {
      if (end - (pos + 8) < size) return std::nullopt;
      return exif_block_orientation(s, pos + 8, size);
    }
    // Chunks are padded to an even size: 5 bytes of data advance by 8 + 5 + 1 = 14.
    pos += 8ull + size + (size & 1u);
  }
  return std::nullopt;
}

}  // namespace

namespace detail {
std::optional<Orientation> tiff_orientation(const Source& source) {
  return tiff_structure_orientation(source, 0, source.size());
}
}  // namespace detail

// The block must begin at the byte order mark; an "Exif" identifier in front is not skipped here.
std::optional<Orientation> orientation_from_tiff_block(std::span<const std::uint8_t> block) {
  MemorySource s(block);
  return tiff_structure_orientation(s, 0, block.size());
}

// The JPEG, PNG and WebP walkers start at fixed offsets without checking a signature, so `format`
// must already be known to match the source.
std::optional<Orientation> read_orientation(Format format, const Source& source) {
  switch (format) {
    case Format::jpeg: return jpeg_orientation(source);
    case Format::png: return png_orientation(source);
    case Format::webp: return webp_orientation(source);
    case Format::tiff: return detail::tiff_orientation(source);
    case Format::gif:
    case Format::bmp: return std::nullopt;
  }
  return std::nullopt;
}

namespace detail {

Image upright(Format format, const Source& source, Image image) {
  auto orientation = read_orientation(format, source);
  if (!orientation || *orientation == Orientation::normal) return image;
  return apply_orientation(std::move(image), *orientation);
}

}  // namespace detail

Image apply_orientation(Image image, Orientation orientation) {
  const std::uint32_t w = image.width, h = image.height;
  if (orientation == Orientation::normal || w == 0 || h == 0) return image;
  const bool swap = orientation == Orientation::transpose || orientation == Orientation::rotate_90 ||
                    orientation == Orientation::transverse || orientation == Orientation::rotate_270;
  Image out;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  // Pixels only change places, so the byte count stays the same. The input must hold width *
  // height * 4 bytes with no row padding.
  out.rgba.resize(image.rgba.size());
  const auto* src = image.rgba.data();
  auto* dst = out.rgba.data();
  for (std::uint32_t oy = 0; oy < out.height; ++oy) {
    for (std::uint32_t ox = 0; ox < out.width; ++ox) {
      // Each output pixel looks up its source pixel. For rotate_90 with w = 3, h = 2, the output
      // is 2 by 3 and its (0, 0) takes source (0, 1): the bottom-left corner moves to the top
      // left, a clockwise turn.
      std::uint32_t sx = ox, sy = oy;
      switch (orientation) {
        case Orientation::normal: break;
        case Orientation::flip_horizontal: sx = w - 1 - ox; break;
        case Orientation::rotate_180: sx = w - 1 - ox; sy = h - 1 - oy; break;
        case Orientation::flip_vertical: sy = h - 1 - oy; break;
        case Orientation::transpose: sx = oy; sy = ox; break;
        case Orientation::rotate_90: sx = oy; sy = h - 1 - ox; break;
        case Orientation::transverse: sx = w - 1 - oy; sy = h - 1 - ox; break;
        case Orientation::rotate_270: sx = w - 1 - oy; sy = ox; break;
      }
      // Widening before the multiplication keeps the offset of a large picture from wrapping at 32
      // bits.
      std::memcpy(dst + (static_cast<std::size_t>(oy) * out.width + ox) * 4,
                  src + (static_cast<std::size_t>(sy) * w + sx) * 4, 4);
    }
  }
  return out;
}

}  // namespace kd::imaging
