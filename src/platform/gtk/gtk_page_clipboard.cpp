/*
 * Serves a page's clipboard calls on top of a Pasteboard it borrows and does not own. Reads take
 * the pasteboard's answer and reduce it to plain text or decode it to RGBA on the calling thread,
 * while a write copies its text and waits for the main loop to store it.
 */
#include "platform/gtk/gtk_page_clipboard.hpp"

#include <gtk/gtk.h>

#include "imaging/imaging.hpp"
#include "platform/gtk/main_loop.hpp"

namespace kd::platform::gtk {

namespace {

Status set_text_now(const std::string& text) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return fail("Clipboard is unavailable: no display");
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  return ok();
}

}  // namespace

GtkPageClipboard::GtkPageClipboard(Pasteboard& reads, std::chrono::milliseconds wait_limit)
    : reads_(reads), main_thread_(std::this_thread::get_id()), wait_limit_(wait_limit) {}

Result<std::optional<std::string>> GtkPageClipboard::read_text() {
  auto text = KD_TRY(reads_.read_text());
  // Only the plain form is passed on; an HTML form that was read with it is dropped.
  return text.plain;
}

Status GtkPageClipboard::write_text(std::string_view text) {
  // set_text_now casts the length to gint, so a longer text is refused before it is copied.
  if (text.size() > static_cast<std::size_t>(G_MAXINT)) return fail("The text is too long for the clipboard");
  auto written =
      call_on_main<Status>(main_thread_, wait_limit_, [text = std::string(text)] { return set_text_now(text); });
  // Two results are nested here: the outer one is empty when the main loop gave no answer, and the
  // inner one is the clipboard's own status.
  if (!written) return fail("Clipboard did not answer");
  return std::move(*written);
}

Result<std::optional<RgbaImage>> GtkPageClipboard::read_image() {
  auto picture = KD_TRY(reads_.read_image());
  if (!picture) return std::optional<RgbaImage>();
  // Read by what the bytes are, through the program's own bounded decoders.
  imaging::MemorySource source(*picture);
  const auto format = imaging::recognize(source);
  if (!format) return fail("The clipboard image could not be read: not a picture the program reads");
  imaging::Limits limits;
  // Gives the decoder 64 MiB of working room beyond the largest pixel buffer accepted below.
  limits.max_alloc = kMaxPageClipboardImageBytes + 64ull * 1024 * 1024;
  auto size = imaging::read_header(*format, source, limits);
  if (!size) return fail("The clipboard image could not be read: " + size.error().text);
  // Checked from the header, before any pixels are decoded. The product is taken in 64 bits, at
  // four bytes a pixel: 4000 by 3000 needs 48,000,000 bytes.
  if (std::uint64_t{size->width} * size->height * 4 > kMaxPageClipboardImageBytes) {
    return fail("The clipboard image is too large");
  }
  auto image = imaging::decode(*format, source, limits);
  if (!image) return fail("The clipboard image could not be read: " + image.error().text);
  RgbaImage out;
  out.width = image->width;
  out.height = image->height;
  out.rgba.assign(reinterpret_cast<const char*>(image->rgba.data()), image->rgba.size());
  return std::optional<RgbaImage>(std::move(out));
}

}  // namespace kd::platform::gtk
