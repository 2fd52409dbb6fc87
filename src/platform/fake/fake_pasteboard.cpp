/*
 * Holds one clipboard content and replaces it whole on every write or foreign set, so formats from
 * two sources never mix. Program writes share one order: fail if unreachable, count the change,
 * clear, and only then decide whether to store, so a refused write leaves the clipboard empty. The
 * foreign setters ignore the faults and leave the count alone. Reads do not change the content.
 */
#include "platform/fake/fake_pasteboard.hpp"

#include <span>
#include <utility>

#include "imaging/imaging.hpp"

namespace kd::platform::fake {

Status FakePasteboard::clear() {
  std::lock_guard lock(mutex_);
  if (faults_.unreachable) return fail(*faults_.unreachable);
  ++program_changes_;
  content_ = {};
  return ok();
}

Result<PasteboardWrite> FakePasteboard::write_text(std::string_view plain, std::string_view html) {
  std::lock_guard lock(mutex_);
  if (faults_.unreachable) return fail(*faults_.unreachable);
  ++program_changes_;
  content_ = {};
  if (faults_.refuse_writes) return PasteboardWrite::refused;
  content_.html = std::string(html);
  content_.plain = std::string(plain);
  return PasteboardWrite::written;
}

Result<PasteboardWrite> FakePasteboard::write_files(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  if (faults_.unreachable) return fail(*faults_.unreachable);
  ++program_changes_;
  content_ = {};
  if (faults_.refuse_writes) return PasteboardWrite::refused;
  content_.files = paths;
  return PasteboardWrite::written;
}

Result<PasteboardWrite> FakePasteboard::write_image(std::uint32_t width, std::uint32_t height,
                                                    std::span<const std::uint8_t> rgba) {
  std::lock_guard lock(mutex_);
  if (faults_.unreachable) return fail(*faults_.unreachable);
  ++program_changes_;
  content_ = {};
  // Pixels take four bytes each without row padding, so a 2 by 3 image needs exactly 24 bytes.
  // This test comes before the refusal, so a malformed image reports unconvertible even when
  // writes are also refused.
  if (faults_.unconvertible_images || width == 0 || height == 0 ||
      rgba.size() != std::size_t{width} * height * 4) {
    return PasteboardWrite::unconvertible;
  }
  if (faults_.refuse_writes) return PasteboardWrite::refused;
  content_.image = Image{width, height, std::vector<std::uint8_t>(rgba.begin(), rgba.end())};
  return PasteboardWrite::written;
}

Result<std::vector<std::string>> FakePasteboard::read_files() {
  std::lock_guard lock(mutex_);
  if (faults_.unreachable) return fail(*faults_.unreachable);
  if (faults_.file_read_failure) return fail(*faults_.file_read_failure);
  return content_.files;
}

Result<PasteboardText> FakePasteboard::read_text() {
  std::lock_guard lock(mutex_);
  if (faults_.unreachable) return fail(*faults_.unreachable);
  PasteboardText text{content_.plain, content_.html};
  // Only the answer loses its plain text; the content keeps it, and lifting the fault brings it
  // back.
  if (faults_.hide_plain_text) text.plain.reset();
  return text;
}

Result<std::optional<std::string>> FakePasteboard::read_image() {
  std::lock_guard lock(mutex_);
  if (faults_.unreachable) return fail(*faults_.unreachable);
  if (!content_.pictures.empty()) {
    std::vector<std::string> offered;
    for (const auto& [type, bytes] : content_.pictures) offered.push_back(type);
    // The choice rests on the type names alone, and the first entry of the chosen type is returned
    // with its bytes unchanged. If no offered type is accepted, the answer is empty, not an error.
    const auto chosen = preferred_picture_type(offered);
    if (!chosen) return std::optional<std::string>();
    for (const auto& [type, bytes] : content_.pictures) {
      if (type == *chosen) return std::optional<std::string>(bytes);
    }
  }
  if (!content_.image) return std::optional<std::string>();
  const auto& image = *content_.image;
  // Pixels are stored raw and encoded anew on each read.
  auto png = KD_TRY(imaging::encode_png(image.width, image.height, std::span<const std::uint8_t>(image.rgba)));
  return std::optional<std::string>(std::string(png.begin(), png.end()));
}

void FakePasteboard::set_foreign_text(std::optional<std::string> plain, std::optional<std::string> html) {
  std::lock_guard lock(mutex_);
  content_ = {};
  content_.plain = std::move(plain);
  content_.html = std::move(html);
}

void FakePasteboard::set_foreign_files(std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  content_ = {};
  content_.files = std::move(paths);
}

// Takes no lock itself, because set_foreign_pictures locks the same non-recursive mutex.
void FakePasteboard::set_foreign_png(std::string png) { set_foreign_pictures({{"image/png", std::move(png)}}); }

void FakePasteboard::set_foreign_pictures(std::vector<std::pair<std::string, std::string>> pictures) {
  std::lock_guard lock(mutex_);
  content_ = {};
  content_.pictures = std::move(pictures);
}

void FakePasteboard::set_foreign_empty() {
  std::lock_guard lock(mutex_);
  content_ = {};
}

FakePasteboard::Content FakePasteboard::content() const {
  std::lock_guard lock(mutex_);
  return content_;
}

int FakePasteboard::program_changes() const {
  std::lock_guard lock(mutex_);
  return program_changes_;
}

// Replaces the whole set, so a fault not set in the new value is switched off.
void FakePasteboard::set_faults(Faults faults) {
  std::lock_guard lock(mutex_);
  faults_ = std::move(faults);
}

}  // namespace kd::platform::fake
