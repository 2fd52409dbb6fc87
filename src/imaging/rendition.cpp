#include "imaging/rendition.hpp"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "imaging/internal.hpp"

namespace kd::imaging {
namespace {

using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// APNG: an "acTL" chunk before the first "IDAT".
bool animated_png(const Source& source) {
  std::uint64_t at = 8;
  std::uint8_t head[8];
  for (int chunks = 0; chunks < 64; ++chunks) {
    auto n = source.read_at(at, head);
    if (!n || *n < 8) return false;
    const std::uint32_t length = detail::be32(head);
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    if (type == "acTL") return true;
    if (type == "IDAT" || type == "IEND") return false;
    at += 12ull + length;
  }
  return false;
}

// WebP: the animation flag of an extended ("VP8X") file.
bool animated_webp(const Source& source) {
  std::uint8_t head[21];
  auto n = source.read_at(0, head);
  if (!n || *n < sizeof head) return false;
  return std::string_view(reinterpret_cast<const char*>(head + 12), 4) == "VP8X" && (head[20] & 0x02) != 0;
}

bool animated(Format format, const Source& source) {
  switch (format) {
    case Format::gif: return true;
    case Format::png: return animated_png(source);
    case Format::webp: return animated_webp(source);
    default: return false;
  }
}

class Cache {
 public:
  // The cached rendition, or the one being made (waiting for it), or nothing: then the caller
  // makes it and hands it to `put` (or `abandon`).
  std::optional<Bytes> take_or_claim(const std::string& key) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (auto found = index_.find(key); found != index_.end()) {
        order_.splice(order_.begin(), order_, found->second);
        return found->second->second;
      }
      if (!making_.contains(key)) break;
      changed_.wait(lock);
    }
    making_.insert(key);
    return std::nullopt;
  }

  void put(const std::string& key, Bytes bytes) {
    std::lock_guard lock(mutex_);
    making_.erase(key);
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

  // At most two renditions are made at a time.
  void enter() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return working_ < 2; });
    ++working_;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --working_;
    ++made_;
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
  std::list<std::pair<std::string, Bytes>> order_;  // most recently used first
  std::map<std::string, std::list<std::pair<std::string, Bytes>>::iterator> index_;
  std::set<std::string> making_;
  std::size_t used_ = 0;
  int working_ = 0;
  std::uint64_t made_ = 0;
};

Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

Outcome<Bytes> make(Format format, const Source& source, std::uint32_t side, const Limits& limits) {
  struct Turn {
    Turn() { cache().enter(); }
    ~Turn() { cache().leave(); }
  } turn;
  auto image = decode_fitted(format, source, side, limits);
  if (!image) return std::unexpected(image.error());
  auto png = encode_png(image->width, image->height, image->rgba);
  if (!png) return detail::fail(ErrorKind::memory_limit, png.error());
  try {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(*png));
  } catch (const std::bad_alloc&) {
    return detail::fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  }
}

}  // namespace

std::optional<std::uint32_t> rendition_side(std::string_view query) {
  constexpr std::string_view kName = "rendition=";
  if (!query.starts_with(kName)) return std::nullopt;
  std::string_view digits = query.substr(kName.size());
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value < kMinRenditionSide || value > kMaxRenditionSide) return std::nullopt;
  return value;
}

Outcome<Rendition> rendition(const std::string& identity, Format format, const Source& source, std::uint32_t side,
                             const Limits& limits) {
  auto size = read_header(format, source, limits);
  if (!size) return std::unexpected(size.error());
  if (std::max(size->width, size->height) <= side || animated(format, source)) return Rendition{};
  const std::string key = identity + "|" + std::to_string(side);
  if (auto cached = cache().take_or_claim(key)) return Rendition{*cached};
  // Whatever happens, the claim ends: with the rendition, or abandoned for the next caller.
  struct Claim {
    const std::string& key;
    bool kept = false;
    ~Claim() {
      if (!kept) cache().abandon(key);
    }
  } claim{key};
  auto made = make(format, source, side, limits);
  if (!made) return std::unexpected(made.error());
  cache().put(key, *made);
  claim.kept = true;
  return Rendition{*made};
}

void clear_rendition_cache() { cache().clear(); }

std::uint64_t renditions_made() { return cache().made(); }

}  // namespace kd::imaging
