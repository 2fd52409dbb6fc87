// Images of a copy: a stored image at full size and upright, or the PNG the interface rendered.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "clipboard/clipboard.hpp"
#include "core/files.hpp"
#include "storage/validator.hpp"

namespace kd::clipboard {

namespace {

constexpr std::string_view kUnknownFormatText = "The image format could not be determined";

// The content decides first, so a PNG stored under a .jpg name is still read as PNG. The extension
// is only the fallback, taken after the last dot: "a.b.png" gives "png". Without a dot there is no
// format.
std::optional<imaging::Format> format_of(const imaging::Source& source, std::string_view name) {
  if (auto recognised = imaging::recognize(source)) return recognised;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return imaging::format_for_extension(name.substr(dot + 1));
}

}  // namespace

Result<imaging::Image> decode_stored_image(const fs::path& folder, std::string_view asset_id) {
  // Checked before the id is joined to the folder, because joining an absolute path would replace
  // the folder altogether.
  if (!storage::safe_asset_id(asset_id)) return fail(std::string(text::invalid_asset));
  const fs::path path = folder / std::string(asset_id);
  // O_NONBLOCK keeps the open from hanging when the name belongs to a FIFO with no writer;
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) {
    // Saved first, since the stat below may overwrite errno. A regular file that cannot be opened
    // reports the system's reason; anything else counts as missing.
    const int error = errno;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return fail(files::describe_errno(error));
    return fail(std::string(text::media_missing));
  }
  files::Fd fd(raw);
  struct stat st {};
  // Asks the open descriptor rather than the path, so the file checked is the file read even if
  // the name has since been replaced.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(text::media_missing));
  if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

  auto source = KD_TRY(imaging::FileSource::open(fd.get()));
  auto format = format_of(source, asset_id);
  if (!format) return fail(std::string(kUnknownFormatText));
  auto image = imaging::decode(*format, source, kStoredImageLimits, /*apply_recorded_orientation=*/true);
  if (!image) {
    // Running out of the allocation allowance is reported as such; every other failure, a size
    // over the limits declared by the header included, with the decoder's own words.
    if (image.error().kind == imaging::ErrorKind::memory_limit) return fail(std::string(text::too_large_to_copy));
    return fail(image.error().text);
  }
  return std::move(*image);
}

Result<imaging::Image> decode_png(std::span<const std::uint8_t> png) {
  // Limits the compressed bytes, and exactly 64 MiB still passes; the pixel and memory limits
  // apply during decoding.
  if (png.size() > kMaxPngBytes) return fail(std::string(text::image_too_large));
  imaging::MemorySource source(png);
  auto image = imaging::decode(imaging::Format::png, source, kPngLimits, /*apply_recorded_orientation=*/false);
  if (!image) return fail(image.error().text);
  return std::move(*image);
}

Status set_rgba(platform::Pasteboard& pasteboard, const imaging::Image& image) {
  auto written = KD_TRY(pasteboard.write_image(image.width, image.height, std::span<const std::uint8_t>(image.rgba)));
  switch (written) {
    case platform::PasteboardWrite::written: return ok();
    case platform::PasteboardWrite::refused: return fail(std::string(text::image_refused));
    case platform::PasteboardWrite::unconvertible: return fail(std::string(text::conversion_failed));
  }
  // Reached only by a value outside the three enumerators.
  return fail(std::string(text::image_refused));
}

}  // namespace kd::clipboard
