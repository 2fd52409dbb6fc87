#pragma once
// The system clipboard as the clipboard commands use it: plain text with an HTML alternative,
// a list of files, or an image written; the file list, both text flavours and the image read back.
// Each write replaces the whole content. Calls block until the system answers, so they are made
// from worker threads (the GTK form waits for the main loop); they are not meant to run
// concurrently with each other, and callers serialise them.
//
// Failure model of every call: an error text when the clipboard cannot be reached at all (that
// text is reported as it is); a write that the clipboard does not take is the outcome `refused`.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kd::platform {

enum class PasteboardWrite {
  written,
  refused,        // the clipboard did not take the content
  unconvertible,  // the content could not be put into a form the clipboard carries
};

// The text flavours as read back; absent when the clipboard does not offer that flavour.
struct PasteboardText {
  std::optional<std::string> plain;
  std::optional<std::string> html;
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // Empties the clipboard (takes it over with no content).
  virtual Status clear() = 0;
  // Plain text with its HTML alternative ("text/html"), offered together.
  virtual Result<PasteboardWrite> write_text(std::string_view plain, std::string_view html) = 0;
  // Absolute paths of files, offered as file URLs ("text/uri-list" and, as a copy,
  // "x-special/gnome-copied-files"). Paths must be valid UTF-8.
  virtual Result<PasteboardWrite> write_files(const std::vector<std::string>& paths) = 0;
  // An image of 8-bit RGBA pixels (rows top to bottom, 4 bytes a pixel, no padding, alpha not
  // premultiplied); an RGBA pixbuf on GTK.
  virtual Result<PasteboardWrite> write_image(std::uint32_t width, std::uint32_t height,
                                              std::span<const std::uint8_t> rgba) = 0;

  // The paths of the file URLs on the clipboard, in clipboard order; empty when it lists none.
  // Addresses of other schemes are left out.
  virtual Result<std::vector<std::string>> read_files() = 0;
  virtual Result<PasteboardText> read_text() = 0;
  // The bytes of the picture on the clipboard, in the first type that preferred_picture_type
  // picks among those offered; absent when no such type is offered. A type offered whose data
  // cannot be had is an error.
  virtual Result<std::optional<std::string>> read_image() = 0;
};

// The picture type to read from the clipboard among the `offered` type names: the first of PNG,
// JPEG, GIF, WebP, BMP and TIFF (the formats the program's own decoders read) that is offered,
// under any of the names programs offer it by ("image/png"; "image/jpeg", "image/jpg",
// "image/pjpeg"; "image/gif"; "image/webp"; "image/bmp", "image/x-bmp", "image/x-ms-bmp";
// "image/tiff"), ASCII case ignored. The name as offered; nothing when none is.
std::optional<std::string> preferred_picture_type(const std::vector<std::string>& offered);

}  // namespace kd::platform
