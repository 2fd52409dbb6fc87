// Hostile input: huge declared sizes are refused before any large allocation, truncated and
// damaged data fail cleanly, and random damage never crashes a decoder (run these under
// AddressSanitizer with -DKD_SANITIZE=ON).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>

#include "imaging/fixtures.hpp"
#include "imaging/imaging.hpp"
#include "imaging/rendition.hpp"

// The largest single allocation made through operator new while a test watches (the vectors of
// the decoders and of the reduction).
namespace {
// These two globals link the replaced operator new to the LargestAllocation object further down:
// `watching` switches the recording on and `largest` keeps the peak. They are atomic because
// operator new can run on any thread. Memory that a library takes with malloc directly does not
// pass through here and leaves the peak unchanged.
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};
}  // namespace

// Replacing the global operator new affects the whole test program, so sizes are recorded only
// while `watching` is set. The default array form forwards to this one, so new[] is counted as
// well.
void* operator new(std::size_t size) {
  if (watching.load(std::memory_order_relaxed)) {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends either when this size is stored or when
    // another thread has stored one at least as large. With seen 100 and size 500, if another
    // thread stores 800 first, seen becomes 800 and 500 is dropped.
    while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
  }
  // malloc(0) may return null, which would be taken for exhaustion here, while operator new must
  // return a real pointer even for size 0. Hence the one-byte minimum.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both the plain and the sized delete
// have to hand it back to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kd::imaging {
namespace {

using namespace testing;

// Returns the offset of the first match at or after `from`, which must not lie past the end. A
// missing pattern throws, so a fixture whose layout changes stops the test instead of having an
// unrelated byte patched.
std::size_t find(const Bytes& bytes, std::initializer_list<std::uint8_t> pattern, std::size_t from = 0) {
  auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), pattern.begin(), pattern.end());
  if (it == bytes.end()) throw std::runtime_error("pattern not found");
  return static_cast<std::size_t>(it - bytes.begin());
}

// Takes its own copy, so one sample can be cut in several ways. `size` has to be below the current
// length, since resize would otherwise pad with zeros.
Bytes cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// Encodes a real 16 × 16 picture and then overwrites only the size in its frame header, so the
// file stays small whatever it declares.
Bytes jpeg_with_size(bool progressive, std::uint16_t width, std::uint16_t height) {
  Bytes jpeg = jpeg_bytes(gradient(16, 16, true), std::nullopt, progressive);
  // After the two marker bytes come a two-byte length and one byte of precision, which puts the
  // height at +5 and the width at +7, both high byte first. 65500 is 0xFFDC and is written as FF,
  // DC.
  std::size_t sof = find(jpeg, {0xFF, static_cast<std::uint8_t>(progressive ? 0xC2 : 0xC0)});
  jpeg[sof + 5] = static_cast<std::uint8_t>(height >> 8);
  jpeg[sof + 6] = static_cast<std::uint8_t>(height);
  jpeg[sof + 7] = static_cast<std::uint8_t>(width >> 8);
  jpeg[sof + 8] = static_cast<std::uint8_t>(width);
  return jpeg;
}

Bytes gif_with_frame_size(std::uint16_t width, std::uint16_t height) {
  Bytes gif = gif_bytes(blocks(1, 1, 2, {{1, 2, 3, 255}}));
  // The pattern is the image descriptor's introducer and the first four position bytes, all zero
  // for a frame at the origin, so a lone 0x2C earlier in the file does not match. Width and height
  // follow at +5 and +7, low byte first. The screen size is left at 2 × 2.
  std::size_t desc = find(gif, {0x2C, 0, 0, 0, 0});
  gif[desc + 5] = static_cast<std::uint8_t>(width);
  gif[desc + 6] = static_cast<std::uint8_t>(width >> 8);
  gif[desc + 7] = static_cast<std::uint8_t>(height);
  gif[desc + 8] = static_cast<std::uint8_t>(height >> 8);
  return gif;
}

// Both sides must be from 1 to 16384: the bitstream holds each one less in 14 bits, and a larger
// value would spill into the neighbouring field. 16384 is stored as 0x3FFF, giving the canvas
// bytes FF 3F 00.
Bytes webp_with_canvas(std::uint32_t width, std::uint32_t height) {
  Bytes webp = webp_with_exif(gradient(4, 4), exif_block(1));
  // VP8X payload starts at 20: flags (4), then width-1 and height-1 in 24 bits each.
  for (int i = 0; i < 3; ++i) {
    webp[24 + i] = static_cast<std::uint8_t>((width - 1) >> (8 * i));
    webp[27 + i] = static_cast<std::uint8_t>((height - 1) >> (8 * i));
  }
  // The lossless bitstream after it must declare the same size: "VP8L" at 30, its signature byte
  // at 38, then 14 bits of width - 1 and 14 bits of height - 1.
  std::uint32_t bits = static_cast<std::uint32_t>(webp[39] | webp[40] << 8 | webp[41] << 16 | webp[42] << 24);
  // The mask keeps the top four bits, which are not part of the size. For 16384 squared the low 28
  // bits all become ones.
  bits = (bits & 0xF0000000u) | (width - 1) | (height - 1) << 14;
  for (int i = 0; i < 4; ++i) webp[39 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return webp;
}

struct Hostile {
  std::string name;
  Format format;
  Bytes bytes;
  ErrorKind kind;
  // An empty value means only that the header is not checked for this row, not that reading it has
  // to fail.
  std::optional<Size> header;  // when the header itself is readable
};

std::vector<Hostile> hostile_files() {
  Bytes png = png_bytes(gradient(64, 64));
  Bytes png_bad_crc = png;
  // The checksum follows the 8-byte signature, 4 bytes of length, 4 of type and 13 of IHDR data: 8
  // + 4 + 4 + 13 = 29. XOR with 0xFF changes the byte whatever it held.
  png_bad_crc[29] ^= 0xFF;  // IHDR's CRC
  Bytes jpeg = jpeg_bytes(gradient(64, 64, true));
  Bytes gif = gif_bytes(gradient(16, 16, true));
  Bytes webp = webp_lossless(gradient(64, 64));
  Bytes tiff = tiff_bytes(gradient(64, 64));
  // The short cuts land inside fixed structures. 20 bytes of PNG end after the width, before the
  // height; 9 bytes of GIF end halfway through the screen height; 6 bytes of TIFF are less than
  // its 8-byte header.
  return {
      {"PNG of 2^31-1 squared", Format::png,
       png_from_chunks({{"IHDR", png_ihdr(0x7fffffff, 0x7fffffff)}, {"IDAT", png_idat({0, 0, 0, 0, 0})}, {"IEND", {}}}), ErrorKind::memory_limit,
       Size{0x7fffffff, 0x7fffffff}},
      {"PNG of width 0", Format::png, png_from_chunks({{"IHDR", png_ihdr(0, 5)}, {"IEND", {}}}), ErrorKind::malformed,
       std::nullopt},
      {"PNG cut in its pixel data", Format::png, cut(png, png.size() / 2), ErrorKind::malformed, Size{64, 64}},
      {"PNG cut in IHDR", Format::png, cut(png, 20), ErrorKind::malformed, std::nullopt},
      {"PNG with a damaged IHDR checksum", Format::png, png_bad_crc, ErrorKind::malformed, std::nullopt},
      {"PNG without pixel data", Format::png, png_from_chunks({{"IHDR", png_ihdr(4, 4)}, {"IEND", {}}}),
       ErrorKind::malformed, std::nullopt},
      {"JPEG of 65500 squared", Format::jpeg, jpeg_with_size(false, 65500, 65500), ErrorKind::memory_limit,
       Size{65500, 65500}},
      {"progressive JPEG whose coefficients exceed the limit", Format::jpeg, jpeg_with_size(true, 10000, 10000),
       ErrorKind::memory_limit, Size{10000, 10000}},
      {"JPEG cut in its scan", Format::jpeg, cut(jpeg, jpeg.size() / 2), ErrorKind::malformed, Size{64, 64}},
      {"JPEG cut in its header", Format::jpeg, cut(jpeg, 100), ErrorKind::malformed, std::nullopt},
      {"GIF screen of 65535 squared", Format::gif, gif_bytes(gradient(2, 2, true), std::nullopt, 65535, 65535),
       ErrorKind::memory_limit, Size{65535, 65535}},
      {"GIF frame of 65535 squared on a small screen", Format::gif, gif_with_frame_size(65535, 65535),
       ErrorKind::memory_limit, Size{2, 2}},
      {"GIF cut in its frame", Format::gif, cut(gif, gif.size() - 12), ErrorKind::malformed, Size{16, 16}},
      {"GIF cut in its screen descriptor", Format::gif, cut(gif, 9), ErrorKind::malformed, std::nullopt},
      {"WebP canvas of 16384 squared", Format::webp, webp_with_canvas(16384, 16384), ErrorKind::memory_limit,
       Size{16384, 16384}},
      {"WebP cut in its bitstream", Format::webp, cut(webp, webp.size() / 2), ErrorKind::malformed, std::nullopt},
      {"TIFF of 100000 squared", Format::tiff, tiff_header_only(100'000, 100'000), ErrorKind::memory_limit,
       Size{100'000, 100'000}},
      {"TIFF whose strip size overflows", Format::tiff, tiff_header_only(4'000'000'000u, 4'000'000'000u),
       ErrorKind::malformed, std::nullopt},
      {"TIFF without its pixel data", Format::tiff, tiff_header_only(100, 100), ErrorKind::malformed, Size{100, 100}},
      {"TIFF cut in its strips", Format::tiff, cut(tiff, tiff.size() / 2), ErrorKind::malformed, std::nullopt},
      {"TIFF cut in its header", Format::tiff, cut(tiff, 6), ErrorKind::malformed, std::nullopt},
  };
}

// Each row must fail with its own kind and a non-empty text. Where a header is given, it must
// still be readable although the picture behind it is refused.
TEST(Hostile, RefusedCleanly) {
  for (const auto& h : hostile_files()) {
    MemorySource source(h.bytes);
    auto image = decode(h.format, source, {});
    // This has to be an ASSERT: the lines below call error(), which a result holding an image does
    // not have. It also ends the whole test at the first row that decodes.
    ASSERT_FALSE(image) << h.name;
    EXPECT_EQ(image.error().kind, h.kind) << h.name << ": " << image.error().text;
    EXPECT_FALSE(image.error().text.empty()) << h.name;
    if (h.header) {
      auto size = read_header(h.format, source);
      ASSERT_TRUE(size) << h.name << ": " << size.error().text;
      EXPECT_EQ(*size, *h.header) << h.name;
    }
  }
}

TEST(Hostile, JpegWithoutItsEndMarkerStillDecodes) {
  Bytes jpeg = jpeg_bytes(gradient(32, 32, true));
  // These two checks make sure that the resize below removes exactly the end marker and no scan
  // data.
  ASSERT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  ASSERT_EQ(jpeg[jpeg.size() - 1], 0xD9);
  jpeg.resize(jpeg.size() - 2);
  MemorySource source(jpeg);
  EXPECT_TRUE(decode(Format::jpeg, source, {}));
}

// With no bytes at all, the header and the decode are errors, while a missing orientation is an
// ordinary empty value.
TEST(Hostile, EmptyInput) {
  Bytes empty;
  MemorySource source(empty);
  for (Format f : {Format::png, Format::jpeg, Format::gif, Format::webp, Format::bmp, Format::tiff}) {
    EXPECT_FALSE(read_header(f, source)) << format_name(f);
    EXPECT_FALSE(decode(f, source, {})) << format_name(f);
    EXPECT_EQ(read_orientation(f, source), std::nullopt) << format_name(f);
  }
}

// Random damage: flipped bytes and cuts. Every outcome must be a clean value; an image that does
// come out must be consistent with its size.
TEST(Hostile, RandomDamageNeverCrashes) {
  Image small = gradient(24, 17);
  Image opaque = gradient(24, 17, true);
  const std::vector<std::pair<Format, Bytes>> samples = {
      {Format::png, png_bytes(small)},
      {Format::png, png_interlaced(small)},
      {Format::jpeg, jpeg_bytes(opaque, exif_block(6))},
      {Format::jpeg, jpeg_bytes(opaque, std::nullopt, true)},
      {Format::gif, gif_bytes(blocks(2, 2, 5, {{1, 1, 1, 255}, {2, 2, 2, 255}, {3, 3, 3, 255}, {4, 4, 4, 255}}), 2)},
      {Format::webp, webp_with_exif(small, exif_block(3))},
      {Format::webp, webp_lossy(opaque)},
      {Format::tiff, tiff_bytes(small, 5)},
      {Format::bmp, bmp_file(5, 3, 8, 1, Bytes(16, 7), {3, 1, 0, 0, 0, 3, 1, 2, 3, 0, 0, 2, 1, 1, 0, 1}, 4)},
      {Format::bmp, bmp_file(2, 2, 24, 0, {}, Bytes(16, 9))},
  };
  // Tighter than the defaults, so that a damaged size field is refused early instead of costing
  // time and memory in one of the 3,000 rounds.
  const Limits limits{2048, 2048, 64u << 20};
  // The fixed seed gives the same damage on each run, so a failing round can be repeated. Adding
  // or reordering samples shifts the sequence for those that follow.
  std::mt19937 random(12345);
  int decoded = 0, refused = 0;
  for (const auto& [format, original] : samples) {
    for (int round = 0; round < 300; ++round) {
      Bytes bytes = original;
      // One to four bytes are overwritten. Positions may repeat and a byte may receive the value
      // it already had, so some rounds leave the data intact and may well decode.
      const int flips = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
      // Rounds 0, 3, 6 and so on are also cut. The remainder is below the current size, so the
      // result is always shorter and can be empty.
      if (round % 3 == 0) bytes.resize(random() % bytes.size());
      MemorySource source(bytes);
      (void)read_header(format, source, limits);
      (void)read_orientation(format, source);
      auto image = decode(format, source, limits);
      if (image) {
        ++decoded;
        // Widening the first factor makes the whole product a size_t. An undamaged 24 × 17 sample
        // gives 24 × 17 × 4 = 1,632 bytes.
        EXPECT_EQ(image->rgba.size(), std::size_t{image->width} * image->height * 4);
      } else {
        ++refused;
        EXPECT_FALSE(image.error().text.empty());
      }
    }
  }
  // Guards against damage that never reaches anything a decoder checks, which would leave the test
  // proving nothing.
  EXPECT_GT(refused, 0);
  EXPECT_GT(decoded + refused, 0);
}

// Watches operator new for the life of the object.
struct LargestAllocation {
  LargestAllocation() {
    // The peak is cleared before watching starts, so nothing from an earlier case counts. The
    // state is global, so only one of these objects may live at a time: a second would reset the
    // first one's peak.
    largest = 0;
    watching = true;
  }
  ~LargestAllocation() { watching = false; }
  std::size_t bytes() const { return largest.load(); }
};

// What the board's copy of a picture comes to: refused from its header by the plan, or by the
// reduction before it allocates.
Outcome<RenditionBytes> board_copy(Format format, const Source& source) {
  // Planning and reduction run one after the other as a single outcome, so a case does not have to
  // say which of them refuses.
  auto plan = plan_rendition("hostile", format, source, Wanted{Wanted::Fit::cover, 64, 64});
  if (!plan) return std::unexpected(plan.error());
  // Counts as success, so a hostile picture that would be passed on unchanged fails the caller's
  // ASSERT_FALSE.
  if (plan->as_is) return RenditionBytes{};
  return make_rendition(*plan, format, source);
}

// An RGBA PNG of width × 1 whose pixel data ends at once: 69 bytes that declare a row of 4 × width.
Bytes png_claiming(std::uint32_t width, std::uint32_t height, std::uint8_t depth = 8, std::uint8_t colour = 6) {
  // The single zero is the filter byte of the first row, with no pixel after it. The defaults,
  // depth 8 and colour type 6, mean four bytes a pixel; type 0 is grey.
  return png_from_chunks({{"IHDR", png_ihdr(width, height, depth, colour)}, {"IDAT", png_idat({0})}, {"IEND", {}}});
}

TEST(HostileCopies, RefusedBeforeAnyLargeAllocation) {
  struct Case {
    std::string name;
    Format format;
    Bytes bytes;
    ErrorKind kind;
  };
  // The expected kinds differ from a whole decode: 65500 squared is about 4.29 thousand million
  // pixels, beyond 2^28, and is refused here for its dimensions. 10000 squared is 10^8 pixels,
  // within that limit, so the progressive JPEG is refused for memory instead.
  const std::vector<Case> cases = {
      // 2^28 pixels: within the pixel limit, but its row alone would be 1 GiB.
      {"PNG of 268,435,456 × 1", Format::png, png_claiming(268'435'456u, 1), ErrorKind::memory_limit},
      {"PNG of 2^31-1 × 1", Format::png, png_claiming(0x7fffffffu, 1), ErrorKind::dimension_limit},
      {"one-bit PNG of 100,000 squared", Format::png, png_claiming(100'000, 100'000, 1, 0), ErrorKind::dimension_limit},
      {"JPEG of 65500 squared", Format::jpeg, jpeg_with_size(false, 65500, 65500), ErrorKind::dimension_limit},
      {"progressive JPEG whose coefficients exceed the limit", Format::jpeg, jpeg_with_size(true, 10000, 10000),
       ErrorKind::memory_limit},
      {"GIF screen of 65535 squared", Format::gif, gif_bytes(gradient(2, 2, true), std::nullopt, 65535, 65535),
       ErrorKind::dimension_limit},
      // 16384 squared is exactly 2^28 pixels: the whole decode it needs is past the limit.
      {"WebP canvas of 16384 squared", Format::webp, webp_with_canvas(16384, 16384), ErrorKind::memory_limit},
      {"TIFF of 100000 squared", Format::tiff, tiff_header_only(100'000, 100'000), ErrorKind::dimension_limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(c.bytes);
    // Created after the case's bytes and source exist, so the peak covers only planning and
    // reducing.
    LargestAllocation watch;
    auto copy = board_copy(c.format, source);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().kind, c.kind) << copy.error().text;
    // 16 MiB is far below what the declared sizes would take, such as the 1 GiB row of the first
    // case.
    EXPECT_LT(watch.bytes(), 16u << 20);
  }
}

// A picture whose reduction cannot fit is refused by the plan itself, from its header, so no work
// waits on the media queue for it; pictures that fit are planned as copies.
TEST(HostileCopies, ThePlanRefusesWhatCannotFit) {
  struct Case {
    std::string name;
    Format format;
    Bytes bytes;
    // Empty means that the plan must succeed and ask for a reduced copy.
    std::optional<ErrorKind> refused;
  };
  Bytes interlaced_header = png_ihdr(12'000, 12'000);
  // The interlace method is the last of IHDR's 13 bytes. It is set before the file is put
  // together, because changing it afterwards would leave a wrong checksum and the file would be
  // refused as malformed.
  interlaced_header[12] = 1;  // Adam7
  const Bytes interlaced = png_from_chunks({{"IHDR", interlaced_header}, {"IDAT", png_idat({0})}, {"IEND", {}}});
  // Colour type 3 needs a palette ahead of the pixel data; one black entry of three bytes is
  // enough for the plan.
  const Bytes palette = png_from_chunks(
      {{"IHDR", png_ihdr(12'000, 12'000, 8, 3)}, {"PLTE", {0, 0, 0}}, {"IDAT", png_idat({0})}, {"IEND", {}}});
  // The two 12000-squared PNGs that differ in interlacing show the rule: decoded whole, 144
  // million pixels of four bytes come to 576 MB, while the plain one can be reduced by rows. The
  // PNGs expected to pass hold no complete row, so their plans cannot depend on pixels.
  const std::vector<Case> cases = {
      {"RGBA PNG of 268,435,456 × 1 (a 1 GiB row)", Format::png, png_claiming(268'435'456u, 1), ErrorKind::memory_limit},
      {"grey PNG of 268,435,456 × 1 (three rows of 256 MiB)", Format::png, png_claiming(268'435'456u, 1, 8, 0),
       ErrorKind::memory_limit},
      {"interlaced PNG of 12000 squared (decoded whole)", Format::png, interlaced, ErrorKind::memory_limit},
      {"WebP canvas of 16384 squared", Format::webp, webp_with_canvas(16384, 16384), ErrorKind::memory_limit},
      {"RGBA PNG of 12000 squared", Format::png, png_claiming(12'000, 12'000), std::nullopt},
      {"16-bit RGBA PNG of 20000 × 4000", Format::png, png_claiming(20'000, 4'000, 16, 6), std::nullopt},
      {"palette PNG of 12000 squared", Format::png, palette, std::nullopt},
      {"JPEG of 12000 squared", Format::jpeg, jpeg_with_size(false, 12'000, 12'000), std::nullopt},
      {"JPEG of 20000 × 4000", Format::jpeg, jpeg_with_size(false, 20'000, 4'000), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(c.bytes);
    auto plan = plan_rendition("planned", c.format, source, Wanted{Wanted::Fit::within, 256, 256});
    if (c.refused) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().kind, *c.refused) << plan.error().text;
    } else {
      ASSERT_TRUE(plan) << plan.error().text;
      EXPECT_FALSE(plan->as_is);
    }
  }
}

TEST(HostileCopies, TheCodecLibrariesOwnBuffersCountAgainstTheLimit) {
  // A valid 8,000,000 × 1 RGBA PNG: libpng's own row buffers alone are tens of megabytes.
  const Bytes png = png_from_chunks({{"IHDR", png_ihdr(8'000'000, 1)}, {"IDAT", png_idat(Bytes(1 + 32'000'000, 0))},
                                     {"IEND", {}}});
  MemorySource source(png);
  Limits tight = rendition_limits();
  // 16 MiB is 16,777,216 bytes, less than the single row of 32,000,000, so this decode must be
  // refused although its result is only 64 pixels.
  tight.max_alloc = 16u << 20;
  auto refused = decode_reduced(Format::png, source, Size{64, 1}, tight);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::memory_limit);
  // The same source under the usual limits has to work, which shows that the refusal above came
  // from the limit and not from the file.
  auto reduced = decode_reduced(Format::png, source, Size{64, 1}, rendition_limits());
  ASSERT_TRUE(reduced) << reduced.error().text;
  EXPECT_EQ(reduced->width, 64u);
  EXPECT_EQ(pixel(*reduced, 10, 0), (Rgba{0, 0, 0, 0}));
}

TEST(HostileCopies, AStoppedReductionEndsWithoutACopy) {
  // A copy left under the same key by earlier work would make the check for an absent copy fail.
  clear_rendition_cache();
  const Bytes png = png_bytes(gradient(600, 400));
  MemorySource source(png);
  auto plan = plan_rendition("stopped", Format::png, source, Wanted{Wanted::Fit::within, 64, 64});
  ASSERT_TRUE(plan && !plan->as_is);
  // Set before the work begins, so the outcome does not depend on timing.
  const std::atomic<bool> stop{true};
  auto stopped = make_rendition(*plan, Format::png, source, rendition_limits(), &stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ErrorKind::cancelled);
  EXPECT_FALSE(cached_rendition(plan->key));
  // The same plan without a stop flag must still produce a copy and cache it, so a cancelled
  // attempt leaves nothing behind that blocks a later one.
  auto made = make_rendition(*plan, Format::png, source);
  ASSERT_TRUE(made && *made);
  EXPECT_EQ(cached_rendition(plan->key), *made);
}

}  // namespace
}  // namespace kd::imaging
