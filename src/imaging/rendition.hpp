#pragma once
// Renditions: a picture made small enough for the size it is shown at. The interface asks for a
// media file with the query "rendition=<side>"; a picture larger than side × side is then served
// as a PNG reduced to fit (made without ever holding the whole decoded picture for PNG and JPEG),
// and the web view never decodes more pixels than it shows. A picture that already fits, and an
// animated one (GIF, animated WebP or PNG), is served as it is.
//
// Made renditions are kept in a process-wide cache (the most recently used, up to a byte budget);
// a rendition asked for while it is being made waits for that one, and at most two are made at a
// time.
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
// Bytes of made renditions the cache keeps.
inline constexpr std::size_t kRenditionCacheBytes = 64u << 20;

// The side named by a URL query: exactly "rendition=<n>" with n a whole number (no sign, no
// leading zero) from kMinRenditionSide to kMaxRenditionSide; nothing for any other query.
std::optional<std::uint32_t> rendition_side(std::string_view query);

struct Rendition {
  // Empty: serve the file as it is.
  std::shared_ptr<const std::vector<std::uint8_t>> png;
};

// The rendition of the picture in `source` for `side`. `identity` names the file's content (its
// path, size and modification time): renditions are cached under it. A picture that cannot be
// decoded within the limits fails with the decoder's error.
Outcome<Rendition> rendition(const std::string& identity, Format format, const Source& source, std::uint32_t side,
                             const Limits& limits = {});

// Test support: forgets every cached rendition; the number of renditions made so far.
void clear_rendition_cache();
std::uint64_t renditions_made();

}  // namespace kd::imaging
