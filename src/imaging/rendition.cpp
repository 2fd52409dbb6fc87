#include "imaging/rendition.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "imaging/internal.hpp"

namespace kd::imaging {
namespace {

// Reads a source front to back through a window of its bytes, so that a walk over many small
// chunks costs a read per window rather than one per chunk.
class ByteWindow {
 public:
  explicit ByteWindow(const Source& source) : source_(source) {}
  // The `length` bytes at `at` (at most the window's size), or nothing past the end of the data.
  const std::uint8_t* at(std::uint64_t at, std::size_t length) {
    if (at < start_ || at + length > start_ + filled_) {
      auto n = source_.read_at(at, buffer_);
      if (!n) return nullptr;
      start_ = at;
      filled_ = *n;
      if (length > filled_) return nullptr;
    }
    return buffer_.data() + (at - start_);
  }

 private:
  const Source& source_;
  std::array<std::uint8_t, 64 * 1024> buffer_{};
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace

PngAnimation png_animation(const Source& source) {
  std::uint64_t at = 8;
  ByteWindow window(source);
  std::uint64_t canvas_width = 0, canvas_height = 0;
  std::optional<std::uint32_t> declared;  // the frame count of an acTL before the first IDAT
  bool seen_data = false, honest = true;
  std::uint64_t frames = 0;
  for (;;) {
    const std::uint8_t* head = window.at(at, 8);
    if (head == nullptr) break;
    const std::uint32_t length = detail::be32(head);
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    if (length > 0x7fffffffu) break;
    if (type == "IHDR" && length >= 8) {
      const std::uint8_t* data = window.at(at + 8, 8);
      if (data == nullptr) break;
      canvas_width = detail::be32(data);
      canvas_height = detail::be32(data + 4);
    } else if (type == "IDAT") {
      if (!declared) return PngAnimation::none;
      seen_data = true;
    } else if (type == "acTL" && !seen_data) {
      const std::uint8_t* data = length == 8 ? window.at(at + 8, 8) : nullptr;
      if (declared || data == nullptr) {
        honest = false;
        if (!declared) declared = 0;
      } else {
        declared = detail::be32(data);
      }
    } else if (type == "fcTL") {
      ++frames;
      // Sequence number, width, height, x offset, y offset, delays, dispose and blend operations.
      const std::uint8_t* data = length == 26 ? window.at(at + 8, 26) : nullptr;
      if (data == nullptr) {
        honest = false;
      } else {
        const std::uint64_t width = detail::be32(data + 4), height = detail::be32(data + 8);
        const std::uint64_t left = detail::be32(data + 12), top = detail::be32(data + 16);
        if (width == 0 || height == 0 || left + width > canvas_width || top + height > canvas_height) honest = false;
      }
    } else if (type == "IEND") {
      break;
    }
    at += 12ull + length;
  }
  if (!declared) return PngAnimation::none;
  return honest && *declared >= 1 && *declared == frames ? PngAnimation::honest : PngAnimation::dishonest;
}

namespace {

// WebP: the animation flag of an extended ("VP8X") file.
bool animated_webp(const Source& source) {
  std::uint8_t head[21];
  auto n = source.read_at(0, head);
  if (!n || *n < sizeof head) return false;
  return std::string_view(reinterpret_cast<const char*>(head + 12), 4) == "VP8X" && (head[20] & 0x02) != 0;
}

// How an animation may be shown: played as it is, or still (its first frame as a copy). An
// animation is played only when it is no larger than any copy would be (the web view would hold all
// of its frames' pixels) and, for an APNG, when its frames are what its control chunk declares: the
// web view's own decoder trusts that count.
enum class Motion { none, play, still };
Motion motion(Format format, const Source& source, Size size) {
  bool moving = false, honest = true;
  switch (format) {
    case Format::gif: moving = true; break;
    case Format::webp: moving = animated_webp(source); break;
    case Format::png: {
      const PngAnimation kind = png_animation(source);
      moving = kind != PngAnimation::none;
      honest = kind == PngAnimation::honest;
      break;
    }
    default: break;
  }
  if (!moving) return Motion::none;
  return honest && std::uint64_t{size.width} * size.height <= kMaxRenditionPixels ? Motion::play : Motion::still;
}

class Cache {
 public:
  // The cached copy, or the one being made (waiting for it while `stop` stays clear), or nothing:
  // then the caller makes it and hands it to `put` (or `abandon`).
  std::optional<RenditionBytes> take_or_claim(const std::string& key, const std::atomic<bool>* stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (auto found = index_.find(key); found != index_.end()) {
        order_.splice(order_.begin(), order_, found->second);
        return found->second->second;
      }
      if (!making_.contains(key)) break;
      if (stop != nullptr && stop->load()) return RenditionBytes{};
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    making_.insert(key);
    return std::nullopt;
  }

  RenditionBytes find(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = index_.find(key);
    if (found == index_.end()) return {};
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
  }

  void put(const std::string& key, RenditionBytes bytes) {
    std::lock_guard lock(mutex_);
    making_.erase(key);
    ++made_;
    used_ += bytes->size();
    order_.emplace_front(key, std::move(bytes));
    index_[key] = order_.begin();
    while (used_ > kRenditionCacheBytes && order_.size() > 1) {
      used_ -= order_.back().second->size();
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    changed_.notify_all();
  }

  void abandon(const std::string& key) {
    std::lock_guard lock(mutex_);
    making_.erase(key);
    changed_.notify_all();
  }

  void clear() {
    std::lock_guard lock(mutex_);
    order_.clear();
    index_.clear();
    used_ = 0;
  }
  std::uint64_t made() {
    std::lock_guard lock(mutex_);
    return made_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::pair<std::string, RenditionBytes>> order_;  // most recently used first
  std::map<std::string, std::list<std::pair<std::string, RenditionBytes>>::iterator> index_;
  std::set<std::string> making_;
  std::size_t used_ = 0;
  std::uint64_t made_ = 0;
};

Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

bool turned(std::optional<Orientation> orientation) {
  return orientation == Orientation::transpose || orientation == Orientation::rotate_90 ||
         orientation == Orientation::transverse || orientation == Orientation::rotate_270;
}

// A whole number from kMinRenditionSide to kMaxRenditionSide, no sign, no leading zero.
std::optional<std::uint32_t> side_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 4 || digits.front() == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value < kMinRenditionSide || value > kMaxRenditionSide) return std::nullopt;
  return value;
}

// The bytes a reduction of a picture of `size` to `target` needs at the least, told from its header:
// the copy and its column sums; then, for a PNG read row by row, our row, libpng's row (as wide as
// the widest stage of its transforms) and its previous row (as stored); for a JPEG, a row of three
// bytes a pixel; for a TIFF, its rows' buffers or the whole picture with libtiff's buffers; for
// anything else decoded whole (an interlaced PNG, the other kinds), the whole picture
// as RGBA. The decode itself counts every buffer again as it makes it: this only lets a picture
// that cannot fit be refused before any work is queued for it.
std::uint64_t reduction_bytes(Format format, const Source& source, Size size, Size target) {
  std::uint64_t need = std::uint64_t{target.width} * target.height * 4 +
                       std::uint64_t{target.width} * (sizeof(std::uint32_t) + 4 * sizeof(std::uint64_t));
  const std::uint64_t width = size.width;
  const std::uint64_t whole = width * size.height * 4;
  if (format == Format::jpeg) return need + width * 3;
  if (format == Format::tiff) {
    auto working = detail::tiff_working_bytes(source, rendition_limits());
    return need + (working ? *working : whole);
  }
  if (format != Format::png) return need + whole;
  // IHDR: width, height, bit depth, colour type, compression, filter, interlace.
  std::uint8_t ihdr[29];
  auto n = source.read_at(0, ihdr);
  if (!n || *n < sizeof ihdr) return need;
  const std::uint64_t depth = ihdr[24];
  const int type = ihdr[25];
  if (ihdr[28] != 0) return need + whole;
  std::uint64_t samples = 1, out = 1;  // stored samples a pixel; bytes a pixel of our rows
  switch (type) {
    case 0: samples = 1, out = 1; break;  // grey
    case 2: samples = 3, out = 3; break;  // RGB
    case 3: samples = 1, out = 1; break;  // palette
    case 4: samples = 2, out = 4; break;  // grey and alpha
    case 6: samples = 4, out = 4; break;  // RGBA
    default: return need;
  }
  const std::uint64_t stored = (width * samples * depth + 7) / 8;
  return need + width * out + std::max(stored, width * out) + stored;
}

}  // namespace

Limits rendition_limits() {
  Limits limits;
  limits.max_pixels = kMaxRenditionSourcePixels;
  limits.max_alloc = 512ull << 20;
  return limits;
}

std::optional<Wanted> rendition_request(std::string_view query) {
  constexpr std::string_view kName = "rendition=";
  if (!query.starts_with(kName)) return std::nullopt;
  const std::string_view value = query.substr(kName.size());
  const auto by = value.find('x');
  if (by == std::string_view::npos) {
    auto side = side_number(value);
    if (!side) return std::nullopt;
    return Wanted{Wanted::Fit::within, *side, *side};
  }
  auto width = side_number(value.substr(0, by));
  auto height = side_number(value.substr(by + 1));
  if (!width || !height) return std::nullopt;
  return Wanted{Wanted::Fit::cover, *width, *height};
}

Size rendition_size(Size size, const Wanted& wanted) {
  if (size.width == 0 || size.height == 0 || wanted.width == 0 || wanted.height == 0) return size;
  const double w = size.width, h = size.height;
  double scale = 0;
  if (wanted.fit == Wanted::Fit::within) {
    scale = std::min(wanted.width / w, wanted.height / h);
    if (scale >= 1) return size;
    return Size{std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(w * scale))),
                std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(h * scale)))};
  }
  scale = std::max(wanted.width / w, wanted.height / h);
  const bool capped = w * h * scale * scale > static_cast<double>(kMaxRenditionPixels);
  if (capped) scale = std::sqrt(static_cast<double>(kMaxRenditionPixels) / (w * h));
  if (scale >= 1) return size;
  // Rounded up, so the copy covers what was asked; down when the pixel cap decides.
  const auto side = [&](double length, std::uint32_t whole) {
    const double scaled = length * scale;
    return std::clamp<std::uint32_t>(static_cast<std::uint32_t>(capped ? std::floor(scaled) : std::ceil(scaled - 1e-6)),
                                     1, whole);
  };
  Size copy{side(w, size.width), side(h, size.height)};
  // A side that cannot shrink below one pixel leaves the cap to the other.
  if (std::uint64_t{copy.width} * copy.height > kMaxRenditionPixels) {
    if (copy.height == 1) copy.width = static_cast<std::uint32_t>(kMaxRenditionPixels);
    if (copy.width == 1) copy.height = static_cast<std::uint32_t>(kMaxRenditionPixels);
  }
  return copy;
}

Outcome<Plan> plan_rendition(const std::string& identity, Format format, const Source& source, const Wanted& wanted,
                             const Limits& limits) {
  auto size = read_header(format, source, limits);
  if (!size) return std::unexpected(size.error());
  // A JPEG of more scans than its decoder takes is refused before anything decodes it (the web view
  // included, which would read every scan of a picture served as it is).
  if (format == Format::jpeg && detail::jpeg_scan_count(source) > detail::kMaxJpegScans)
    return detail::malformed(Format::jpeg, "more than " + std::to_string(detail::kMaxJpegScans) + " scans");
  // An animation that may not play is shown still: a copy of its first frame, made even when it
  // is no larger than what is asked.
  const Motion moving = motion(format, source, *size);
  if (moving == Motion::play) return Plan{};
  const bool swap = turned(read_orientation(format, source));
  const Size shown = swap ? Size{size->height, size->width} : *size;
  const Size copy = rendition_size(shown, wanted);
  if (copy == shown && moving != Motion::still) return Plan{};
  Plan plan;
  plan.as_is = false;
  plan.target = swap ? Size{copy.height, copy.width} : copy;
  // Refused now, from the header, rather than after waiting its turn on the queue.
  if (reduction_bytes(format, source, *size, plan.target) > limits.max_alloc)
    return detail::fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  plan.key = identity + "|" + std::to_string(plan.target.width) + "x" + std::to_string(plan.target.height);
  return plan;
}

RenditionBytes cached_rendition(const std::string& key) { return cache().find(key); }

Outcome<RenditionBytes> make_rendition(const Plan& plan, Format format, const Source& source, const Limits& limits,
                              const std::atomic<bool>* stop) {
  if (auto cached = cache().take_or_claim(plan.key, stop)) {
    if (!*cached) return detail::fail(ErrorKind::cancelled, "cancelled");
    return *cached;
  }
  // Whatever happens, the claim ends: with the copy, or abandoned for the next caller.
  struct Claim {
    const std::string& key;
    bool kept = false;
    ~Claim() {
      if (!kept) cache().abandon(key);
    }
  } claim{plan.key};
  auto image = decode_reduced(format, source, plan.target, limits, stop);
  if (!image) return std::unexpected(image.error());
  auto png = encode_png(image->width, image->height, image->rgba);
  if (!png) return detail::fail(ErrorKind::memory_limit, png.error());
  RenditionBytes made;
  try {
    made = std::make_shared<const std::vector<std::uint8_t>>(std::move(*png));
  } catch (const std::bad_alloc&) {
    return detail::fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  }
  cache().put(plan.key, made);
  claim.kept = true;
  return made;
}

void clear_rendition_cache() { cache().clear(); }

std::uint64_t renditions_made() { return cache().made(); }

}  // namespace kd::imaging
