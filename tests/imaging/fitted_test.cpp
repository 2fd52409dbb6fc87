// Decoding reduced to fit a square, and the renditions made from it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "imaging/fixtures.hpp"
#include "imaging/imaging.hpp"
#include "imaging/rendition.hpp"

namespace kd::imaging {
namespace {

using namespace testing;

const std::vector<Rgba> kEight = {
    {255, 0, 0, 255},   {0, 255, 0, 255},   {0, 0, 255, 255},   {255, 255, 0, 255},
    {0, 255, 255, 255}, {255, 0, 255, 255}, {255, 255, 255, 255}, {0, 0, 0, 255},
};

bool near(Rgba a, Rgba b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance &&
         std::abs(a.a - b.a) <= tolerance;
}

TEST(DecodeFitted, EveryFormatReducesToFitTheSideKeepingItsProportionsAndColours) {
  const Image picture = blocks(4, 2, 50, kEight);  // 200 × 100
  struct Case {
    const char* name;
    Format format;
    Bytes bytes;
    int tolerance;
  };
  const std::vector<Case> cases = {
      {"png", Format::png, png_bytes(picture), 0},
      {"interlaced png", Format::png, png_interlaced(picture), 0},
      {"jpeg", Format::jpeg, jpeg_bytes(picture), 12},
      {"progressive jpeg", Format::jpeg, jpeg_bytes(picture, std::nullopt, true), 12},
      {"gif", Format::gif, gif_bytes(picture), 0},
      {"webp", Format::webp, webp_lossless(picture), 0},
      {"tiff", Format::tiff, tiff_bytes(picture), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(c.bytes);
    auto image = decode_fitted(c.format, source, 40);
    ASSERT_TRUE(image) << image.error().text;
    ASSERT_EQ(image->width, 40u);
    ASSERT_EQ(image->height, 20u);
    // Each 50-pixel block is a 10-pixel block now; its middle keeps the block's colour.
    for (std::uint32_t i = 0; i < kEight.size(); ++i) {
      const Rgba got = pixel(*image, (i % 4) * 10 + 5, (i / 4) * 10 + 5);
      EXPECT_TRUE(near(got, kEight[i], c.tolerance))
          << "block " << i << ": " << int{got.r} << "," << int{got.g} << "," << int{got.b} << "," << int{got.a};
    }
  }
}

// An 8 × 2 PNG of the given kind whose left half holds one pixel value and its right half
// another, each `bytes` long (for packed depths, a whole byte per half of the row).
Bytes two_halves(std::uint8_t depth, std::uint8_t colour, const Bytes& left, const Bytes& right,
                 std::vector<std::pair<std::string, Bytes>> extra = {}) {
  Bytes raw;
  for (int y = 0; y < 2; ++y) {
    raw.push_back(0);
    if (depth < 8) {
      raw.insert(raw.end(), left.begin(), left.end());  // the row's whole bytes as given
    } else {
      for (int x = 0; x < 8; ++x) raw.insert(raw.end(), (x < 4 ? left : right).begin(), (x < 4 ? left : right).end());
    }
  }
  std::vector<std::pair<std::string, Bytes>> chunks = {{"IHDR", png_ihdr(8, 2, depth, colour)}};
  chunks.insert(chunks.end(), extra.begin(), extra.end());
  chunks.push_back({"IDAT", png_idat(raw)});
  chunks.push_back({"IEND", {}});
  return png_from_chunks(chunks);
}

TEST(DecodeFitted, EveryPngKindStreamsWithItsColoursAndTransparency) {
  struct Case {
    const char* name;
    Bytes png;
    Rgba left, right;
  };
  const Bytes palette = {230, 90, 60, 60, 140, 220};
  const std::vector<Case> cases = {
      // One bit a pixel: the row's one byte 0000 1111.
      {"palette 1-bit", two_halves(1, 3, {0x0F}, {}, {{"PLTE", palette}}), {230, 90, 60, 255}, {60, 140, 220, 255}},
      {"palette 8-bit, second entry transparent", two_halves(8, 3, {0}, {1}, {{"PLTE", palette}, {"tRNS", {255, 0}}}),
       {230, 90, 60, 255}, {0, 0, 0, 0}},
      {"grey 1-bit", two_halves(1, 0, {0x0F}, {}), {0, 0, 0, 255}, {255, 255, 255, 255}},
      // Two bits a pixel, values 1 and 2: 0101 0101 1010 1010 as two bytes.
      {"grey 2-bit", two_halves(2, 0, {0x55, 0xAA}, {}), {85, 85, 85, 255}, {170, 170, 170, 255}},
      {"grey 8-bit, value 7 transparent", two_halves(8, 0, {7}, {200}, {{"tRNS", {0, 7}}}), {0, 0, 0, 0},
       {200, 200, 200, 255}},
      {"grey 16-bit", two_halves(16, 0, {0x12, 0x34}, {0xFF, 0xFF}), {18, 18, 18, 255}, {255, 255, 255, 255}},
      {"RGB 8-bit", two_halves(8, 2, {1, 2, 3}, {250, 251, 252}), {1, 2, 3, 255}, {250, 251, 252, 255}},
      {"RGB 16-bit", two_halves(16, 2, {1, 0, 2, 0, 3, 0}, {250, 250, 251, 251, 252, 252}), {1, 2, 3, 255},
       {250, 251, 252, 255}},
      {"RGB 8-bit, one colour transparent", two_halves(8, 2, {1, 2, 3}, {250, 251, 252}, {{"tRNS", {0, 1, 0, 2, 0, 3}}}),
       {0, 0, 0, 0}, {250, 251, 252, 255}},
      {"grey and alpha 8-bit", two_halves(8, 4, {40, 128}, {90, 255}), {40, 40, 40, 128}, {90, 90, 90, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(c.png);
    auto image = decode_reduced(Format::png, source, Size{2, 1});
    ASSERT_TRUE(image) << image.error().text;
    ASSERT_EQ(image->width, 2u);
    ASSERT_EQ(image->height, 1u);
    EXPECT_EQ(pixel(*image, 0, 0), c.left);
    EXPECT_EQ(pixel(*image, 1, 0), c.right);
  }
}

TEST(DecodeFitted, NeverEnlargesAndAppliesTheRecordedOrientation) {
  const Image picture = blocks(2, 1, 30, {{255, 0, 0, 255}, {0, 0, 255, 255}});  // 60 × 30, red | blue
  const Bytes plain = png_bytes(picture);
  MemorySource plain_source(plain);
  auto same = decode_fitted(Format::png, plain_source, 4096);
  ASSERT_TRUE(same) << same.error().text;
  EXPECT_EQ(same->width, 60u);
  EXPECT_EQ(same->height, 30u);
  EXPECT_EQ(same->rgba, picture.rgba);

  // Turned a quarter clockwise: red on top, blue below, 10 × 20 for a side of 20.
  const Bytes turned = png_with_exif(picture, exif_block(6));
  MemorySource turned_source(turned);
  auto upright = decode_fitted(Format::png, turned_source, 20);
  ASSERT_TRUE(upright) << upright.error().text;
  EXPECT_EQ(upright->width, 10u);
  EXPECT_EQ(upright->height, 20u);
  EXPECT_EQ(pixel(*upright, 5, 2), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(pixel(*upright, 5, 17), (Rgba{0, 0, 255, 255}));
}

TEST(DecodeFitted, TransparentPixelsLendNoColourToTheAverage) {
  // Columns alternate between opaque blue and fully transparent red.
  Image picture{8, 2, Bytes(8 * 2 * 4)};
  for (std::uint32_t i = 0; i < 16; ++i) {
    std::uint8_t* p = picture.rgba.data() + i * 4;
    const bool blue = i % 2 == 0;
    p[0] = blue ? 0 : 255;
    p[2] = blue ? 255 : 0;
    p[3] = blue ? 255 : 0;
  }
  auto reduced = reduce(picture, Size{4, 1});
  ASSERT_TRUE(reduced);
  for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(pixel(*reduced, x, 0), (Rgba{0, 0, 255, 128})) << x;
}

TEST(DecodeFitted, StreamsPngAndJpegWithinLimitsTheWholePictureWouldExceed) {
  // 3,000 × 3,000 RGBA is 36 MB; the limit allows 16 MB, which a whole decode cannot stay within.
  const Image picture = blocks(2, 2, 1500, {kEight[0], kEight[1], kEight[2], kEight[3]});
  const Limits limits{UINT32_MAX, UINT32_MAX, 16ull << 20};
  for (auto [format, bytes] : {std::pair{Format::png, png_bytes(picture)}, std::pair{Format::jpeg, jpeg_bytes(picture)}}) {
    SCOPED_TRACE(format_name(format));
    MemorySource source(bytes);
    auto whole = decode(format, source, limits);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().kind, ErrorKind::memory_limit);
    auto fitted = decode_fitted(format, source, 256, limits);
    ASSERT_TRUE(fitted) << fitted.error().text;
    EXPECT_EQ(fitted->width, 256u);
    EXPECT_EQ(fitted->height, 256u);
    EXPECT_TRUE(near(pixel(*fitted, 200, 200), kEight[3], 12));
  }
}

TEST(Rendition, QueryNamesASideOrABoxWithinTheRange) {
  using F = Wanted::Fit;
  const std::vector<std::pair<std::string, std::optional<Wanted>>> cases = {
      {"rendition=512", Wanted{F::within, 512, 512}},
      {"rendition=64", Wanted{F::within, 64, 64}},
      {"rendition=4096", Wanted{F::within, 4096, 4096}},
      {"rendition=360x63", std::nullopt},
      {"rendition=1440x512", Wanted{F::cover, 1440, 512}},
      {"rendition=64x4096", Wanted{F::cover, 64, 4096}},
      {"rendition=63", {}},
      {"rendition=4097", {}},
      {"rendition=0512", {}},
      {"rendition=", {}},
      {"rendition=512&x=1", {}},
      {"rendition=+512", {}},
      {"x=1&rendition=512", {}},
      {"", {}},
      {"rendition=99999999999", {}},
      {"rendition=512x", {}},
      {"rendition=x512", {}},
      {"rendition=512x512x512", {}},
      {"rendition=512X512", {}},
      {"rendition=512x4097", {}},
  };
  for (const auto& [query, wanted] : cases) EXPECT_EQ(rendition_request(query), wanted) << query;
}

TEST(Rendition, ACopyFitsWithinOrCoversWhatIsAskedNeverLargerThanThePicture) {
  using F = Wanted::Fit;
  struct Case {
    Size picture;
    Wanted wanted;
    Size copy;
  };
  const std::vector<Case> cases = {
      // Within a square: the longer side fits.
      {{4000, 1000}, {F::within, 512, 512}, {512, 128}},
      {{300, 200}, {F::within, 512, 512}, {300, 200}},
      // Covering a box of another shape: the shorter side fills it (a 4000 × 1000 picture in a
      // 360 × 360 box needs 360 rows, not the 128 the longer side would give).
      {{4000, 1000}, {F::cover, 360, 360}, {1440, 360}},
      {{1000, 4000}, {F::cover, 512, 256}, {512, 2048}},
      {{12000, 12000}, {F::cover, 64, 64}, {64, 64}},
      // No larger than the picture; at most 4096 × 4096 pixels in all.
      {{2000, 500}, {F::cover, 4096, 4096}, {2000, 500}},
      {{20000, 4000}, {F::cover, 4096, 4096}, {9158, 1831}},
      {{268435456, 1}, {F::cover, 64, 64}, {16777216, 1}},
  };
  for (const auto& c : cases) {
    const Size copy = rendition_size(c.picture, c.wanted);
    EXPECT_EQ(copy, c.copy) << c.picture.width << "x" << c.picture.height << " -> " << copy.width << "x" << copy.height;
    EXPECT_LE(std::uint64_t{copy.width} * copy.height, kMaxRenditionPixels);
  }
}

// The copy of a picture as the scheme serves it: planned from the header, then made.
Outcome<RenditionBytes> copy_of(const std::string& identity, Format format, const Source& source, std::uint32_t side) {
  auto plan = plan_rendition(identity, format, source, Wanted{Wanted::Fit::within, side, side});
  if (!plan) return std::unexpected(plan.error());
  if (plan->as_is) return RenditionBytes{};
  return make_rendition(*plan, format, source);
}

TEST(Rendition, LargerPicturesGetACachedPngThatFitsOthersAreServedAsTheyAre) {
  clear_rendition_cache();
  const Bytes big = png_bytes(blocks(4, 2, 100, kEight));  // 400 × 200
  MemorySource source(big);
  const std::uint64_t before = renditions_made();
  auto first = copy_of("big.png|1", Format::png, source, 100);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(*first);
  MemorySource made(**first);
  auto image = decode(Format::png, made, {});
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 100u);
  EXPECT_EQ(image->height, 50u);
  EXPECT_EQ(pixel(*image, 12, 12), kEight[0]);

  // The same again comes from the cache, also before any work; another side is made anew.
  auto plan = plan_rendition("big.png|1", Format::png, source, Wanted{Wanted::Fit::within, 100, 100});
  ASSERT_TRUE(plan && !plan->as_is);
  EXPECT_EQ(cached_rendition(plan->key), *first);
  auto again = copy_of("big.png|1", Format::png, source, 100);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(renditions_made(), before + 1);
  auto other = copy_of("big.png|1", Format::png, source, 200);
  ASSERT_TRUE(other && *other);
  EXPECT_EQ(renditions_made(), before + 2);

  // A picture that fits, and animations, are served as they are.
  auto fits = copy_of("big.png|1", Format::png, source, 400);
  ASSERT_TRUE(fits);
  EXPECT_FALSE(*fits);
  const Bytes gif = gif_bytes(blocks(4, 2, 100, kEight));
  MemorySource gif_source(gif);
  auto animated = copy_of("a.gif|1", Format::gif, gif_source, 100);
  ASSERT_TRUE(animated);
  EXPECT_FALSE(*animated);
  const Bytes webp = webp_animation(blocks(4, 2, 100, kEight), blocks(2, 1, 200, {kEight[6], kEight[7]}));
  MemorySource webp_source(webp);
  auto moving = copy_of("a.webp|1", Format::webp, webp_source, 100);
  ASSERT_TRUE(moving);
  EXPECT_FALSE(*moving);

  // An animation larger than any copy is shown still: a copy of its first frame.
  const Bytes huge_gif = gif_bytes(blocks(1, 1, 100, {kEight[2]}), std::nullopt, 6000, 3000);
  MemorySource huge_gif_source(huge_gif);
  auto still = copy_of("huge.gif|1", Format::gif, huge_gif_source, 600);
  ASSERT_TRUE(still) << still.error().text;
  ASSERT_TRUE(*still);
  MemorySource still_png(**still);
  auto still_size = read_header(Format::png, still_png);
  ASSERT_TRUE(still_size);
  EXPECT_EQ(*still_size, (Size{600, 300}));

  // A damaged picture fails with the decoder's error.
  Bytes damaged = big;
  damaged.resize(damaged.size() / 2);
  MemorySource damaged_source(damaged);
  EXPECT_FALSE(copy_of("damaged.png|1", Format::png, damaged_source, 100));
}

}  // namespace
}  // namespace kd::imaging
