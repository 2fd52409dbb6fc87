// Signatures of the clipboard's content: SipHash-1-3 with an all-zero key over a byte string made
// from what the clipboard gives back for the kind of the copy.
#include <bit>

#include "clipboard/clipboard.hpp"
#include "core/digest.hpp"

namespace kd::clipboard {

namespace {

constexpr std::string_view kNoFilesText = "no file URLs on the clipboard";
constexpr std::string_view kNoTextText = "no text on the clipboard";
constexpr std::string_view kNoImageText = "no image on the clipboard";
constexpr std::string_view kUnknownImageText = "The image format could not be determined";

// One path: its pieces between separators, a "." piece right after a separator left out, then
// a counter of the bytes appended (rotated by two after every piece).
void hash_path(SipHash13& hash, std::string_view path) {
  std::uint64_t mixed = 0;
  auto piece = [&](std::size_t from, std::size_t to) {
    if (to <= from) return;
    hash.update(path.substr(from, to - from));
    mixed = std::rotr(mixed + (to - from), 2);
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    piece(start, i);
    start = i + 1;
    const std::string_view tail = path.substr(start);
    if (tail == "." || (tail.size() >= 2 && tail[0] == '.' && tail[1] == '/')) start += 1;
  }
  if (start < path.size()) piece(start, path.size());
  hash.update_u64le(mixed);
}

Result<std::uint64_t> text_signature(platform::Pasteboard& pasteboard) {
  auto text = KD_TRY(pasteboard.read_text());
  if (!text.plain) return fail(std::string(kNoTextText));
  SipHash13 hash;
  hash.update(*text.plain);
  hash.update(std::string_view("\xFF", 1));
  hash.update_u64le(text.html ? 1 : 0);
  if (text.html) {
    hash.update(*text.html);
    hash.update(std::string_view("\xFF", 1));
  }
  return hash.finish();
}

Result<std::uint64_t> image_signature(platform::Pasteboard& pasteboard) {
  auto picture = KD_TRY(pasteboard.read_image());
  if (!picture) return fail(std::string(kNoImageText));
  imaging::MemorySource source(*picture);
  auto format = imaging::recognize(source);
  if (!format) return fail(std::string(kUnknownImageText));
  auto image = imaging::decode(*format, source, kReadBackLimits, /*apply_recorded_orientation=*/false);
  if (!image) return fail(image.error().text);
  SipHash13 hash;
  hash.update_u64le(image->width);
  hash.update_u64le(image->height);
  hash.update_u64le(image->rgba.size());
  hash.update(std::span<const std::uint8_t>(image->rgba));
  return hash.finish();
}

}  // namespace

std::uint64_t file_signature(const std::vector<std::string>& paths) {
  SipHash13 hash;
  hash.update_u64le(paths.size());
  for (const auto& path : paths) hash_path(hash, path);
  return hash.finish();
}

Result<std::uint64_t> signature(platform::Pasteboard& pasteboard, std::string_view kind) {
  if (kind == "files") {
    auto files = KD_TRY(pasteboard.read_files());
    if (files.empty()) return fail(std::string(kNoFilesText));
    return file_signature(files);
  }
  if (kind == "text") return text_signature(pasteboard);
  return image_signature(pasteboard);
}

}  // namespace kd::clipboard
