// TIFF pictures reduced row by row (or by one row of tiles), every layout giving the pixels
// libtiff's own RGBA reader gives, and every buffer of a decode counted against its limit.
#include <gtest/gtest.h>

#include <cstdlib>

#include "imaging/fixtures.hpp"
#include "imaging/imaging.hpp"
#include "imaging/rendition.hpp"

namespace kd::imaging {
namespace {

using namespace testing;

constexpr std::uint16_t kNone = 1, kCcittG4 = 4, kLzw = 5, kJpeg = 7, kDeflate = 8, kPackBits = 32773;
constexpr std::uint16_t kWhiteIsZero = 0, kBlackIsZero = 1, kRgb = 2, kPalette = 3, kCmyk = 5, kYCbCr = 6;
constexpr std::uint16_t kUnspecified = 0, kAssociated = 1, kUnassociated = 2;

TEST(TiffRows, EveryLayoutReadByRowsGivesThePixelsOfTheWholeReading) {
  struct Case {
    std::string name;
    TiffLayout layout;
  };
  const std::uint32_t w = 500, h = 380;
  auto layout = [&](std::uint16_t photometric, std::uint16_t bits, std::uint16_t samples, std::uint16_t compression,
                    std::vector<std::uint16_t> extras = {}) {
    TiffLayout l;
    l.width = w;
    l.height = h;
    l.photometric = photometric;
    l.bits = bits;
    l.samples = samples;
    l.compression = compression;
    l.extras = std::move(extras);
    return l;
  };
  std::vector<Case> cases = {
      {"RGBA, one deflate strip", layout(kRgb, 8, 4, kDeflate, {kUnassociated})},
      {"RGB 16-bit", layout(kRgb, 16, 3, kNone)},
      {"RGB and an extra sample of no stated kind", layout(kRgb, 8, 4, kNone, {kUnspecified})},
      {"grey", layout(kBlackIsZero, 8, 1, kPackBits)},
      {"grey, white is zero", layout(kWhiteIsZero, 8, 1, kNone)},
      {"grey 16-bit", layout(kBlackIsZero, 16, 1, kNone)},
      {"grey and alpha", layout(kBlackIsZero, 8, 2, kNone, {kUnassociated})},
      {"4-bit grey", layout(kBlackIsZero, 4, 1, kNone)},
      {"bilevel, fax-compressed", layout(kWhiteIsZero, 1, 1, kCcittG4)},
      {"palette", layout(kPalette, 8, 1, kDeflate)},
      {"4-bit palette", layout(kPalette, 4, 1, kNone)},
      {"CMYK", layout(kCmyk, 8, 4, kLzw)},
      {"JPEG-compressed YCbCr", layout(kYCbCr, 8, 3, kJpeg)},
  };
  cases.push_back({"RGB, LZW with a predictor, 7 rows a strip", layout(kRgb, 8, 3, kLzw)});
  cases.back().layout.predictor = 2;
  cases.back().layout.rows_per_strip = 7;
  cases.push_back({"premultiplied RGBA 16-bit, 32 rows a deflate strip", layout(kRgb, 16, 4, kDeflate, {kAssociated})});
  cases.back().layout.rows_per_strip = 32;
  cases.push_back({"RGB in tiles of 64", layout(kRgb, 8, 3, kNone)});
  cases.back().layout.tile = 64;
  cases.push_back({"bilevel in deflate tiles of 32", layout(kBlackIsZero, 1, 1, kDeflate)});
  cases.back().layout.tile = 32;
  const Size target{125, 95};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes tiff = tiff_with(c.layout);
    MemorySource source(tiff);
    auto whole = decode(Format::tiff, source, {});
    ASSERT_TRUE(whole) << whole.error().text;
    auto expected = reduce(*whole, target);
    ASSERT_TRUE(expected);
    // Too little for the whole picture and libtiff's strip besides: only a decode by rows fits.
    Limits tight;
    tight.max_alloc = (1u << 20) + std::uint64_t{w} * h * 3;
    EXPECT_FALSE(decode(Format::tiff, source, tight));
    auto reduced = decode_reduced(Format::tiff, source, target, tight);
    ASSERT_TRUE(reduced) << reduced.error().text;
    ASSERT_EQ(reduced->width, target.width);
    ASSERT_EQ(reduced->height, target.height);
    int worst = 0;
    for (std::size_t i = 0; i < reduced->rgba.size(); ++i)
      worst = std::max(worst, std::abs(int{reduced->rgba[i]} - int{expected->rgba[i]}));
    EXPECT_LE(worst, 1);
  }
}

// The reported picture in small: RGBA in one deflate strip of zeros (11,500 squared came to 502 KB).
TiffLayout one_strip_of_zeros(std::uint32_t side) {
  TiffLayout l;
  l.width = l.height = side;
  l.samples = 4;
  l.extras = {kUnassociated};
  l.compression = kDeflate;
  l.zeros = true;
  return l;
}

TEST(TiffRows, APictureInOneStripIsReducedWithinALimitItsPixelsAloneWouldPass) {
  const Bytes tiff = tiff_with(one_strip_of_zeros(2200));  // 19 MB of pixels
  MemorySource source(tiff);
  Limits limits = rendition_limits();
  limits.max_alloc = 12u << 20;
  auto plan = plan_rendition("one strip", Format::tiff, source, Wanted{Wanted::Fit::within, 512, 512}, limits);
  ASSERT_TRUE(plan) << plan.error().text;
  ASSERT_FALSE(plan->as_is);
  auto reduced = decode_reduced(Format::tiff, source, plan->target, limits);
  ASSERT_TRUE(reduced) << reduced.error().text;
  EXPECT_EQ(reduced->width, 512u);
  EXPECT_EQ(pixel(*reduced, 300, 300), (Rgba{0, 0, 0, 0}));
}

// Planes stored apart are read whole by libtiff's RGBA reader, which holds a strip of every plane
// besides the picture: those count too.
TEST(TiffRows, LibtiffsOwnBuffersOfAWholeReadingCountAgainstTheLimit) {
  TiffLayout l = one_strip_of_zeros(1000);
  l.planar = 2;
  const Bytes tiff = tiff_with(l);
  MemorySource source(tiff);
  Limits limits = rendition_limits();
  limits.max_alloc = (4u << 20) + (2u << 20);  // the pixels and 2 MiB: not the four strips of 1 MB
  auto whole = decode(Format::tiff, source, limits);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind, ErrorKind::memory_limit);
  auto plan = plan_rendition("planes", Format::tiff, source, Wanted{Wanted::Fit::within, 256, 256}, limits);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind, ErrorKind::memory_limit);
  EXPECT_EQ(plan.error().text, kMemoryLimitText);
  // Within the usual limits it is read.
  auto copy = decode_reduced(Format::tiff, source, Size{256, 256});
  ASSERT_TRUE(copy) << copy.error().text;
  EXPECT_EQ(pixel(*copy, 100, 100), (Rgba{0, 0, 0, 0}));
}

}  // namespace
}  // namespace kd::imaging
