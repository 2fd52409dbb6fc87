// Decoding a picture scaled down to fit a square: an area average of the source pixels, fed row by
// row, so PNG and JPEG pictures of any size pass through a buffer of one output row.
#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <vector>

#include "imaging/imaging.hpp"
#include "imaging/internal.hpp"

namespace kd::imaging {
namespace {

// Each source pixel adds to the output pixel it falls in; colours are averaged weighted by their
// alpha, so transparent pixels lend no colour to the edge of what they border.
class Reducer final : public detail::RowSink {
 public:
  explicit Reducer(Size target) : target_(target) {}

  bool begin(Size size) override {
    source_ = size;
    if (target_.width > size.width || target_.height > size.height) target_ = size;
    out_ = detail::allocate(target_);
    if (!out_) return false;
    // Output column ox takes the source columns from ends_[ox - 1] (0 for the first) to ends_[ox]:
    // those x with x * target width / source width == ox.
    ends_.resize(target_.width);
    for (std::uint32_t ox = 0; ox < target_.width; ++ox)
      ends_[ox] = static_cast<std::uint32_t>(
          (std::uint64_t{ox + 1} * size.width + target_.width - 1) / target_.width);
    sums_.assign(std::size_t{target_.width} * 5, 0);
    return true;
  }

  void row(const std::uint8_t* rgba) override {
    const auto oy = static_cast<std::uint32_t>(std::uint64_t{y_} * target_.height / source_.height);
    if (oy != current_) {
      flush();
      current_ = oy;
    }
    // The pixels of one output column are summed in registers and added to its sums once.
    std::uint32_t x = 0;
    std::uint64_t* s = sums_.data();
    for (std::uint32_t ox = 0; ox < target_.width; ++ox, s += 5) {
      const std::uint32_t end = ends_[ox];
      std::uint64_t r = 0, g = 0, b = 0, a = 0;
      for (const std::uint8_t* p = rgba + std::size_t{x} * 4; x < end; ++x, p += 4) {
        const std::uint32_t alpha = p[3];
        r += p[0] * alpha;
        g += p[1] * alpha;
        b += p[2] * alpha;
        a += alpha;
      }
      s[0] += r;
      s[1] += g;
      s[2] += b;
      s[3] += a;
      s[4] += end - (ox == 0 ? 0 : ends_[ox - 1]);
    }
    ++y_;
    if (y_ == source_.height) flush();
  }

  Outcome<Image> finish(Format format) {
    if (!out_) return std::unexpected(out_.error());
    if (y_ != source_.height) return detail::malformed(format, "rows missing");
    return std::move(*out_);
  }

 private:
  void flush() {
    if (current_ >= target_.height) return;
    std::uint8_t* p = out_->rgba.data() + std::size_t{current_} * target_.width * 4;
    for (std::uint32_t x = 0; x < target_.width; ++x, p += 4) {
      std::uint64_t* s = &sums_[std::size_t{x} * 5];
      if (s[4] != 0 && s[3] != 0) {
        for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((s[c] + s[3] / 2) / s[3]);
        p[3] = static_cast<std::uint8_t>((s[3] + s[4] / 2) / s[4]);
      }
      std::fill(s, s + 5, 0);
    }
  }

  Size target_;
  Size source_;
  Outcome<Image> out_ = detail::fail(ErrorKind::malformed, "no rows");
  std::vector<std::uint32_t> ends_;
  std::vector<std::uint64_t> sums_;
  std::uint32_t y_ = 0;
  std::uint32_t current_ = 0;
};

// The largest size of the picture's proportions within side × side, never larger than it is.
Size fitted(Size size, std::uint32_t side) {
  const std::uint32_t longest = std::max(size.width, size.height);
  if (longest <= side) return size;
  const double s = static_cast<double>(side) / longest;
  return Size{std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(size.width * s))),
              std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(size.height * s)))};
}

}  // namespace

Outcome<Image> reduce(const Image& image, Size target) {
  Reducer reducer(target);
  if (reducer.begin(Size{image.width, image.height})) {
    for (std::uint32_t y = 0; y < image.height; ++y) reducer.row(image.rgba.data() + std::size_t{y} * image.width * 4);
  }
  return reducer.finish(Format::png);
}

Outcome<Image> decode_fitted(Format format, const Source& source, std::uint32_t side, const Limits& limits) {
  try {
    auto header = read_header(format, source, limits);
    if (!header) return std::unexpected(header.error());
    if (header->width == 0 || header->height == 0) return detail::malformed(format, "empty picture");
    const Size target = fitted(*header, std::max<std::uint32_t>(side, 1));
    Outcome<Image> image = detail::fail(ErrorKind::unsupported, "");
    Outcome<void> streamed = detail::fail(ErrorKind::unsupported, "");
    Reducer reducer(target);
    if (format == Format::png) streamed = detail::png_decode_rows(source, limits, reducer);
    if (format == Format::jpeg) streamed = detail::jpeg_decode_rows(source, limits, target.width, target.height, reducer);
    if (streamed) {
      image = reducer.finish(format);
    } else if (streamed.error().kind == ErrorKind::unsupported) {
      // Formats without a row decoder, and PNG variants without final rows: whole, then reduced.
      auto whole = decode(format, source, limits, false);
      if (!whole) return whole;
      image = reduce(*whole, target);
    } else {
      return std::unexpected(streamed.error());
    }
    if (!image) return image;
    return detail::upright(format, source, std::move(*image));
  } catch (const std::bad_alloc&) {
    return detail::fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  } catch (const std::length_error&) {
    return detail::fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  }
}

}  // namespace kd::imaging
