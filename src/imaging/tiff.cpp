// TIFF through libtiff: the first directory's size, and its pixels through libtiff's RGBA reader.
// libtiff reads through our own procedures over the source, reports into this call's context
// (never to the process-wide handlers), and each single allocation it makes is capped.
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/result.hpp"
#include "imaging/imaging.hpp"
#include "imaging/internal.hpp"

namespace kd::imaging::detail {
namespace {

struct Client {
  const Source* source = nullptr;
  std::uint64_t pos = 0;
  bool io_error = false;
  char message[512] = {};
};

tmsize_t on_read(thandle_t handle, void* buffer, tmsize_t size) {
  auto* c = static_cast<Client*>(handle);
  if (size <= 0) return 0;
  auto n = c->source->read_at(c->pos, std::span<std::uint8_t>(static_cast<std::uint8_t*>(buffer),
                                                              static_cast<std::size_t>(size)));
  if (!n) {
    c->io_error = true;
    std::snprintf(c->message, sizeof c->message, "%s", n.error().c_str());
    return -1;
  }
  c->pos += *n;
  return static_cast<tmsize_t>(*n);
}

tmsize_t on_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t on_seek(thandle_t handle, toff_t offset, int whence) {
  auto* c = static_cast<Client*>(handle);
  switch (whence) {
    case SEEK_SET: c->pos = offset; break;
    case SEEK_CUR: c->pos += offset; break;
    case SEEK_END: c->pos = c->source->size() + offset; break;
    default: return static_cast<toff_t>(-1);
  }
  return c->pos;
}

int on_close(thandle_t) { return 0; }
toff_t on_size(thandle_t handle) { return static_cast<Client*>(handle)->source->size(); }
int on_map(thandle_t, void**, toff_t*) { return 0; }
void on_unmap(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* c = static_cast<Client*>(user);
  if (c->message[0] == '\0') std::vsnprintf(c->message, sizeof c->message, format, args);
  return 1;
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffHandle {
  TIFF* tif = nullptr;
  ~TiffHandle() {
    if (tif) TIFFClose(tif);
  }
};

std::unexpected<Error> failure(const Client& c, std::string_view fallback) {
  if (c.io_error) return fail(ErrorKind::io, c.message);
  return malformed(Format::tiff, c.message[0] ? std::string_view(c.message) : fallback);
}

Outcome<void> open(TiffHandle& h, Client& c, const Source& source, std::uint64_t max_single_alloc) {
  c.source = &source;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(max_single_alloc));
  TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, &c);
  TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, &c);
  h.tif = TIFFClientOpenExt("image", "rm", &c, on_read, on_write, on_seek, on_close, on_size, on_map,
                            on_unmap, options);
  TIFFOpenOptionsFree(options);
  if (!h.tif) return failure(c, "not a readable TIFF");
  return {};
}

Outcome<Size> size_of(TIFF* tif, const Client& c) {
  std::uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height))
    return failure(c, "missing image size");
  return Size{width, height};
}

std::uint64_t single_alloc(const Limits& limits) {
  return std::max<std::uint64_t>(std::min<std::uint64_t>(limits.max_alloc, INT64_MAX), 1u << 20);
}

}  // namespace

Outcome<Size> tiff_header(const Source& source, const Limits& limits) {
  Client c;
  TiffHandle h;
  KD_TRY(open(h, c, source, single_alloc(limits)));
  return size_of(h.tif, c);
}

Outcome<Image> tiff_decode(const Source& source, const Limits& limits) {
  Client c;
  TiffHandle h;
  KD_TRY(open(h, c, source, single_alloc(limits)));
  auto size = size_of(h.tif, c);
  if (!size) return std::unexpected(size.error());
  KD_TRY(check_dimensions(*size, limits));
  auto need = check_allocation(*size, 0, limits);
  if (!need) return std::unexpected(need.error());
  if (size->width == 0 || size->height == 0) return malformed(Format::tiff, "empty image");
  // libtiff's RGBA reader premultiplies unassociated alpha. Declared as associated it passes the
  // stored samples through unchanged; truly associated alpha is divided out below.
  bool premultiplied = false;
  {
    std::uint16_t count = 0;
    std::uint16_t* kinds = nullptr;
    std::uint16_t samples = 0;
    TIFFGetFieldDefaulted(h.tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    if (TIFFGetField(h.tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count >= 1) {
      if (kinds[0] == EXTRASAMPLE_UNASSALPHA) {
        std::vector<std::uint16_t> changed(kinds, kinds + count);
        changed[0] = EXTRASAMPLE_ASSOCALPHA;
        TIFFSetField(h.tif, TIFFTAG_EXTRASAMPLES, count, changed.data());
      } else if (kinds[0] == EXTRASAMPLE_ASSOCALPHA || samples > 3) {
        premultiplied = true;
      }
    }
  }

  char message[1024] = {};
  if (!TIFFRGBAImageOK(h.tif, message)) return unsupported(Format::tiff, message);
  TIFFRGBAImage reader;
  std::memset(&reader, 0, sizeof reader);
  if (!TIFFRGBAImageBegin(&reader, h.tif, 1, message)) return failure(c, message);
  struct Ender {
    TIFFRGBAImage* r;
    ~Ender() { TIFFRGBAImageEnd(r); }
  } ender{&reader};
  // Rows in the order the file stores them; the recorded orientation is applied afterwards,
  // like that of every other format.
  reader.req_orientation = reader.orientation;

  auto image = allocate(*size);
  if (!image) return std::unexpected(image.error());
  auto* raster = reinterpret_cast<std::uint32_t*>(image->rgba.data());
  if (!TIFFRGBAImageGet(&reader, raster, size->width, size->height)) return failure(c, "cannot read pixels");
  // libtiff packs each pixel as one 32-bit word (R in the low byte); spread it into bytes.
  std::uint8_t* p = image->rgba.data();
  const std::size_t n = std::size_t{size->width} * size->height;
  for (std::size_t i = 0; i < n; ++i, p += 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    p[0] = static_cast<std::uint8_t>(TIFFGetR(v));
    p[1] = static_cast<std::uint8_t>(TIFFGetG(v));
    p[2] = static_cast<std::uint8_t>(TIFFGetB(v));
    p[3] = static_cast<std::uint8_t>(TIFFGetA(v));
    if (premultiplied && p[3] != 0 && p[3] != 255) {
      const unsigned a = p[3];
      for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(std::min(255u, (p[k] * 255u + a / 2) / a));
    }
  }
  return image;
}

}  // namespace kd::imaging::detail
