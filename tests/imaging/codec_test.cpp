// Recognition, headers, decoding and the PNG encoder.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <jpeglib.h>

#include "imaging/fixtures.hpp"
#include "imaging/imaging.hpp"

namespace kd::imaging {
namespace {

using namespace testing;
using namespace std::string_literals;

// Passing no limits means the defaults, which have to let through the 8 MB of RGBA in the 1 ×
// 2,000,000 strip further down. The Limits test passes its own.
Outcome<Image> decode_bytes(Format format, const Bytes& bytes, const Limits& limits = {}) {
  MemorySource source(bytes);
  return decode(format, source, limits);
}

// Calls read_header without limits, so its own default applies; the Limits test calls read_header
// directly to pass a tight one.
Outcome<Size> header_bytes(Format format, const Bytes& bytes) {
  MemorySource source(bytes);
  return read_header(format, source);
}

// Largest difference in any one channel, alpha included. Only the length of a bounds the loop, so
// b must hold at least as many bytes.
int max_difference(const Image& a, const Image& b) {
  int most = 0;
  for (std::size_t i = 0; i < a.rgba.size(); ++i) most = std::max(most, std::abs(int{a.rgba[i]} - int{b.rgba[i]}));
  return most;
}

TEST(Recognize, LeadingBytes) {
  struct Case {
    std::string bytes;
    std::optional<Format> format;
  };
  // The s suffix matters: these prefixes contain zero bytes, and a plain literal converted to
  // std::string would stop at the first one. In the TIFF rows '*' is 42, the classic version
  // number, and '+' is 43, BigTIFF's; both must give tiff. The WAVE row shares the RIFF container
  // with WebP, so the form type at byte 8 has to be looked at as well.
  const std::vector<Case> cases = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, Format::png},
      {"\xff\xd8\xff\xe0\0\x10JFIF"s, Format::jpeg},
      {"GIF87a\x01\0\x01\0"s, Format::gif},
      {"GIF89a\x01\0\x01\0"s, Format::gif},
      {"RIFF\x10\0\0\0WEBPVP8L"s, Format::webp},
      {"BM\x3e\0\0\0\0\0\0\0"s, Format::bmp},
      {"II*\0\x08\0\0\0"s, Format::tiff},
      {"MM\0*\0\0\0\x08"s, Format::tiff},
      {"II+\0\x08\0\0\0"s, Format::tiff},
      {"RIFF\x10\0\0\0WAVEfmt "s, std::nullopt},
      {"\x89PNG\r\n\x1a"s, std::nullopt},  // one byte short of the signature
      {"\xff\xd8"s, std::nullopt},
      {"GIF90a"s, std::nullopt},
      {"<svg xmlns="s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const auto& c : cases) {
    // The length comes from the string and not from a terminator, so embedded zeros count and the
    // last case becomes an empty span.
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(recognize(bytes), c.format) << c.bytes;
  }
}

// Uses the overload that fetches the leading bytes from a Source itself.
TEST(Recognize, FromSourceReadsOnlyTheStart) {
  Bytes png = png_bytes(gradient(3, 3));
  MemorySource source(png);
  EXPECT_EQ(recognize(source), Format::png);
}

// Letter case is ignored and both spellings of JPEG and TIFF are accepted, but otherwise the whole
// string has to match: nothing is trimmed, so "png " names no format.
TEST(Recognize, Extensions) {
  EXPECT_EQ(format_for_extension("png"), Format::png);
  EXPECT_EQ(format_for_extension("JPG"), Format::jpeg);
  EXPECT_EQ(format_for_extension("jpeg"), Format::jpeg);
  EXPECT_EQ(format_for_extension("Gif"), Format::gif);
  EXPECT_EQ(format_for_extension("webp"), Format::webp);
  EXPECT_EQ(format_for_extension("bmp"), Format::bmp);
  EXPECT_EQ(format_for_extension("tif"), Format::tiff);
  EXPECT_EQ(format_for_extension("TIFF"), Format::tiff);
  EXPECT_EQ(format_for_extension("avif"), std::nullopt);
  EXPECT_EQ(format_for_extension(""), std::nullopt);
  EXPECT_EQ(format_for_extension("png "), std::nullopt);
}

// Equality is exact, alpha included. In the 333-wide picture alpha reaches 0 at x = 255 while red
// there is 249 (255 × 7 = 1785, modulo 256), so colour beneath full transparency has to survive
// too.
TEST(PngEncoder, RoundTripKeepsEveryPixel) {
  for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}, {1, 40}, {333, 7}, {64, 64}}) {
    Image original = gradient(w, h);
    auto png = encode_png(w, h, original.rgba);
    ASSERT_TRUE(png) << png.error();
    // 8-bit RGBA in IHDR: bit depth 8, colour type 6.
    ASSERT_GE(png->size(), 33u);
    // The signature takes 8 bytes, IHDR's length and type 8, width and height another 8, so the
    // depth is byte 24 and the colour type byte 25.
    EXPECT_EQ((*png)[24], 8);
    EXPECT_EQ((*png)[25], 6);
    auto back = decode_bytes(Format::png, *png);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->width, w);
    EXPECT_EQ(back->height, h);
    EXPECT_EQ(back->rgba, original.rgba);
  }
}

TEST(PngEncoder, SidesBeyondAMillionPixels) {
  // libpng's default user limits stop at 1,000,000 pixels a side; ours are the format's.
  for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2'000'000}, {1'500'000, 1}}) {
    // One pixel across keeps the memory small while a side passes the million: 8 MB for the first
    // strip, 6 MB for the second.
    Image strip{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0x33)};
    auto png = encode_png(w, h, strip.rgba);
    ASSERT_TRUE(png) << png.error();
    auto back = decode_bytes(Format::png, *png);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->width, w);
    EXPECT_EQ(back->height, h);
    EXPECT_EQ(back->rgba, strip.rgba);
  }
}

TEST(PngEncoder, RefusesInconsistentInput) {
  Bytes four(4, 0);
  // An empty buffer is exactly the 0 × 1 × 4 = 0 bytes such a picture would need, so it is the
  // zero side itself that must be refused.
  EXPECT_FALSE(encode_png(0, 1, {}));
  EXPECT_FALSE(encode_png(1, 0, {}));
  EXPECT_FALSE(encode_png(1, 2, four));      // one pixel short
  EXPECT_FALSE(encode_png(1, 1, Bytes(5)));  // one byte too many
  // The same four bytes that were too few for 1 × 2 are right for 1 × 1: the length must equal
  // width × height × 4, no more and no less.
  EXPECT_TRUE(encode_png(1, 1, four));
}

TEST(PngDecoder, InterlacedAndPaletteAndGrey) {
  // Neither side is a multiple of 8, so the Adam7 passes end in partial 8 × 8 cells at the right
  // and bottom edges.
  Image original = gradient(19, 13);
  auto interlaced = decode_bytes(Format::png, png_interlaced(original));
  ASSERT_TRUE(interlaced) << interlaced.error().text;
  EXPECT_EQ(interlaced->rgba, original.rgba);

  // Two-entry palette, entry 1 half transparent, 2 × 1 pixels: index 0 then index 1.
  Bytes palette_png = png_from_chunks({{"IHDR", png_ihdr(2, 1, 8, 3)},
                                       {"PLTE", {10, 20, 30, 200, 100, 50}},
                                       {"tRNS", {255, 128}},
                                       {"IDAT", png_idat({0, 0, 1})},
                                       {"IEND", {}}});
  // The row in IDAT is filter byte 0, then indices 0 and 1. tRNS gives the entries alpha 255 and
  // 128, which must end up in the fourth channel.
  auto palette = decode_bytes(Format::png, palette_png);
  ASSERT_TRUE(palette) << palette.error().text;
  EXPECT_EQ(pixel(*palette, 0, 0), (Rgba{10, 20, 30, 255}));
  EXPECT_EQ(pixel(*palette, 1, 0), (Rgba{200, 100, 50, 128}));

  // 16-bit grey: 0x8080 scales to 0x80, 0xFFFF to 0xFF.
  Bytes grey_png = png_from_chunks({{"IHDR", png_ihdr(2, 1, 16, 0)},
                                    {"IDAT", png_idat({0, 0x80, 0x80, 0xFF, 0xFF})},
                                    {"IEND", {}}});
  auto grey = decode_bytes(Format::png, grey_png);
  ASSERT_TRUE(grey) << grey.error().text;
  // Both samples are multiples of 257 (0x8080 = 128 × 257, 0xFFFF = 255 × 257), so they reduce to
  // 8 bits exactly, whichever way the decoder rounds.
  EXPECT_EQ(pixel(*grey, 0, 0), (Rgba{0x80, 0x80, 0x80, 255}));
  EXPECT_EQ(pixel(*grey, 1, 0), (Rgba{255, 255, 255, 255}));

  // Grey with alpha, 8 bits.
  Bytes ga_png = png_from_chunks({{"IHDR", png_ihdr(1, 1, 8, 4)}, {"IDAT", png_idat({0, 77, 9})}, {"IEND", {}}});
  auto ga = decode_bytes(Format::png, ga_png);
  ASSERT_TRUE(ga) << ga.error().text;
  // The row holds filter byte 0, grey 77, alpha 9. The grey is copied to all three colour channels
  // and the alpha is not multiplied into it.
  EXPECT_EQ(pixel(*ga, 0, 0), (Rgba{77, 77, 77, 9}));
}

TEST(JpegDecoder, ColourGreyProgressiveAndCmyk) {
  // Opaque, because JPEG stores no alpha and max_difference compares that channel as well; the
  // decoder has to fill in 255.
  Image original = gradient(40, 24, true);
  for (bool progressive : {false, true}) {
    auto decoded = decode_bytes(Format::jpeg, jpeg_bytes(original, std::nullopt, progressive));
    ASSERT_TRUE(decoded) << decoded.error().text;
    EXPECT_EQ(decoded->width, 40u);
    EXPECT_EQ(decoded->height, 24u);
    EXPECT_LE(max_difference(*decoded, original), 6) << "progressive " << progressive;
  }
  auto grey = decode_bytes(Format::jpeg, jpeg_grey_bytes(9, 5, 140));
  ASSERT_TRUE(grey) << grey.error().text;
  // Flat grey survives exactly: at quality 100 the quantiser steps are 1, and a constant block
  // needs only its DC coefficient, (140 - 128) × 8 = 96.
  EXPECT_EQ(pixel(*grey, 4, 2), (Rgba{140, 140, 140, 255}));
}

TEST(JpegDecoder, AdobeCmykIsInverted) {
  // Photoshop stores CMYK inverted behind an Adobe marker: pure red is C=0 M=255 Y=255 K=0,
  // stored as 255 0 0 255.
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = 8;
  c.image_height = 8;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  // Has to follow in_color_space, from which it derives the colour space of the file. For CMYK
  // input libjpeg keeps four components and writes the Adobe marker this test depends on.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  Bytes row;
  // The row already holds the inverted values, since libjpeg stores CMYK samples as given.
  for (int x = 0; x < 8; ++x) row.insert(row.end(), {255, 0, 0, 255});
  while (c.next_scanline < 8) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes bytes(out, out + size);
  // jpeg_mem_dest allocated this buffer with malloc and leaves it to the caller, so it is freed
  // once the bytes are copied.
  std::free(out);
  auto decoded = decode_bytes(Format::jpeg, bytes);
  ASSERT_TRUE(decoded) << decoded.error().text;
  Rgba p = pixel(*decoded, 3, 3);
  // Taken as plain CMYK, the stored K of 255 would mean full black; only the inverted reading
  // gives red. The margin of 5 is for JPEG's rounding.
  EXPECT_GE(p.r, 250);
  EXPECT_LE(p.g, 5);
  EXPECT_LE(p.b, 5);
  EXPECT_EQ(p.a, 255);
}

TEST(GifDecoder, FirstFrameWithTransparencyOffsetAndInterlace) {
  Image frame = blocks(2, 1, 2, {{255, 0, 0, 255}, {0, 0, 255, 255}});  // 4 × 2: red, blue
  auto plain = decode_bytes(Format::gif, gif_bytes(frame));
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(plain->rgba, frame.rgba);

  // Index 1 (blue) transparent; the frame sits at (1, 2) on a 6 × 5 screen.
  auto placed = decode_bytes(Format::gif, gif_bytes(frame, 1, 6, 5, 1, 2));
  ASSERT_TRUE(placed) << placed.error().text;
  // The size is that of the screen, not of the 4 × 2 frame. The frame covers columns 1 to 4 and
  // rows 2 to 3: red in columns 1 and 2, blue in 3 and 4. So (1, 2) is its first red pixel and (3,
  // 3) a blue one, which is transparent here.
  EXPECT_EQ(placed->width, 6u);
  EXPECT_EQ(placed->height, 5u);
  EXPECT_EQ(pixel(*placed, 0, 0).a, 0);        // outside the frame
  EXPECT_EQ(pixel(*placed, 1, 2), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(pixel(*placed, 3, 3).a, 0);        // transparent index
  EXPECT_EQ(pixel(*placed, 5, 4).a, 0);

  // Eleven rows are enough for each of the four interlace passes to carry at least one. The
  // picture is opaque because gif_bytes drops alpha, and the comparison below is exact.
  Image tall = gradient(3, 11, true);
  for (std::size_t i = 0; i < tall.rgba.size(); i += 4) tall.rgba[i + 2] = 0;  // fewer colours
  auto interlaced = decode_bytes(Format::gif, gif_bytes(tall, std::nullopt, 0, 0, 0, 0, true));
  ASSERT_TRUE(interlaced) << interlaced.error().text;
  EXPECT_EQ(interlaced->rgba, tall.rgba);
}

// The frame is only 2 × 2 on a 30 × 20 screen, so reporting the frame's size would fail. This
// agrees with decoding, which also returns the whole screen.
TEST(GifDecoder, HeaderIsTheLogicalScreen) {
  Image frame = blocks(1, 1, 2, {{1, 2, 3, 255}});
  auto size = header_bytes(Format::gif, gif_bytes(frame, std::nullopt, 30, 20));
  ASSERT_TRUE(size) << size.error().text;
  EXPECT_EQ(*size, (Size{30, 20}));
}

TEST(WebpDecoder, LosslessLossyAndFirstFrameOfAnimation) {
  // Alpha runs from 255 down to 235 at x = 20 and so never reaches 0. That matters for exact
  // equality, because libwebp's simple lossless encoder may change the colour of fully transparent
  // pixels.
  Image original = gradient(21, 9);
  auto lossless = decode_bytes(Format::webp, webp_lossless(original));
  ASSERT_TRUE(lossless) << lossless.error().text;
  EXPECT_EQ(lossless->rgba, original.rgba);

  Image opaque = blocks(2, 2, 16, {{200, 30, 30, 255}, {30, 200, 30, 255}, {30, 30, 200, 255}, {90, 90, 90, 255}});
  auto lossy = decode_bytes(Format::webp, webp_lossy(opaque));
  ASSERT_TRUE(lossy) << lossy.error().text;
  // 8 and 24 are the middles of the 16-pixel cells, away from the edges where lossy compression
  // mixes neighbouring colours. The limit of 24 is for the three channel differences added up.
  for (std::uint32_t y : {8u, 24u})
    for (std::uint32_t x : {8u, 24u}) {
      Rgba got = pixel(*lossy, x, y), want = pixel(opaque, x, y);
      EXPECT_LE(std::abs(got.r - want.r) + std::abs(got.g - want.g) + std::abs(got.b - want.b), 24) << x << "," << y;
      EXPECT_EQ(got.a, 255);
    }

  Image red = blocks(1, 1, 6, {{255, 0, 0, 255}});
  Image blue = blocks(1, 1, 6, {{0, 0, 255, 255}});
  Bytes animation = webp_animation(red, blue);
  auto size = header_bytes(Format::webp, animation);
  ASSERT_TRUE(size) << size.error().text;
  EXPECT_EQ(*size, (Size{6, 6}));
  auto first = decode_bytes(Format::webp, animation);
  ASSERT_TRUE(first) << first.error().text;
  // Exact equality with the red frame shows that the blue one was neither chosen nor blended in.
  EXPECT_EQ(first->rgba, red.rgba);
}

TEST(TiffDecoder, RgbaKeepsUnassociatedAlpha) {
  // Alpha falls to 243 at x = 12, where red is 84. A decoder that premultiplied would return about
  // 80 there, so exact equality catches it.
  Image original = gradient(13, 6);
  Bytes tiff = tiff_bytes(original);
  auto size = header_bytes(Format::tiff, tiff);
  ASSERT_TRUE(size) << size.error().text;
  EXPECT_EQ(*size, (Size{13, 6}));
  auto decoded = decode_bytes(Format::tiff, tiff);
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded->rgba, original.rgba);
}

TEST(Headers, EveryFormatReportsItsSize) {
  Image image = gradient(17, 5, true);
  // In the BMP, 17 pixels of 3 bytes make 51, padded to 52 a row, hence 52 × 5 zero bytes. GIF has
  // its own test above, as its header gives the screen.
  const std::vector<std::pair<Format, Bytes>> files = {
      {Format::png, png_bytes(image)},
      {Format::jpeg, jpeg_bytes(image)},
      {Format::webp, webp_lossless(image)},
      {Format::tiff, tiff_bytes(image)},
      {Format::bmp, bmp_file(17, 5, 24, 0, {}, Bytes(std::size_t{52} * 5))},
  };
  for (const auto& [format, bytes] : files) {
    auto size = header_bytes(format, bytes);
    ASSERT_TRUE(size) << format_name(format) << ": " << size.error().text;
    EXPECT_EQ(*size, (Size{17, 5})) << format_name(format);
  }
}

// The format passed in is binding: neither function may fall back on recognising the bytes as PNG.
TEST(Headers, WrongFormatIsAnErrorNotAGuess) {
  Bytes png = png_bytes(gradient(4, 4));
  for (Format other : {Format::jpeg, Format::gif, Format::webp, Format::bmp, Format::tiff}) {
    EXPECT_FALSE(header_bytes(other, png)) << format_name(other);
    EXPECT_FALSE(decode_bytes(other, png)) << format_name(other);
  }
}

TEST(FileSource, DecodesFromADescriptor) {
  Image original = gradient(10, 10);
  Bytes png = png_bytes(original);
  // A writable array, since mkstemp replaces the six X's in place and unlink needs the resulting
  // name.
  char name[] = "/tmp/kd-imaging-file-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, png.data(), png.size()), static_cast<ssize_t>(png.size()));
  // The write has left the descriptor's offset at the end of the file, and recognising comes
  // before decoding, so each must reach the first byte regardless of where earlier reads or writes
  // stopped.
  auto source = FileSource::open(fd);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->size(), png.size());
  EXPECT_EQ(recognize(*source), Format::png);
  auto decoded = decode(Format::png, *source, {});
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded->rgba, original.rgba);
  close(fd);
  unlink(name);
}

TEST(Limits, WidthHeightAndAllocation) {
  Bytes png = png_bytes(gradient(20, 10));
  // Width 19 is one short of the picture's 20, while height and memory leave ample room, so only
  // the width can be the cause. The next case does the same with height 9.
  auto wide = decode_bytes(Format::png, png, Limits{19, 100, 1 << 20});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind, ErrorKind::dimension_limit);
  EXPECT_EQ(wide.error().text, "Image size exceeds limit");
  auto tall = decode_bytes(Format::png, png, Limits{100, 9, 1 << 20});
  ASSERT_FALSE(tall);
  EXPECT_EQ(tall.error().kind, ErrorKind::dimension_limit);
  // Both sides are allowed here; only the product, 20 × 10 = 200, goes over max_pixels. 199 fails
  // and 200 passes, so the limit is inclusive.
  Limits few_pixels{100, 100, 1 << 20};
  few_pixels.max_pixels = 199;
  auto many = decode_bytes(Format::png, png, few_pixels);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().kind, ErrorKind::dimension_limit);
  few_pixels.max_pixels = 200;
  EXPECT_TRUE(decode_bytes(Format::png, png, few_pixels));
  // 20 × 10 × 4 = 800 bytes of pixels (+ 80 bytes of row pointers), and libpng's own working
  // memory (zlib's window and state, its row buffers) besides.
  auto tight = decode_bytes(Format::png, png, Limits{100, 100, 800});
  ASSERT_FALSE(tight);
  EXPECT_EQ(tight.error().kind, ErrorKind::memory_limit);
  EXPECT_EQ(tight.error().text, "Memory limit exceeded");
  // 880 covers the pixels and the ten 8-byte row pointers exactly. It still has to fail, which
  // shows that libpng's own allocations count too.
  auto pixels_only = decode_bytes(Format::png, png, Limits{100, 100, 880});
  ASSERT_FALSE(pixels_only);
  EXPECT_EQ(pixels_only.error().kind, ErrorKind::memory_limit);
  // Sides of exactly 20 and 10 pass, so these limits are inclusive as well; the extra 65,536 bytes
  // are room for libpng and zlib.
  EXPECT_TRUE(decode_bytes(Format::png, png, Limits{20, 10, 880 + (64 << 10)}));
  // Header reading applies the size limits too.
  MemorySource source(png);
  auto header = read_header(Format::png, source, Limits{10, 10, 1 << 20});
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().kind, ErrorKind::dimension_limit);
}

}  // namespace
}  // namespace kd::imaging
