/*
 * Helpers for answering scheme requests: header lookup, a size-limited body buffer, byte-range
 * parsing and MIME types by extension. Range parsing separates a malformed value, reported as no
 * range, from a well-formed one that lies outside the file. Apart from the body buffer, they keep
 * no state between calls.
 */
#include "platform/scheme.hpp"

#include <charconv>
#include <unordered_map>

#include "core/text.hpp"

namespace kd::platform {

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // The comparison is exact, so a name passed with capitals does not match a lower-case key.
    if (key == name) return value;
  }
  return std::nullopt;
}

RequestBody::RequestBody(std::optional<std::uint64_t> declared, std::size_t limit) : limit_(limit) {
  // A declared length above the limit reserves nothing. The declaration only sizes the buffer, and
  // append() enforces the limit on the bytes that really arrive.
  if (declared && *declared <= limit) bytes_.reserve(static_cast<std::size_t>(*declared) + kRoom);
}

bool RequestBody::append(std::string_view piece) {
  // The held size never exceeds the limit, so the subtraction cannot wrap, whereas adding the
  // sizes could. With a limit of 10 and 8 bytes held, a piece of 2 fits and one of 3 is refused.
  if (piece.size() > limit_ - bytes_.size()) return false;
  bytes_.append(piece);
  return true;
}

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for 64 bits gives nothing, which makes parse_range ignore the whole header.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

RangeRequest parse_range(std::string_view value, std::uint64_t size) {
  RangeRequest none;
  value = text::trim(value, text::kBlank);
  constexpr std::string_view prefix = "bytes=";
  if (!text::starts_with_ignoring_case(value, prefix)) return none;
  std::string_view spec = text::trim(value.substr(prefix.size()), text::kBlank);
  if (spec.find(',') != std::string_view::npos) return none;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return none;
  auto first = text::trim(spec.substr(0, dash), text::kBlank);
  auto last = text::trim(spec.substr(dash + 1), text::kBlank);
  RangeRequest out;
  // No first number means the last n bytes: for a size of 1000, "bytes=-200" gives 800 to 999, and
  // "bytes=-5000" is cut to 0 to 999.
  if (first.empty()) {
    auto n = parse_u64(last);
    if (!n) return none;
    // An empty file has no last byte, and size - 1 below would wrap around.
    if (*n == 0 || size == 0) {
      out.kind = RangeKind::unsatisfiable;
      return out;
    }
    std::uint64_t len = std::min(*n, size);
    out.kind = RangeKind::satisfiable;
    out.range = {size - len, size - 1};
    return out;
  }
  auto start = parse_u64(first);
  if (!start) return none;
  std::optional<std::uint64_t> end;
  if (!last.empty()) {
    end = parse_u64(last);
    // Checked before the file size, so "bytes=5-2" counts as no range even for an empty file.
    if (!end || *end < *start) return none;
  }
  // Also catches a size of 0, which keeps size - 1 below from wrapping.
  if (*start >= size) {
    out.kind = RangeKind::unsatisfiable;
    return out;
  }
  out.kind = RangeKind::satisfiable;
  // The end is inclusive and cut to the last byte: for a size of 1000, "bytes=900-5000" gives 900
  // to 999.
  out.range = {*start, end ? std::min(*end, size - 1) : size - 1};
  return out;
}

std::string mime_for_path(const std::filesystem::path& path) {
  static const std::unordered_map<std::string, std::string> types = {
      {"html", "text/html"},       {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},           {"json", "application/json"},
      {"txt", "text/plain"},       {"svg", "image/svg+xml"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"webp", "image/webp"},      {"bmp", "image/bmp"},          {"tif", "image/tiff"},
      {"tiff", "image/tiff"},      {"avif", "image/avif"},        {"ico", "image/x-icon"},
      {"heic", "image/heic"},      {"mp4", "video/mp4"},          {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},  {"webm", "video/webm"},        {"mkv", "video/x-matroska"},
      {"ogv", "video/ogg"},        {"mp3", "audio/mpeg"},         {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},        {"wav", "audio/wav"},          {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},        {"opus", "audio/opus"},        {"flac", "audio/flac"},
      {"woff", "font/woff"},       {"woff2", "font/woff2"},       {"ttf", "font/ttf"},
      {"otf", "font/otf"},         {"pdf", "application/pdf"},    {"wasm", "application/wasm"},
  };
  // Only the last extension counts, in any case: "a.JPG" looks up "jpg". A file named just ".png"
  // has no extension and gets the fallback type.
  std::string ext = text::ascii_lower(path.extension().string());
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  auto it = types.find(ext);
  return it == types.end() ? std::string("application/octet-stream") : it->second;
}

}  // namespace kd::platform
