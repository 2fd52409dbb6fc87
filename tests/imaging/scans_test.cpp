// Progressive JPEGs: a picture of more scans than the decoder takes cannot be read, and a decode
// whose requester has gone ends while the scans are being read, before the first row.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "imaging/fixtures.hpp"
#include "imaging/imaging.hpp"
#include "imaging/rendition.hpp"

namespace kd::imaging {
namespace {

using namespace testing;

TEST(JpegScans, APictureOfMoreThan500ScansCannotBeRead) {
  for (int scans : {500, 501}) {
    SCOPED_TRACE(scans);
    const Bytes jpeg = jpeg_grey_scans(64, 64, scans - 1);  // and the DC scan
    MemorySource source(jpeg);
    auto size = read_header(Format::jpeg, source);
    ASSERT_TRUE(size) << size.error().text;
    EXPECT_EQ(*size, (Size{64, 64}));
    // Whole, reduced through the rows, and planned for the board (where a picture no larger than
    // what is asked would reach the web view as it is).
    auto whole = decode(Format::jpeg, source, {});
    auto reduced = decode_reduced(Format::jpeg, source, Size{16, 16});
    auto plan = plan_rendition("scans", Format::jpeg, source, Wanted{Wanted::Fit::within, 64, 64});
    if (scans == 500) {
      ASSERT_TRUE(whole) << whole.error().text;
      EXPECT_EQ(pixel(*whole, 5, 5), (Rgba{128, 128, 128, 255}));
      ASSERT_TRUE(reduced) << reduced.error().text;
      EXPECT_EQ(pixel(*reduced, 5, 5), (Rgba{128, 128, 128, 255}));
      ASSERT_TRUE(plan) << plan.error().text;
      EXPECT_TRUE(plan->as_is);
      continue;
    }
    for (const Error& e : {whole ? Error{} : whole.error(), reduced ? Error{} : reduced.error(),
                           plan ? Error{} : plan.error()}) {
      EXPECT_EQ(e.kind, ErrorKind::malformed);
      EXPECT_EQ(e.text, "JPEG decoding failed: more than 500 scans");
    }
  }
}

// Serves bytes from memory, remembers how far it was read, and sets `stop` once a read reaches past
// `stop_at` (the requester going away while the decoder works through the scans).
class StoppingSource final : public Source {
 public:
  StoppingSource(const Bytes& bytes, std::uint64_t stop_at, std::atomic<bool>& stop)
      : inner_(bytes), stop_at_(stop_at), stop_(stop) {}
  std::uint64_t size() const override { return inner_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    auto n = inner_.read_at(offset, out);
    if (n) {
      furthest_ = std::max<std::uint64_t>(furthest_, offset + *n);
      if (offset + *n > stop_at_) stop_ = true;
    }
    return n;
  }
  std::uint64_t furthest() const { return furthest_; }

 private:
  MemorySource inner_;
  std::uint64_t stop_at_;
  std::atomic<bool>& stop_;
  mutable std::uint64_t furthest_ = 0;
};

TEST(JpegScans, AStopSetWhileTheScansAreReadEndsTheDecodeThere) {
  const Bytes jpeg = jpeg_grey_scans(384, 384, 24, true);
  ASSERT_GT(jpeg.size(), 1'000'000u);
  std::atomic<bool> stop{false};
  StoppingSource source(jpeg, jpeg.size() / 4, stop);
  auto reduced = decode_reduced(Format::jpeg, source, Size{48, 48}, rendition_limits(), &stop);
  ASSERT_FALSE(reduced);
  EXPECT_EQ(reduced.error().kind, ErrorKind::cancelled);
  // The decoder reads 64 KiB at a time: it stopped within the next read or two, not at the end.
  EXPECT_LT(source.furthest(), jpeg.size() / 4 + 2 * 65536);
}

}  // namespace
}  // namespace kd::imaging
