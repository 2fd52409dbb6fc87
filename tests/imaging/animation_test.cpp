// Animated PNGs reach the web view as they are only when their frames are what they declare;
// any other is shown still, as a copy of its first frame.
#include <gtest/gtest.h>

#include "imaging/fixtures.hpp"
#include "imaging/imaging.hpp"
#include "imaging/rendition.hpp"

namespace kd::imaging {
namespace {

using namespace testing;

struct Frame {
  std::uint32_t left, top, width, height;
};

Bytes be32(std::uint32_t v) {
  Bytes out;
  put_be32(out, v);
  return out;
}

// A 64 × 64 RGBA PNG whose pixels are all (10, 20, 30, 255), with an acTL declaring `declared`
// frames (none when absent) and one fcTL per frame, before its one IDAT; `after` goes between the
// IDAT and IEND.
Bytes apng(std::optional<std::uint32_t> declared, const std::vector<Frame>& frames,
           std::vector<std::pair<std::string, Bytes>> after = {}, bool zeros = false) {
  Bytes rows;
  for (int y = 0; y < 64; ++y) {
    rows.push_back(0);
    for (int x = 0; x < 64; ++x) rows.insert(rows.end(), {10, 20, 30, 255});
  }
  if (zeros) std::fill(rows.begin(), rows.end(), 0);
  std::vector<std::pair<std::string, Bytes>> chunks = {{"IHDR", png_ihdr(64, 64)}};
  if (declared) {
    Bytes actl = be32(*declared);
    put_be32(actl, 0);  // plays forever
    chunks.emplace_back("acTL", actl);
  }
  std::uint32_t sequence = 0;
  for (const Frame& f : frames) {
    Bytes fctl = be32(sequence++);
    for (std::uint32_t v : {f.width, f.height, f.left, f.top}) put_be32(fctl, v);
    fctl.insert(fctl.end(), {0, 1, 0, 10, 0, 0});  // 1/10 s, no disposal, source blend
    chunks.emplace_back("fcTL", fctl);
  }
  chunks.emplace_back("IDAT", png_idat(rows));
  chunks.insert(chunks.end(), after.begin(), after.end());
  chunks.emplace_back("IEND", Bytes{});
  return png_from_chunks(chunks);
}

const Frame kWhole{0, 0, 64, 64};

TEST(AnimatedPng, PlaysOnlyWhenItsFramesAreTheOnesItDeclares) {
  Bytes fdat = be32(2);
  const Bytes second_frame = png_idat(Bytes(32 * (1 + 32 * 4), 0));
  fdat.insert(fdat.end(), second_frame.begin(), second_frame.end());
  struct Case {
    std::string name;
    Bytes bytes;
    bool plays;
  };
  const std::vector<Case> cases = {
      {"two honest frames", apng(2, {kWhole, {8, 8, 32, 32}}, {{"fdAT", fdat}}), true},
      {"one honest frame", apng(1, {kWhole}), true},
      {"a frame touching the bottom right corner", apng(2, {kWhole, {32, 32, 32, 32}}), true},
      {"2,147,483,647 frames declared, one present", apng(0x7fffffffu, {kWhole}, {}, true), false},
      {"one frame declared, two present", apng(1, {kWhole, kWhole}), false},
      {"no frame declared", apng(0, {}), false},
      {"a frame past the right edge", apng(2, {kWhole, {40, 0, 32, 32}}), false},
      {"a frame past the bottom edge", apng(2, {kWhole, {0, 60, 64, 8}}), false},
      {"a frame whose offset wraps around", apng(2, {kWhole, {0xfffffff0u, 0, 32, 32}}), false},
      {"a frame of no width", apng(2, {kWhole, {0, 0, 0, 64}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_rendition_cache();
    MemorySource source(c.bytes);
    EXPECT_EQ(png_animation(source), c.plays ? PngAnimation::honest : PngAnimation::dishonest);
    auto plan = plan_rendition(c.name, Format::png, source, Wanted{Wanted::Fit::within, 256, 256});
    ASSERT_TRUE(plan) << plan.error().text;
    EXPECT_EQ(plan->as_is, c.plays);
    if (c.plays) continue;
    // The still: the picture's own pixels, as a PNG that declares no animation.
    EXPECT_EQ(plan->target, (Size{64, 64}));
    auto made = make_rendition(*plan, Format::png, source);
    ASSERT_TRUE(made) << made.error().text;
    MemorySource still(**made);
    EXPECT_EQ(png_animation(still), PngAnimation::none);
    auto image = decode(Format::png, still, {});
    ASSERT_TRUE(image) << image.error().text;
    ASSERT_EQ(image->width, 64u);
    ASSERT_EQ(image->height, 64u);
    const Rgba expected = c.name.starts_with("2,147") ? Rgba{0, 0, 0, 0} : Rgba{10, 20, 30, 255};
    EXPECT_EQ(pixel(*image, 0, 0), expected);
    EXPECT_EQ(pixel(*image, 63, 63), expected);
  }
}

TEST(AnimatedPng, TheReportedFileOfAbout150BytesIsShownStill) {
  const Bytes file = apng(0x7fffffffu, {kWhole}, {}, true);
  EXPECT_LT(file.size(), 160u);  // the one reported was 149 bytes
  MemorySource source(file);
  for (const Wanted& wanted : {Wanted{Wanted::Fit::within, 64, 64}, Wanted{Wanted::Fit::cover, 4096, 4096}}) {
    auto plan = plan_rendition("149", Format::png, source, wanted);
    ASSERT_TRUE(plan) << plan.error().text;
    EXPECT_FALSE(plan->as_is);
  }
}

TEST(AnimatedPng, APictureWithoutAnAnimationBeforeItsPixelsIsAStillPicture) {
  // An acTL after the pixels declares nothing: decoders read it only before the first IDAT.
  Bytes actl = be32(5);
  put_be32(actl, 0);
  const std::vector<std::pair<std::string, Bytes>> cases[] = {
      {},
      {{"acTL", actl}},
  };
  for (const auto& after : cases) {
    const Bytes file = apng(std::nullopt, {}, after);
    MemorySource source(file);
    EXPECT_EQ(png_animation(source), PngAnimation::none);
    auto plan = plan_rendition("plain", Format::png, source, Wanted{Wanted::Fit::within, 256, 256});
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->as_is);
  }
}

}  // namespace
}  // namespace kd::imaging
