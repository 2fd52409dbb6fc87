// Writing a copy to the clipboard and remembering it; the paste decision.
#include <utility>

#include "clipboard/clipboard.hpp"

namespace kd::clipboard {

// The lengths are checked while compiling, so an edit that makes the HTML wrapper longer or
// shorter stops the build. Together the two parts add 92 + 14 = 106 bytes around a copy's HTML.
static_assert(kHtmlPrefix.size() == 92);
static_assert(kHtmlSuffix.size() == 14);

namespace {

// KD_TRY passes on an error of the write call itself; a completed call that did not write is
// turned into a failure here, with the caller's text only for a refusal.
Status written_or(const Result<platform::PasteboardWrite>& written, std::string_view refused_text) {
  switch (KD_TRY(written)) {
    case platform::PasteboardWrite::written: return ok();
    case platform::PasteboardWrite::refused: return fail(std::string(refused_text));
    case platform::PasteboardWrite::unconvertible: return fail(std::string(text::conversion_failed));
  }
  return fail(std::string(refused_text));
}

}  // namespace

Status ClipboardMemory::write(platform::Pasteboard& pasteboard, std::string_view kind, json::Value items,
                              std::string_view plain, std::string_view html, std::span<const std::uint8_t> png,
                              const std::vector<fs::path>& paths) {
  // Checked before the pasteboard is cleared, so invalid items leave both its content and
  // `selection_` as they were.
  KD_TRY(validate_items(items));
  if (kind == "text") {
    KD_TRY(pasteboard.clear());
    std::string wrapped;
    wrapped.reserve(kHtmlPrefix.size() + html.size() + kHtmlSuffix.size());
    wrapped.append(kHtmlPrefix).append(html).append(kHtmlSuffix);
    KD_TRY(written_or(pasteboard.write_text(plain, wrapped), text::write_refused));
  } else if (kind == "files") {
    KD_TRY(pasteboard.clear());
    std::vector<std::string> urls = file_url_paths(paths);
    if (urls.empty()) return fail(std::string(text::conversion_failed));
    KD_TRY(written_or(pasteboard.write_files(urls), text::write_refused));
  } else if (kind == "image") {
    // Decoded before the pasteboard is touched: bytes that are no readable PNG fail without
    // changing it.
    auto image = KD_TRY(decode_png(png));
    KD_TRY(set_rgba(pasteboard, image));
  } else {
    return fail(std::string(text::invalid_format));
  }
  remember(pasteboard, std::string(kind), std::move(items));
  return ok();
}

Status ClipboardMemory::write_original(platform::Pasteboard& pasteboard, json::Value items,
                                       const imaging::Image& image) {
  KD_TRY(set_rgba(pasteboard, image));
  remember(pasteboard, "image", std::move(items));
  return ok();
}

// The signature is taken from what the pasteboard gives back, not from what was handed to it,
// because read_selection later compares against the same kind of read. If that read fails, the
// former selection is dropped, so its items are not pasted for newer content.
void ClipboardMemory::remember(platform::Pasteboard& pasteboard, std::string kind, json::Value items) {
  auto taken = signature(pasteboard, kind);
  if (!taken) {
    selection_.reset();
    return;
  }
  selection_ = Remembered{std::move(kind), *taken, std::move(items)};
}

Result<std::optional<Selection>> ClipboardMemory::read_selection(platform::Pasteboard& pasteboard) const {
  auto files = KD_TRY(pasteboard.read_files());
  if (!files.empty()) {
    if (selection_ && selection_->kind == "files" && selection_->signature == file_signature(files)) {
      return std::optional<Selection>(RememberedItems{selection_->items});
    }
    return std::optional<Selection>(ClipboardFiles{std::move(files)});
  }
  // A remembered file copy cannot match here, as the pasteboard holds no files now. For other
  // kinds a failed signature counts as no match and gives an empty result, not an error.
  if (selection_ && selection_->kind != "files") {
    auto now = signature(pasteboard, selection_->kind);
    if (now && *now == selection_->signature) return std::optional<Selection>(RememberedItems{selection_->items});
  }
  return std::optional<Selection>();
}

}  // namespace kd::clipboard
