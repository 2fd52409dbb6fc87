// Decoding a picture reduced: an area average of the source pixels, fed row by row, so PNG and
// JPEG pictures of any size pass through a buffer of one output row.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "imaging/imaging.hpp"
#include "imaging/internal.hpp"

namespace kd::imaging {
namespace {

// Each source pixel adds to the output pixel it falls in. Colours are averaged weighted by their
// alpha, so transparent pixels lend no colour to the edge of what they border; opaque rows (RGB)
// need no weights. The output and the sums are charged to the decode's budget.
class Reducer final : public detail::RowSink {
 public:
  Reducer(Size target, detail::Budget& budget, const std::atomic<bool>* stop)
      : target_(target), budget_(budget), stop_(stop) {}

  bool begin(Size size, const detail::RowLayout& layout) override {
    source_ = size;
    channels_ = layout.channels;
    if (target_.width > size.width || target_.height > size.height) target_ = size;
    const std::uint64_t bytes = std::uint64_t{target_.width} * target_.height * 4 +
                                std::uint64_t{target_.width} * (sizeof(std::uint32_t) + 4 * sizeof(std::uint64_t));
    if (!budget_.take(bytes)) {
      out_ = detail::fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
      return false;
    }
    out_ = detail::allocate(target_);
    if (!out_) return false;
    // Output column ox takes the source columns from ends_[ox - 1] (0 for the first) to ends_[ox]:
    // those x with x * target width / source width == ox.
    ends_.resize(target_.width);
    for (std::uint32_t ox = 0; ox < target_.width; ++ox)
      ends_[ox] = static_cast<std::uint32_t>((std::uint64_t{ox + 1} * size.width + target_.width - 1) / target_.width);
    sums_.assign(std::size_t{target_.width} * 4, 0);
    // Palette entries with their colour weighted by their alpha.
    opaque_ = channels_ == 3;
    if (channels_ == 1) {
      opaque_ = true;
      for (std::size_t i = 0; i < 256; ++i) {
        const auto& c = layout.palette[i];
        lut_[i] = {std::uint32_t{c[0]} * c[3], std::uint32_t{c[1]} * c[3], std::uint32_t{c[2]} * c[3], c[3]};
        opaque_ = opaque_ && c[3] == 255;
      }
    }
    return true;
  }

  bool row(const std::uint8_t* pixels) override {
    if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
      stopped_ = true;
      return false;
    }
    const auto oy = static_cast<std::uint32_t>(std::uint64_t{y_} * target_.height / source_.height);
    if (oy != current_) {
      flush();
      current_ = oy;
    }
    switch (channels_) {
      case 1: add_indexed(pixels); break;
      case 3: add_rgb(pixels); break;
      default: add_rgba(pixels); break;
    }
    ++rows_;
    ++y_;
    if (y_ == source_.height) flush();
    return true;
  }

  Outcome<Image> finish(Format format) {
    if (stopped_) return detail::fail(ErrorKind::cancelled, "cancelled");
    if (!out_) return std::unexpected(out_.error());
    if (y_ != source_.height) return detail::malformed(format, "rows missing");
    return std::move(*out_);
  }

 private:
  // The pixels of one output column are summed in registers and added to its sums once.
  void add_rgb(const std::uint8_t* p) {
    std::uint32_t x = 0;
    std::uint64_t* s = sums_.data();
    for (std::uint32_t ox = 0; ox < target_.width; ++ox, s += 4) {
      std::uint64_t r = 0, g = 0, b = 0;
      for (const std::uint32_t end = ends_[ox]; x < end; ++x, p += 3) {
        r += p[0];
        g += p[1];
        b += p[2];
      }
      s[0] += r;
      s[1] += g;
      s[2] += b;
    }
  }

  void add_rgba(const std::uint8_t* p) {
    std::uint32_t x = 0;
    std::uint64_t* s = sums_.data();
    for (std::uint32_t ox = 0; ox < target_.width; ++ox, s += 4) {
      std::uint64_t r = 0, g = 0, b = 0, a = 0;
      for (const std::uint32_t end = ends_[ox]; x < end; ++x, p += 4) {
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
    }
  }

  void add_indexed(const std::uint8_t* p) {
    std::uint32_t x = 0;
    std::uint64_t* s = sums_.data();
    for (std::uint32_t ox = 0; ox < target_.width; ++ox, s += 4) {
      std::uint64_t r = 0, g = 0, b = 0, a = 0;
      for (const std::uint32_t end = ends_[ox]; x < end; ++x, ++p) {
        const Entry& e = lut_[*p];
        r += e.r;
        g += e.g;
        b += e.b;
        a += e.a;
      }
      s[0] += r;
      s[1] += g;
      s[2] += b;
      s[3] += a;
    }
  }

  void flush() {
    if (current_ >= target_.height || rows_ == 0) return;
    std::uint8_t* p = out_->rgba.data() + std::size_t{current_} * target_.width * 4;
    std::uint32_t from = 0;
    for (std::uint32_t x = 0; x < target_.width; ++x, p += 4) {
      std::uint64_t* s = &sums_[std::size_t{x} * 4];
      const std::uint64_t count = std::uint64_t{ends_[x] - from} * rows_;
      from = ends_[x];
      if (count != 0) {
        if (channels_ == 3) {
          for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((s[c] + count / 2) / count);
          p[3] = 255;
        } else if (s[3] != 0) {
          // Weighted by alpha (palette entries too): s[3] is the sum of alphas.
          for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((s[c] + s[3] / 2) / s[3]);
          p[3] = opaque_ ? 255 : static_cast<std::uint8_t>((s[3] + count / 2) / count);
        }
      }
      std::fill(s, s + 4, 0);
    }
    rows_ = 0;
  }

  struct Entry {
    std::uint32_t r, g, b, a;
  };

  Size target_;
  detail::Budget& budget_;
  const std::atomic<bool>* stop_;
  Size source_;
  int channels_ = 4;
  bool opaque_ = false;
  bool stopped_ = false;
  Outcome<Image> out_ = detail::fail(ErrorKind::malformed, "no rows");
  std::vector<std::uint32_t> ends_;
  std::vector<std::uint64_t> sums_;
  Entry lut_[256] = {};
  std::uint32_t y_ = 0;
  std::uint32_t current_ = 0;
  std::uint32_t rows_ = 0;  // source rows summed into the current output row
};

// Feeds a whole RGBA picture through the reducer.
Outcome<Image> reduce_whole(const Image& image, Size target, detail::Budget& budget, const std::atomic<bool>* stop) {
  Reducer reducer(target, budget, stop);
  detail::RowLayout layout;
  layout.channels = 4;
  if (reducer.begin(Size{image.width, image.height}, layout)) {
    for (std::uint32_t y = 0; y < image.height; ++y) {
      if (!reducer.row(image.rgba.data() + std::size_t{y} * image.width * 4)) break;
    }
  }
  return reducer.finish(Format::png);
}

// Pictures without a row decoder are decoded whole; one at a time in the process, so that several
// of them never hold their whole pixels at once.
std::mutex& whole_decodes() {
  static std::mutex* turn = new std::mutex;
  return *turn;
}

}  // namespace

Size fitted_size(Size size, std::uint32_t side) {
  const std::uint32_t longest = std::max(size.width, size.height);
  if (longest <= side) return size;
  const double s = static_cast<double>(side) / longest;
  return Size{std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(size.width * s))),
              std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(size.height * s)))};
}

Outcome<Image> reduce(const Image& image, Size target) {
  detail::Budget budget(UINT64_MAX);
  return reduce_whole(image, target, budget, nullptr);
}

Outcome<Image> decode_reduced(Format format, const Source& source, Size target, const Limits& limits,
                              const std::atomic<bool>* stop) {
  try {
    auto header = read_header(format, source, limits);
    if (!header) return std::unexpected(header.error());
    if (header->width == 0 || header->height == 0) return detail::malformed(format, "empty picture");
    target.width = std::clamp<std::uint32_t>(target.width, 1, header->width);
    target.height = std::clamp<std::uint32_t>(target.height, 1, header->height);
    detail::Budget budget(limits.max_alloc);
    Outcome<Image> image = detail::fail(ErrorKind::unsupported, "");
    Outcome<void> streamed = detail::fail(ErrorKind::unsupported, "");
    Reducer reducer(target, budget, stop);
    if (format == Format::png) streamed = detail::png_decode_rows(source, limits, budget, reducer);
    if (format == Format::jpeg)
      streamed = detail::jpeg_decode_rows(source, limits, budget, target.width, target.height, reducer, stop);
    if (format == Format::tiff) streamed = detail::tiff_decode_rows(source, limits, budget, reducer);
    if (streamed) {
      image = reducer.finish(format);
    } else if (streamed.error().kind == ErrorKind::unsupported) {
      // Formats without a row decoder, and PNG variants without final rows: whole, then reduced.
      // The reduced copy's buffers are set aside before the whole picture gets the rest.
      detail::Budget whole_budget(limits.max_alloc);
      const std::uint64_t reduced = std::uint64_t{target.width} * target.height * 4 +
                                    std::uint64_t{target.width} * (sizeof(std::uint32_t) + 4 * sizeof(std::uint64_t));
      if (!whole_budget.take(reduced)) return detail::fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
      Limits whole_limits = limits;
      whole_limits.max_alloc = whole_budget.left();
      std::lock_guard turn(whole_decodes());
      if (stop != nullptr && stop->load()) return detail::fail(ErrorKind::cancelled, "cancelled");
      auto whole = decode(format, source, whole_limits, false);
      if (!whole) return whole;
      detail::Budget reduce_budget(reduced);
      image = reduce_whole(*whole, target, reduce_budget, stop);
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

Outcome<Image> decode_fitted(Format format, const Source& source, std::uint32_t side, const Limits& limits) {
  auto header = read_header(format, source, limits);
  if (!header) return std::unexpected(header.error());
  return decode_reduced(format, source, fitted_size(*header, std::max<std::uint32_t>(side, 1)), limits);
}

}  // namespace kd::imaging
