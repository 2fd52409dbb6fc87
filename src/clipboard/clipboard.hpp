#pragma once
// The clipboard of the local library: copying a selection of canvas items out to the system
// clipboard (as an image, a list of files, or text with an HTML alternative) and remembering, for
// one session generation, which items were copied together with a 64-bit signature of what the
// clipboard held right afterwards; and deciding what a paste gives back: those items while the
// clipboard still holds exactly that content, the files another application put there (imported
// one by one), or nothing.
//
// Needs: the workspace validator and asset ids (storage), the asset store's file import (assets),
// the image codecs (imaging) and a platform::Pasteboard. Nothing here locks: the command bodies
// call into ScopedClipboard under the session mutex and then the clipboard mutex.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assets/asset_store.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "imaging/imaging.hpp"
#include "platform/pasteboard.hpp"

namespace kd::clipboard {

namespace fs = std::filesystem;

namespace text {
inline constexpr std::string_view invalid_selection = "Invalid clipboard selection";
inline constexpr std::string_view invalid_format = "Invalid clipboard format";
inline constexpr std::string_view image_too_large = "Clipboard image too large";
inline constexpr std::string_view only_media = "Only media can be copied as files";
inline constexpr std::string_view missing_asset = "Missing asset";
inline constexpr std::string_view invalid_asset = "Invalid asset";
inline constexpr std::string_view media_missing = "Media file is missing";
inline constexpr std::string_view too_large_to_copy = "Image too large to copy";
inline constexpr std::string_view poisoned = "poisoned lock: another task failed inside";
inline constexpr std::string_view write_refused =
    "Unknown error while interacting with the clipboard: NSPasteboard#writeObjects: returned false";
inline constexpr std::string_view image_refused =
    "Unknown error while interacting with the clipboard: Failed to write the image to the pasteboard "
    "(`writeObjects` returned NO).";
inline constexpr std::string_view conversion_failed =
    "The image or the text that was about the be transferred to/from the clipboard could not be "
    "converted to the appropriate format.";
}  // namespace text

// What the HTML flavour wraps the copied fragment in (92 and 14 characters).
inline constexpr std::string_view kHtmlPrefix =
    "<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\"></head><body>";
inline constexpr std::string_view kHtmlSuffix = "</body></html>";

inline constexpr std::size_t kMaxItems = 10'000;
// PNG argument: at most 64 MiB, 8,192 × 8,192 pixels, 128 MiB of decoder allocation.
inline constexpr std::size_t kMaxPngBytes = 67'108'864;
inline constexpr imaging::Limits kPngLimits{8'192, 8'192, 134'217'728};
// Stored images: at most 65,535 × 65,535 pixels and 1 GiB of decoder allocation.
inline constexpr imaging::Limits kStoredImageLimits{65'535, 65'535, 1'073'741'824};
// Images read back from the clipboard: 512 MiB of decoder allocation.
inline constexpr imaging::Limits kReadBackLimits{UINT32_MAX, UINT32_MAX, 536'870'912};
// A paste imports at most this many files.
inline constexpr std::size_t kMaxPastedFiles = 500;

// One remembered copy.
struct Remembered {
  std::string kind;  // "image", "files" or "text"
  std::uint64_t signature = 0;
  json::Value items;  // as the interface sent them
};

// What a paste finds: the remembered items, or the paths of files on the clipboard.
struct RememberedItems {
  json::Value items;
};
struct ClipboardFiles {
  std::vector<std::string> paths;
};
using Selection = std::variant<RememberedItems, ClipboardFiles>;

// The remembered selection: empty, or one (kind, signature, items).
class ClipboardMemory {
 public:
  const std::optional<Remembered>& selection() const { return selection_; }
  bool empty() const { return !selection_.has_value(); }
  void clear() { selection_.reset(); }

  // Checks the items again, writes the clipboard for kind "text" (text and html), "files" (the
  // paths) or "image" (the PNG bytes), then remembers. Any other kind is "Invalid clipboard
  // format" without touching the clipboard.
  Status write(platform::Pasteboard& pasteboard, std::string_view kind, json::Value items, std::string_view text,
               std::string_view html, std::span<const std::uint8_t> png, const std::vector<fs::path>& paths);
  // Writes an already decoded image, then remembers it as kind "image".
  Status write_original(platform::Pasteboard& pasteboard, json::Value items, const imaging::Image& image);
  // What the clipboard gives a paste right now: the remembered items when it still holds their
  // copy, the files it lists otherwise, or nothing. Only reads the clipboard.
  Result<std::optional<Selection>> read_selection(platform::Pasteboard& pasteboard) const;

 private:
  // After a successful write: the signature of what the clipboard now holds, or empty.
  void remember(platform::Pasteboard& pasteboard, std::string kind, json::Value items);
  std::optional<Remembered> selection_;
};

// The remembered selection and the session generation it belongs to; held by the application
// state behind the clipboard mutex for the life of the process.
class ScopedClipboard {
 public:
  ClipboardMemory memory;
  std::uint64_t generation = 0;

  // Empties the memory and makes it belong to `new_generation` (0 after a sign-out).
  void reset(std::uint64_t new_generation) {
    memory.clear();
    generation = new_generation;
  }
  // A copy or paste under a lease of `lease_generation`: a memory of another generation goes.
  void enter(std::uint64_t lease_generation) {
    if (generation != lease_generation) reset(lease_generation);
  }
};

// The selection check: a JSON array of 1 to 10,000 items forming a valid canvas ("Invalid
// clipboard selection", or the validator's message).
Status validate_items(const json::Value& items);
// The file of every item, in order: each must be a medium ("image", "video", "audio") naming a
// safe asset id whose file in `folder` is a regular file. The first failing item's message.
Result<std::vector<fs::path>> asset_paths(const json::Value& items, const fs::path& folder);
// The absolute, link-free form of each path as UTF-8 text; paths that cannot be resolved or are
// not UTF-8 are left out.
std::vector<std::string> file_url_paths(const std::vector<fs::path>& paths);

// A stored image of `folder` decoded upright (its recorded orientation applied) to RGBA.
Result<imaging::Image> decode_stored_image(const fs::path& folder, std::string_view asset_id);
// The PNG of a copy (at most 64 MiB; PNG limits) decoded to RGBA.
Result<imaging::Image> decode_png(std::span<const std::uint8_t> png);

// Writes the pixels as an image.
Status set_rgba(platform::Pasteboard& pasteboard, const imaging::Image& image);
// SipHash-1-3 (zero key) of what the clipboard holds for `kind`: "files" the file list, "text"
// the text flavours, anything else the image.
Result<std::uint64_t> signature(platform::Pasteboard& pasteboard, std::string_view kind);
// The signature of a file list; paths differing only by "." components or doubled separators
// sign alike.
std::uint64_t file_signature(const std::vector<std::string>& paths);

// The outcome of importing pasted files.
struct PastedImport {
  std::vector<assets::ImportedAsset> assets;
  std::size_t skipped = 0;
};
// Imports each of 1 to 500 paths by itself into the library; a file that fails is skipped. When
// none is imported, the first file's failure text.
Result<PastedImport> import_pasted_files(const assets::AssetLibrary& library, const std::vector<std::string>& paths);

}  // namespace kd::clipboard
