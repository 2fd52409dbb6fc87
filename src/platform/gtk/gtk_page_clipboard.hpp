#pragma once
// The pages' clipboard on GTK. Reads go through the shared GTK pasteboard (text, and the picture
// in the first type the program reads that is offered, PNG first, decoded to pixels by the
// program's own decoders, which bound its size and memory); a write puts plain text alone on the CLIPBOARD selection
// (gtk_clipboard_set_text on the main loop), so no empty HTML flavour shadows it. Made on the main
// thread; called from workers, which wait for the main loop.
// This header includes no GTK headers.
#include <chrono>
#include <thread>

#include "platform/page_clipboard.hpp"
#include "platform/pasteboard.hpp"

namespace kd::platform::gtk {

class GtkPageClipboard final : public PageClipboard {
 public:
  explicit GtkPageClipboard(Pasteboard& reads, std::chrono::milliseconds wait_limit = std::chrono::seconds(60));

  Result<std::optional<std::string>> read_text() override;
  Status write_text(std::string_view text) override;
  Result<std::optional<RgbaImage>> read_image() override;

 private:
  Pasteboard& reads_;
  std::thread::id main_thread_;
  std::chrono::milliseconds wait_limit_;
};

}  // namespace kd::platform::gtk
