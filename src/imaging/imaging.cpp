// Format recognition, sources, limits and the per-format dispatch.
#include "imaging/imaging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/text.hpp"
#include "imaging/internal.hpp"

namespace kd::imaging {

// Names image formats, recognizes them by leading bytes or file extension, reads image bytes from
// memory or a descriptor, and sends header reading and decoding to the codec for the chosen
// format. Callers choose a Format first; read_header and decode take it as given and do not
// compare it with the data. Codecs pull bytes through Source::read_at, where a short count means
// the end of the data. The detail helpers turn short reads, excessive sizes and failed allocations
// into Error values, and the two dispatchers convert allocation exceptions too.
std::string_view format_name(Format format) {
  switch (format) {
    case Format::png: return "PNG";
    case Format::jpeg: return "JPEG";
    case Format::gif: return "GIF";
    case Format::webp: return "WebP";
    case Format::bmp: return "BMP";
    case Format::tiff: return "TIFF";
  }
  return "image";
}

Result<std::size_t> MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Must precede the subtraction below, which would wrap for an offset past the end. With 10 bytes
  // held, offset 8 and room for 16, 2 bytes are copied; offset 10 gives 0.
  if (offset >= bytes_.size()) return 0;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), bytes_.size() - offset));
  std::memcpy(out.data(), bytes_.data() + offset, n);
  return n;
}

Result<FileSource> FileSource::open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  // Positioned reads and a meaningful st_size need a regular file, so pipes and devices are
  // refused. The descriptor is left open on failure, as the caller owns it.
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return FileSource(fd, static_cast<std::uint64_t>(st.st_size));
}

Result<std::size_t> FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  // pread may return less than asked before the end of the file, so it is repeated until the
  // buffer is full or it returns 0. An interrupted call resumes with `done` intact; any other
  // error discards the partial count.
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::optional<Format> recognize(std::span<const std::uint8_t> b) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    // The length test comes first, so input shorter than a signature simply fails to match.
    return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return Format::png;
  if (starts("\xff\xd8\xff")) return Format::jpeg;
  if (starts("GIF87a") || starts("GIF89a")) return Format::gif;
  if (starts("RIFF") && starts("WEBP", 8)) return Format::webp;
  // The explicit length 4 keeps the embedded zero: built from the bare literal, the view would
  // stop there, leaving "MM" for the big-endian forms.
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)) ||
      starts(std::string_view("II+\0", 4)) || starts(std::string_view("MM\0+", 4)))
    return Format::tiff;
  if (starts("BM")) return Format::bmp;
  return std::nullopt;
}

std::optional<Format> recognize(const Source& source) {
  // The furthest signature byte looked at is the end of "WEBP", 8 + 4 = 12, so 16 bytes are
  // enough.
  std::uint8_t lead[16];
  auto n = source.read_at(0, lead);
  if (!n) return std::nullopt;
  // Only the *n bytes read are passed on; the rest of `lead` is uninitialized.
  return recognize(std::span<const std::uint8_t>(lead, *n));
}

std::optional<Format> format_for_extension(std::string_view extension) {
  const std::string e = text::ascii_lower(extension);
  if (e == "png") return Format::png;
  if (e == "jpg" || e == "jpeg") return Format::jpeg;
  if (e == "gif") return Format::gif;
  if (e == "webp") return Format::webp;
  if (e == "bmp") return Format::bmp;
  if (e == "tif" || e == "tiff") return Format::tiff;
  return std::nullopt;
}

namespace detail {

Outcome<void> read_exact(const Source& source, std::uint64_t offset, std::span<std::uint8_t> out,
                         Format format) {
  auto n = source.read_at(offset, out);
  if (!n) return fail(ErrorKind::io, n.error());
  // A failed read is an io error, while a successful but short one means the image itself is
  // truncated.
  if (*n != out.size()) return malformed(format, "unexpected end of data");
  return {};
}

Outcome<void> check_dimensions(Size size, const Limits& limits) {
  if (size.width > limits.max_width || size.height > limits.max_height ||
      std::uint64_t{size.width} * size.height > limits.max_pixels)
    return fail(ErrorKind::dimension_limit, std::string(kDimensionLimitText));
  return {};
}

Outcome<std::uint64_t> check_allocation(Size size, std::uint64_t extra, const Limits& limits) {
  // width and height are below 2^32, so 4·w·h fits below 2^66: compute in two steps.
  unsigned __int128 need = static_cast<unsigned __int128>(size.width) * size.height * 4u + extra;
  if (need > limits.max_alloc) return fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  // Lossless, since `need` is at most max_alloc here; jpeg_decode relies on that bound when it
  // subtracts the result from max_alloc.
  return static_cast<std::uint64_t>(need);
}

Outcome<Image> allocate(Size size) {
  Image image;
  image.width = size.width;
  image.height = size.height;
  try {
    // No limit is consulted here, so check_allocation belongs before this call, as in jpeg_decode.
    // A 4000 × 3000 picture takes 48,000,000 bytes.
    image.rgba.resize(static_cast<std::size_t>(size.width) * size.height * 4u);
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  } catch (const std::length_error&) {
    return fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  }
  return image;
}

}  // namespace detail

Outcome<Size> read_header(Format format, const Source& source, const Limits& limits) {
  Outcome<Size> size;
  try {
    switch (format) {
      case Format::png: size = detail::png_header(source, limits); break;
      case Format::jpeg: size = detail::jpeg_header(source, limits); break;
      case Format::gif: size = detail::gif_header(source); break;
      case Format::webp: size = detail::webp_header(source); break;
      case Format::bmp: size = detail::bmp_header(source); break;
      case Format::tiff: size = detail::tiff_header(source, limits); break;
    }
  } catch (const std::bad_alloc&) {
    return detail::fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  }
  if (!size) return size;
  // Some header readers take no limits and jpeg_header ignores its own, so the check is made here
  // for whichever format was read.
  KD_TRY(detail::check_dimensions(*size, limits));
  return size;
}

Outcome<Image> decode(Format format, const Source& source, const Limits& limits,
                      bool apply_recorded_orientation) {
  try {
    Outcome<Image> image;
    switch (format) {
      case Format::png: image = detail::png_decode(source, limits); break;
      case Format::jpeg: image = detail::jpeg_decode(source, limits); break;
      case Format::gif: image = detail::gif_decode(source, limits); break;
      case Format::webp: image = detail::webp_decode(source, limits); break;
      case Format::bmp: image = detail::bmp_decode(source, limits); break;
      case Format::tiff: image = detail::tiff_decode(source, limits); break;
    }
    if (!image || !apply_recorded_orientation) return image;
    // Stays inside the try so that an allocation failing while the picture is turned also becomes
    // memory_limit. Moving hands over the pixel buffer without a copy.
    return detail::upright(format, source, std::move(*image));
  } catch (const std::bad_alloc&) {
    return detail::fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  } catch (const std::length_error&) {
    return detail::fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  }
}

}  // namespace kd::imaging
