// BMP, by a small decoder of our own: core (OS/2 1.x) and info headers up to version 5,
// 1/4/8-bit palettes, 16/24/32-bit pixels with default or explicit bit masks, and RLE4/RLE8.
// Embedded JPEG or PNG payloads and OS/2 2.x compressions are refused.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "core/result.hpp"
#include "imaging/imaging.hpp"
#include "imaging/internal.hpp"

namespace kd::imaging::detail {
namespace {

// Turns a BMP into its size or into RGBA pixels. Both entry points start with parse, which gathers
// the headers, bit masks and palette into a Header, so asking for the size refuses the same
// damaged headers as a full decode. bmp_decode then checks the limits before it allocates. It
// either loads the whole compressed stream for decode_rle or reads one padded row at a time for
// decode_row, and both take palette colours from put_index.
constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;

// One colour channel of a 16 or 32-bit pixel: for mask 0x03E0, shift is 5 and max is 31. A zero
// mask means the channel is absent; max then stays 0, and get returns early so as not to divide by
// it.
struct Mask {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;
  bool set(std::uint32_t m) {
    mask = m;
    if (m == 0) return true;
    shift = std::countr_zero(m);
    std::uint32_t bits = m >> shift;
    // A run of ones shares no bit with its successor: 0b111 & 0b1000 is 0, but 0b101 & 0b110 is
    // not. A full 32-bit mask also passes, as the sum wraps to 0.
    if ((bits & (bits + 1)) != 0) return false;  // not one run of ones
    max = bits;
    return true;
  }
  std::uint8_t get(std::uint32_t v) const {
    if (mask == 0) return 0;
    // Wide masks would overflow 32 bits when multiplied by 255. Adding half of max rounds to
    // nearest: 16 in a 5-bit channel becomes (4080 + 15) / 31 = 132.
    std::uint64_t x = (v & mask) >> shift;
    return static_cast<std::uint8_t>((x * 255 + max / 2) / max);
  }
};

struct Header {
  std::uint32_t data_offset = 0;
  std::uint32_t header_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool top_down = false;
  std::uint16_t bpp = 0;
  std::uint32_t compression = kRgb;
  std::vector<std::uint8_t> palette;  // RGB triples
  Mask r, g, b, a;
};

Outcome<Header> parse(const Source& s) {
  // The 14-byte file header plus the first field of the next header, its size, which decides how
  // much more to read.
  std::uint8_t fh[18];
  KD_TRY(read_exact(s, 0, fh, Format::bmp));
  if (fh[0] != 'B' || fh[1] != 'M') return malformed(Format::bmp, "not a BMP signature");
  Header h;
  h.data_offset = le32(fh + 10);
  h.header_size = le32(fh + 14);
  const std::uint32_t hs = h.header_size;
  // Accepting only these sizes keeps the buffer below at 124 bytes or less and makes the fixed
  // offsets valid: the shortest header of the second branch, 16 bytes, ends just after the bit
  // depth at offset 14.
  if (hs != 12 && hs != 16 && hs != 40 && hs != 52 && hs != 56 && hs != 64 && hs != 108 && hs != 124)
    return unsupported(Format::bmp, "header version");
  std::vector<std::uint8_t> dib(hs);
  KD_TRY(read_exact(s, 14, dib, Format::bmp));
  const std::uint8_t* d = dib.data();
  std::uint32_t palette_entries = 0;
  int palette_entry_size = 4;
  if (hs == 12) {
    h.width = le16(d + 4);
    h.height = le16(d + 6);
    h.bpp = le16(d + 10);
    palette_entry_size = 3;
  } else {
    const auto width = static_cast<std::int32_t>(le32(d + 4));
    const auto height = static_cast<std::int32_t>(le32(d + 8));
    // A negative height marks a top-down image and is negated below; INT32_MIN has no positive
    // counterpart, so negating it would overflow.
    if (width <= 0 || height == 0 || height == INT32_MIN) return malformed(Format::bmp, "invalid image size");
    h.width = static_cast<std::uint32_t>(width);
    h.top_down = height < 0;
    h.height = static_cast<std::uint32_t>(height < 0 ? -height : height);
    h.bpp = le16(d + 14);
    if (hs >= 20) h.compression = le32(d + 16);
    // Where a short header lacks this field, the count stays 0, which is later taken as a full
    // table.
    if (hs >= 36) palette_entries = le32(d + 32);
    // OS/2 headers of 64 bytes give the values from 3 upwards another meaning, so they must not
    // reach the bit mask code.
    if (hs == 64 && h.compression >= kBitfields) return unsupported(Format::bmp, "compression");
  }
  if (h.width == 0 || h.height == 0) return malformed(Format::bmp, "invalid image size");
  if (h.bpp != 1 && h.bpp != 4 && h.bpp != 8 && h.bpp != 16 && h.bpp != 24 && h.bpp != 32)
    return unsupported(Format::bmp, "bit depth");
  switch (h.compression) {
    case kRgb: break;
    case kRle8: if (h.bpp != 8) return malformed(Format::bmp, "RLE8 needs 8 bits per pixel"); break;
    case kRle4: if (h.bpp != 4) return malformed(Format::bmp, "RLE4 needs 4 bits per pixel"); break;
    case kBitfields:
    case kAlphaBitfields: if (h.bpp != 16 && h.bpp != 32) return malformed(Format::bmp, "bit masks need 16 or 32 bits"); break;
    default: return unsupported(Format::bmp, "compression");
  }
  if (h.top_down && (h.compression == kRle4 || h.compression == kRle8))
    return malformed(Format::bmp, "top-down image with RLE compression");

  // Where the data after the header begins. It moves on when masks follow the header, because the
  // palette or pixels can only start behind them.
  std::uint64_t after_header = 14ull + hs;
  if (h.compression == kBitfields || h.compression == kAlphaBitfields) {
    std::uint32_t masks[4] = {0, 0, 0, 0};
    // Headers from 52 bytes carry the masks inside, with alpha from 56 bytes on; shorter ones are
    // followed by three or four separate masks.
    if (hs >= 52) {
      for (int i = 0; i < 3; ++i) masks[i] = le32(d + 40 + 4 * i);
      if (hs >= 56) masks[3] = le32(d + 52);
    } else {
      const int count = h.compression == kAlphaBitfields ? 4 : 3;
      std::uint8_t extra[16];
      KD_TRY(read_exact(s, after_header, std::span(extra, 4 * count), Format::bmp));
      for (int i = 0; i < count; ++i) masks[i] = le32(extra + 4 * i);
      after_header += 4u * count;
    }
    if (!h.r.set(masks[0]) || !h.g.set(masks[1]) || !h.b.set(masks[2]) || !h.a.set(masks[3]))
      return malformed(Format::bmp, "bit mask not contiguous");
  } else if (h.bpp == 16) {
    // Five bits per channel. The alpha mask stays zero here and in the 32-bit default, so
    // decode_row makes these pixels opaque.
    h.r.set(0x7C00);
    h.g.set(0x03E0);
    h.b.set(0x001F);
  } else if (h.bpp == 32) {
    h.r.set(0x00FF0000);
    h.g.set(0x0000FF00);
    h.b.set(0x000000FF);
  }

  if (h.bpp <= 8) {
    const std::uint32_t most = 1u << h.bpp;
    std::uint32_t count = palette_entries == 0 || palette_entries > most ? most : palette_entries;
    // A palette that runs into the pixels (or the end of the file) is cut where they begin.
    std::uint64_t limit = std::min<std::uint64_t>(h.data_offset, s.size());
    // Checked before the subtraction below, which is unsigned and would wrap.
    if (after_header >= limit) return malformed(Format::bmp, "missing colour table");
    // With a 40-byte header and pixels at offset 254, (254 - 54) / 4 leaves room for 50 entries,
    // even if the header claims 256.
    count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, (limit - after_header) / palette_entry_size));
    if (count == 0) return malformed(Format::bmp, "missing colour table");
    std::vector<std::uint8_t> raw(std::size_t{count} * palette_entry_size);
    KD_TRY(read_exact(s, after_header, raw, Format::bmp));
    h.palette.resize(std::size_t{count} * 3);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* e = raw.data() + std::size_t{i} * palette_entry_size;
      // Entries are stored blue, green, red; a fourth byte, if present, is skipped.
      h.palette[i * 3 + 0] = e[2];
      h.palette[i * 3 + 1] = e[1];
      h.palette[i * 3 + 2] = e[0];
    }
  }
  // bmp_decode relies on this: the file size minus data_offset cannot wrap and is at least 1.
  if (h.data_offset < after_header || h.data_offset >= s.size()) return malformed(Format::bmp, "invalid pixel data offset");
  return h;
}

// An index beyond a shortened palette gives opaque black instead of an error. With two entries (6
// bytes), index 1 ends at byte 5 and is read, while index 2 would end at byte 8.
void put_index(const Header& h, std::uint8_t* p, std::uint32_t index) {
  if (index * 3 + 2 < h.palette.size()) {
    p[0] = h.palette[index * 3];
    p[1] = h.palette[index * 3 + 1];
    p[2] = h.palette[index * 3 + 2];
  } else {
    p[0] = p[1] = p[2] = 0;
  }
  p[3] = 255;
}

void decode_row(const Header& h, const std::uint8_t* row, std::uint8_t* out) {
  for (std::uint32_t x = 0; x < h.width; ++x, out += 4) {
    switch (h.bpp) {
      // The leftmost pixel sits in the highest bits: x = 10 is in byte 1, shifted right by 5.
      case 1: put_index(h, out, (row[x >> 3] >> (7 - (x & 7))) & 1u); break;
      case 4: put_index(h, out, (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xFu); break;
      case 8: put_index(h, out, row[x]); break;
      case 24:
        out[0] = row[std::size_t{x} * 3 + 2];
        out[1] = row[std::size_t{x} * 3 + 1];
        out[2] = row[std::size_t{x} * 3];
        out[3] = 255;
        break;
      case 16:
      case 32: {
        const std::uint32_t v = h.bpp == 16 ? le16(row + x * 2) : le32(row + std::size_t{x} * 4);
        out[0] = h.r.get(v);
        out[1] = h.g.get(v);
        out[2] = h.b.get(v);
        out[3] = h.a.mask ? h.a.get(v) : 255;
        break;
      }
    }
  }
}

// RLE4/RLE8, bottom-up. Pixels that the stream skips stay transparent.
Outcome<void> decode_rle(const Header& h, std::span<const std::uint8_t> data, Image& image) {
  std::uint32_t x = 0, y = 0;  // y counts rows from the bottom
  std::size_t i = 0;
  // x advances even when nothing is drawn, so a run past the right edge is clipped, not wrapped
  // onto the next row.
  auto put = [&](std::uint32_t index) {
    if (x < h.width && y < h.height)
      put_index(h, image.rgba.data() + (std::size_t{h.height - 1 - y} * h.width + x) * 4, index);
    ++x;
  };
  while (i + 1 < data.size()) {
    const std::uint8_t count = data[i], value = data[i + 1];
    i += 2;
    if (count > 0) {
      // An RLE4 run alternates the two halves of the byte, high one first: count 5 with 0x3A gives
      // 3, A, 3, A, 3.
      for (unsigned k = 0; k < count; ++k)
        put(h.compression == kRle8 ? value : (k & 1 ? value & 0xFu : value >> 4));
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      return {};
    } else if (value == 2) {  // delta
      if (i + 1 >= data.size()) break;
      x += data[i];
      y += data[i + 1];
      i += 2;
    } else {  // absolute run of `value` pixels, padded to 16 bits
      // Five RLE4 pixels take 3 bytes and one of padding, so i moves by 4. If the final padding
      // byte is absent, i ends past the data and the loop condition stops there.
      const std::size_t bytes = h.compression == kRle8 ? value : (value + 1u) / 2;
      if (i + bytes > data.size()) break;
      for (unsigned k = 0; k < value; ++k)
        put(h.compression == kRle8 ? data[i + k] : (k & 1 ? data[i + k / 2] & 0xFu : data[i + k / 2] >> 4));
      i += bytes + (bytes & 1);
    }
    // Once the position is above the top row nothing more can be drawn, so a stream without an end
    // marker still succeeds if its last line was closed.
    if (y >= h.height) return {};
  }
  return malformed(Format::bmp, "unexpected end of data");
}

}  // namespace

Outcome<Size> bmp_header(const Source& source) {
  const auto h = KD_TRY(parse(source));
  return Size{h.width, h.height};
}

Outcome<Image> bmp_decode(const Source& source, const Limits& limits) {
  const auto h = KD_TRY(parse(source));
  const Size size{h.width, h.height};
  KD_TRY(check_dimensions(size, limits));
  const bool rle = h.compression == kRle4 || h.compression == kRle8;
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, which makes 16 bytes.
  const std::uint64_t stride = (std::uint64_t{h.width} * h.bpp + 31) / 32 * 4;
  const std::uint64_t available = source.size() - h.data_offset;
  // The extra memory is the whole remaining file for RLE, but a single row otherwise.
  KD_TRY(check_allocation(size, rle ? available : stride, limits));
  if (!rle) {
    // Counted without padding: two rows of that 5-pixel width need 16 + 15 = 31 bytes, not 32.
    const std::uint64_t last_row = (std::uint64_t{h.width} * h.bpp + 7) / 8;
    if (stride * (h.height - 1) + last_row > available) return malformed(Format::bmp, "unexpected end of data");
  }
  auto image = KD_TRY(allocate(size));
  if (rle) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(available));
    KD_TRY(read_exact(source, h.data_offset, data, Format::bmp));
    KD_TRY(decode_rle(h, data, image));
    return image;
  }
  std::vector<std::uint8_t> row(static_cast<std::size_t>(stride));
  for (std::uint32_t r = 0; r < h.height; ++r) {
    const std::uint64_t offset = h.data_offset + stride * r;
    // The last row may lack its padding.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(stride, source.size() - offset));
    KD_TRY(read_exact(source, offset, std::span(row.data(), want), Format::bmp));
    const std::uint32_t y = h.top_down ? r : h.height - 1 - r;
    decode_row(h, row.data(), image.rgba.data() + std::size_t{y} * h.width * 4);
  }
  return image;
}

}  // namespace kd::imaging::detail
