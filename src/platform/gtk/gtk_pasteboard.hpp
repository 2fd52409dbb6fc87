#pragma once
// The system clipboard on Linux: GTK's CLIPBOARD selection, driven on the GLib main loop with
// asynchronous requests. A caller on a worker thread queues its request on the main loop and waits
// for the answer (holding nothing the main thread needs); a caller on the main thread iterates the
// loop itself until the answer arrives. Made on the main thread (the one that runs GTK).
//
// Offers: text as "text/html" plus GTK's text targets; files as "text/uri-list" and
// "x-special/gnome-copied-files" (always a copy, never a cut); images as an RGBA pixbuf with GTK's
// image targets. Reads: the file list ("text/uri-list", else "x-special/gnome-copied-files"; file
// URLs only), the text and "text/html" flavours, and a picture in the first type the program reads
// that the clipboard offers (preferred_picture_type).
// This header includes no GTK headers.
#include <chrono>
#include <thread>

#include "platform/pasteboard.hpp"

namespace kd::platform::gtk {

class GtkPasteboard final : public Pasteboard {
 public:
  // Must be made on the main thread. `wait_limit`: how long a worker waits for the main loop's
  // answer; GTK ends a request that the clipboard's owner does not answer well before this.
  explicit GtkPasteboard(std::chrono::milliseconds wait_limit = std::chrono::seconds(60));

  Status clear() override;
  Result<PasteboardWrite> write_text(std::string_view plain, std::string_view html) override;
  Result<PasteboardWrite> write_files(const std::vector<std::string>& paths) override;
  Result<PasteboardWrite> write_image(std::uint32_t width, std::uint32_t height,
                                      std::span<const std::uint8_t> rgba) override;
  Result<std::vector<std::string>> read_files() override;
  Result<PasteboardText> read_text() override;
  Result<std::optional<std::string>> read_image() override;

 private:
  std::thread::id main_thread_;
  std::chrono::milliseconds wait_limit_;
};

}  // namespace kd::platform::gtk
