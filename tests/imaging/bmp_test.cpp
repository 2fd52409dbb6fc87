// Our own BMP decoder: the header versions, bit depths, masks and run-length encodings it reads.
#include <gtest/gtest.h>

#include "imaging/fixtures.hpp"
#include "imaging/imaging.hpp"

namespace kd::imaging {
namespace {

using namespace testing;

// Channels are in the order red, green, blue, alpha, the reverse of the blue-first bytes stored in
// the files below.
constexpr Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kWhite{255, 255, 255, 255};
constexpr Rgba kClear{0, 0, 0, 0};

// Each call reads through a source of its own, so decoding the same bytes twice never depends on
// where an earlier read stopped.
Outcome<Image> decode_bmp(const Bytes& bytes, const Limits& limits = {}) {
  MemorySource source(bytes);
  return decode(Format::bmp, source, limits);
}

// Walks the rows from the top and each from the left, the order of Case::pixels, so that whole
// pictures compare as one vector.
std::vector<Rgba> all_pixels(const Image& image) {
  std::vector<Rgba> out;
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x) out.push_back(pixel(image, x, y));
  return out;
}

// Entries are four bytes, blue first, with the fourth always 0. The alpha of a colour is dropped:
// kClear is written as plain black.
Bytes palette(const std::vector<Rgba>& colours) {
  Bytes out;
  for (const auto& c : colours) out.insert(out.end(), {c.b, c.g, c.r, 0});
  return out;
}

// 2 × 2, top row red green, bottom row blue white; rows padded to 8 bytes.
const Bytes kRows24BottomUp = {255, 0, 0, 255, 255, 255, 0, 0, /* bottom */ 0, 0, 255, 0, 255, 0, 0, 0 /* top */};
// The same two rows in the opposite order, for the file of height -2; both files must decode to
// the same picture.
const Bytes kRows24TopDown = {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0};

// One file and the picture expected of it; the size is checked against the header reader too.
struct Case {
  std::string name;
  Bytes file;
  std::uint32_t width, height;
  std::vector<Rgba> pixels;  // row-major, top row first
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"24-bit bottom-up", bmp_file(2, 2, 24, 0, {}, kRows24BottomUp), 2, 2, {kRed, kGreen, kBlue, kWhite}});
  out.push_back({"24-bit top-down", bmp_file(2, -2, 24, 0, {}, kRows24TopDown), 2, 2, {kRed, kGreen, kBlue, kWhite}});
  out.push_back({"32-bit without masks ignores the fourth byte", bmp_file(1, 1, 32, 0, {}, {0x10, 0x20, 0x30, 0x00}),
                 1, 1, {{0x30, 0x20, 0x10, 255}}});
  {
    // Version 4 header (108 bytes) with an alpha mask.
    Bytes tail;
    // The masks go red, green, blue, alpha. The pixel bytes 10 20 30 80 form the little-endian
    // value 0x80302010, hence red 0x30, green 0x20, blue 0x10 and alpha 0x80.
    for (std::uint32_t m : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) put_le32(tail, m);
    // The first 40 bytes of the header come before this tail, so 68 remain: 16 of masks, the rest
    // zeros.
    tail.resize(108 - 40, 0);
    out.push_back({"32-bit with alpha mask (v4 header)", bmp_file(1, 1, 32, 3, tail, {0x10, 0x20, 0x30, 0x80}, 0, 108),
                   1, 1, {{0x30, 0x20, 0x10, 0x80}}});
  }
  {
    Bytes px;
    // 0x4210 holds 16 in each five-bit channel, and 16 of 31 scales to 132 of 255. Its top bit is
    // clear, yet the pixel must be opaque.
    for (std::uint16_t v : {0x7C00, 0x03E0, 0x001F, 0x4210}) put_le16(px, v);
    out.push_back({"16-bit 5-5-5", bmp_file(4, 1, 16, 0, {}, px), 4, 1,
                   {kRed, kGreen, kBlue, {132, 132, 132, 255}}});
  }
  {
    Bytes masks, px;
    for (std::uint32_t m : {0xF800u, 0x07E0u, 0x001Fu}) put_le32(masks, m);
    // Read as 5-5-5, neither value would give a pure colour, so this passes only if the masks are
    // used.
    for (std::uint16_t v : {0x07E0, 0xF800}) put_le16(px, v);
    out.push_back({"16-bit 5-6-5 masks", bmp_file(2, 1, 16, 3, masks, px), 2, 1, {kGreen, kRed}});
  }
  out.push_back({"8-bit palette", bmp_file(3, 1, 8, 0, palette({kRed, kBlue}), {1, 0, 1, 0}, 2), 3, 1,
                 {kBlue, kRed, kBlue}});
  out.push_back({"8-bit index beyond the palette is black", bmp_file(1, 1, 8, 0, palette({kRed}), {5, 0, 0, 0}, 1), 1, 1,
                 {{0, 0, 0, 255}}});
  // The high half of a byte is the left pixel: 0x12 0x30 gives indices 1, 2, 3, and the last half
  // byte is padding.
  out.push_back({"4-bit palette", bmp_file(3, 1, 4, 0, palette({kClear, kRed, kGreen, kBlue}), {0x12, 0x30, 0, 0}, 4),
                 3, 1, {kRed, kGreen, kBlue}});
  // The highest bit is the leftmost pixel. Nine pixels need a second byte, of which only the top
  // bit counts.
  out.push_back({"1-bit palette", bmp_file(9, 1, 1, 0, palette({kWhite, kRed}), {0xAA, 0x80, 0, 0}, 2), 9, 1,
                 {kRed, kWhite, kRed, kWhite, kRed, kWhite, kRed, kWhite, kRed}});
  {
    // Bottom row: two pixels of 1, end of line. Top row: skip one pixel, three absolute pixels
    // 2 1 2 (padded), end of bitmap.
    Bytes rle = {2, 1, 0, 0, 0, 2, 1, 0, 0, 3, 2, 1, 2, 0, 0, 1};
    Rgba c1 = kRed, c2 = kGreen;
    // Pixels the encoding skips must come out transparent, not as palette entry 0, which is white
    // here to tell the two apart.
    out.push_back({"RLE8 with delta and absolute runs", bmp_file(4, 2, 8, 1, palette({kWhite, c1, c2}), rle, 3), 4, 2,
                   {kClear, c2, c1, c2, c1, c1, kClear, kClear}});
  }
  // A run alternates the two halves of its byte: five pixels of 0x12 are 1 2 1 2 1.
  out.push_back({"RLE4", bmp_file(5, 1, 4, 2, palette({kWhite, kRed, kBlue}), {5, 0x12, 0, 1}, 3), 5, 1,
                 {kRed, kBlue, kRed, kBlue, kRed}});
  {
    // OS/2 core header: 12 bytes, 16-bit sizes, three-byte palette entries.
    Bytes f = {'B', 'M'};
    put_le32(f, 14 + 12 + 6 + 4);
    put_le32(f, 0);
    // Pixels start at byte 32. This header has no field for a colour count, and the six bytes
    // before the pixels hold just two entries.
    put_le32(f, 14 + 12 + 6);
    put_le32(f, 12);
    put_le16(f, 2);
    put_le16(f, 1);
    put_le16(f, 1);
    put_le16(f, 8);
    f.insert(f.end(), {0, 0, 255, 255, 0, 0});  // red, blue (BGR)
    f.insert(f.end(), {1, 0, 0, 0});
    out.push_back({"core header", f, 2, 1, {kBlue, kRed}});
  }
  return out;
}

TEST(Bmp, DecodesEveryVariant) {
  for (const auto& c : cases()) {
    MemorySource source(c.file);
    auto size = read_header(Format::bmp, source);
    ASSERT_TRUE(size) << c.name << ": " << size.error().text;
    EXPECT_EQ(*size, (Size{c.width, c.height})) << c.name;
    auto image = decode_bmp(c.file);
    ASSERT_TRUE(image) << c.name << ": " << image.error().text;
    EXPECT_EQ(all_pixels(*image), c.pixels) << c.name;
  }
}

// The last stored row has six bytes of pixels and two of padding. Losing the padding is accepted;
// one byte more cuts into a pixel and is malformed.
TEST(Bmp, LastRowMayLackItsPadding) {
  Bytes file = bmp_file(2, 2, 24, 0, {}, kRows24BottomUp);
  file.resize(file.size() - 2);
  EXPECT_TRUE(decode_bmp(file));
  file.resize(file.size() - 1);
  auto cut = decode_bmp(file);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ErrorKind::malformed);
}

TEST(Bmp, RefusesBadHeaders) {
  struct Bad {
    std::string name;
    Bytes file;
    ErrorKind kind;
  };
  Bytes noncontiguous;
  // The masks do not overlap, so the gap within 0xF0F0 is the one thing wrong with them.
  for (std::uint32_t m : {0xF0F0u, 0x0F00u, 0x000Fu}) put_le32(noncontiguous, m);
  Bytes pointing_past = bmp_file(2, 2, 24, 0, {}, kRows24BottomUp);
  // Byte 10 is the low byte of the pixel offset; 255 lies beyond the end of this small file.
  pointing_past[10] = 0xFF;
  Bytes bad_header_size = bmp_file(2, 2, 24, 0, {}, kRows24BottomUp);
  // Byte 14 is the low byte of the header's own size.
  bad_header_size[14] = 41;
  // Unsupported is for a depth, compression or header size the decoder does not read; malformed is
  // for fields that contradict each other or the data.
  const std::vector<Bad> bad = {
      {"height INT32_MIN", bmp_file(2, INT32_MIN, 24, 0, {}, kRows24BottomUp), ErrorKind::malformed},
      {"width 0", bmp_file(0, 2, 24, 0, {}, kRows24BottomUp), ErrorKind::malformed},
      {"negative width", bmp_file(-2, 2, 24, 0, {}, kRows24BottomUp), ErrorKind::malformed},
      {"height 0", bmp_file(2, 0, 24, 0, {}, {}), ErrorKind::malformed},
      {"7 bits per pixel", bmp_file(2, 2, 7, 0, {}, kRows24BottomUp), ErrorKind::unsupported},
      {"embedded JPEG", bmp_file(2, 2, 24, 4, {}, kRows24BottomUp), ErrorKind::unsupported},
      {"RLE8 at 24 bits", bmp_file(2, 2, 24, 1, {}, kRows24BottomUp), ErrorKind::malformed},
      {"top-down RLE", bmp_file(2, -2, 8, 1, palette({kRed}), {0, 1}, 1), ErrorKind::malformed},
      {"mask with a gap", bmp_file(1, 1, 16, 3, noncontiguous, {0, 0, 0, 0}), ErrorKind::malformed},
      {"pixel offset past the end", pointing_past, ErrorKind::malformed},
      {"unknown header size", bad_header_size, ErrorKind::unsupported},
      {"RLE without an end", bmp_file(4, 4, 8, 1, palette({kRed}), {2, 0}, 1), ErrorKind::malformed},
      {"cut inside the header", Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0}, ErrorKind::malformed},
  };
  for (const auto& b : bad) {
    auto image = decode_bmp(b.file);
    ASSERT_FALSE(image) << b.name;
    EXPECT_EQ(image.error().kind, b.kind) << b.name << ": " << image.error().text;
  }
}

// The header alone is valid, so its size is still reported. Decoding must answer memory_limit, not
// malformed, although the file holds just 16 bytes of pixels: the limit has to be checked before
// the data's length.
TEST(Bmp, HugeDimensionsAreRefusedBeforeAllocating) {
  Bytes file = bmp_file(0x7fffffff, 0x7fffffff, 24, 0, {}, kRows24BottomUp);
  MemorySource source(file);
  auto size = read_header(Format::bmp, source);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (Size{0x7fffffff, 0x7fffffff}));
  auto image = decode_bmp(file);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind, ErrorKind::memory_limit);
}

}  // namespace
}  // namespace kd::imaging
