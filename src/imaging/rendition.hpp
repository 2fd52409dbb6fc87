#pragma once
// Renditions: a picture made small enough for the size it is shown at. The interface asks for a
// media file with one of two queries:
//   "rendition=<side>"           a copy that fits within side × side (the whole picture shown), or
//   "rendition=<width>x<height>" a copy that covers width × height (a picture that fills its box,
//                                cropped), at most 4096 × 4096 pixels in all;
// each number from 64 to 4096. A picture larger than that is served as a PNG reduced to it (made
// without ever holding the whole decoded picture for PNG and JPEG), so the web view never decodes
// more pixels than it shows. A picture that is no larger, and an animated one (GIF, animated WebP
// or PNG) of at most 4096 × 4096 pixels, is served as it is (a larger animation gets a still copy
// of its first frame, and so does an animated PNG whose frames are not the ones it declares). A picture of more than kMaxRenditionSourcePixels pixels is refused
// from its header alone, whatever is asked; so is one whose decode would need more memory than the
// limits allow (every buffer of the reduction counted, the codec libraries' included).
//
// Serving a request takes two steps: `plan_rendition` reads the header only (cheap: it may run
// anywhere), `make_rendition` does the work (slow: it belongs on a queue of its own). Made copies
// are kept in a process-wide cache of the most recently used, up to a byte budget, so a board
// shown again takes them from memory; a copy asked for while it is being made waits for that one.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/imaging.hpp"

namespace kd::imaging {

inline constexpr std::uint32_t kMinRenditionSide = 64;
inline constexpr std::uint32_t kMaxRenditionSide = 4096;
// The largest copy a cover request gets, in pixels.
inline constexpr std::uint64_t kMaxRenditionPixels = std::uint64_t{kMaxRenditionSide} * kMaxRenditionSide;
// The largest picture a copy is made of: 256 Mpx (12,000 × 12,000 is 144 Mpx, 20,000 × 4,000 80 Mpx).
inline constexpr std::uint64_t kMaxRenditionSourcePixels = 1ull << 28;
// Bytes of made copies the cache keeps.
inline constexpr std::size_t kRenditionCacheBytes = 128u << 20;

// The limits of a rendition: the source pixels above, and 512 MiB for every buffer of one
// reduction together.
Limits rendition_limits();

// What a PNG's chunks say of its animation: none (no "acTL" before the first "IDAT"); honest (the
// frame count of its acTL is at least one and equals the number of "fcTL" chunks in the file, and
// every fcTL's rectangle lies inside the canvas); dishonest otherwise.
enum class PngAnimation { none, honest, dishonest };
PngAnimation png_animation(const Source& source);

// What a request asks for.
struct Wanted {
  enum class Fit { within, cover };
  Fit fit = Fit::within;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Wanted&, const Wanted&) = default;
};

// The request a URL query names: exactly "rendition=<side>" or "rendition=<width>x<height>", each
// number whole (no sign, no leading zero) from kMinRenditionSide to kMaxRenditionSide; nothing for
// any other query.
std::optional<Wanted> rendition_request(std::string_view query);

// The size of the copy of a picture of `size` (upright, as shown) for `wanted`; `size` itself when
// the picture is no larger than that.
Size rendition_size(Size size, const Wanted& wanted);

using RenditionBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct Plan {
  // Serve the file as it is.
  bool as_is = true;
  // Otherwise: the copy's size in the picture's stored orientation, and its name in the cache
  // (the file's identity and that size).
  Size target;
  std::string key;
};

// Reads the picture's header (and its recorded orientation) and says what to serve. `identity`
// names the file's content (its path, size and modification time). A picture past the limits fails
// with dimension_limit; a damaged header with the decoder's error.
Outcome<Plan> plan_rendition(const std::string& identity, Format format, const Source& source, const Wanted& wanted,
                             const Limits& limits = rendition_limits());

// The copy of a plan that is not `as_is`, when it has been made already.
RenditionBytes cached_rendition(const std::string& key);

// Makes the copy of a plan that is not `as_is` (or takes it from the cache, or waits for the
// maker of the same copy) as an RGBA PNG. Fails with the decoder's error, with memory_limit when
// the reduction would pass the limits, and with cancelled once `stop` is set.
Outcome<RenditionBytes> make_rendition(const Plan& plan, Format format, const Source& source,
                              const Limits& limits = rendition_limits(), const std::atomic<bool>* stop = nullptr);

// Test support: forgets every cached copy; the number of copies made so far.
void clear_rendition_cache();
std::uint64_t renditions_made();

}  // namespace kd::imaging
