// TIFF through libtiff: the first directory's size, and its pixels. The common layouts (grey,
// bilevel, palette, RGB, CMYK and JPEG-compressed YCbCr, samples stored together, in strips or
// tiles) are read row by row or by one row of tiles, so a reduced copy never holds the picture;
// the rest go through libtiff's RGBA reader, whole. Either way every buffer of the decode counts
// against the allocation limit: ours, libtiff's decoded strip or tile, and the compressed bytes it
// reads of one strip or tile. libtiff reads through our own procedures over the source, reports
// into this call's context (never to the process-wide handlers), and each single allocation it
// makes is capped.
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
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

// The compressed bytes libtiff holds of one strip or tile: the largest one declares, no more than
// the source holds (libtiff grows its buffer as the bytes arrive).
std::uint64_t raw_bytes(TIFF* tif, const Source& source) {
  const std::uint32_t count = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  // Past a million pieces, any one of them may be as large as the source.
  if (count > (1u << 20)) return source.size();
  std::uint64_t largest = 0;
  for (std::uint32_t i = 0; i < count && largest < source.size(); ++i)
    largest = std::max<std::uint64_t>(largest, TIFFGetStrileByteCount(tif, i));
  return std::min<std::uint64_t>(largest, source.size());
}

// What a codec keeps besides: zlib's and the other decoders' state, and libjpeg's tables and rows.
std::uint64_t codec_bytes(TIFF* tif) {
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  std::uint64_t bytes = 1u << 20;
  if (compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG) {
    std::uint32_t width = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    bytes += std::uint64_t{width} * 4 * 16;
  }
  return bytes;
}

// The bytes libtiff's RGBA reader needs besides the picture: one decoded strip or tile (one a
// sample plane when the planes are stored apart), the compressed bytes of one, and the codec's.
Outcome<std::uint64_t> whole_working_bytes(TIFF* tif, const Source& source) {
  std::uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  const tmsize_t piece = TIFFIsTiled(tif) ? TIFFTileSize(tif) : TIFFStripSize(tif);
  if (piece <= 0) return malformed(Format::tiff, "invalid strip or tile size");
  const std::uint64_t planes = planar == PLANARCONFIG_SEPARATE ? std::min<std::uint16_t>(samples, 4) : 1;
  return planes * static_cast<std::uint64_t>(piece) + raw_bytes(tif, source) + codec_bytes(tif);
}

// A layout read row by row: how each row's samples become the reduction's row.
struct Rows {
  enum class Kind { grey, palette, rgb, cmyk } kind = Kind::grey;
  int bits = 8;
  int samples = 1;          // stored samples a pixel
  bool alpha = false;       // the first extra sample is alpha
  bool associated = false;  // and the colours are premultiplied by it
  RowLayout layout;         // what the reduction gets: indices (1), RGB (3) or RGBA (4)
};

std::uint8_t to8(std::uint16_t v) { return static_cast<std::uint8_t>((v + 128u) / 257u); }

// The layouts read row by row; nothing for the others (libtiff's RGBA reader takes them whole).
std::optional<Rows> row_layout(TIFF* tif) {
  std::uint16_t planar = PLANARCONFIG_CONTIG, samples = 1, bits = 1, format = SAMPLEFORMAT_UINT, photometric = 0,
                compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return std::nullopt;
  if ((planar != PLANARCONFIG_CONTIG && samples > 1) || format != SAMPLEFORMAT_UINT || samples == 0) return std::nullopt;
  std::uint16_t extras = 0;
  std::uint16_t* kinds = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extras, &kinds);
  Rows r;
  r.bits = bits;
  r.samples = samples;
  for (auto& entry : r.layout.palette) entry = {0, 0, 0, 255};
  const int colours = samples - extras;
  switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE: {
      if (colours != 1 || (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16)) return std::nullopt;
      if (bits < 8 && samples != 1) return std::nullopt;
      r.kind = Rows::Kind::grey;
      const bool white = photometric == PHOTOMETRIC_MINISWHITE;
      const int top = bits >= 8 ? 255 : (1 << bits) - 1;
      for (int v = 0; v <= top; ++v) {
        const auto grey = static_cast<std::uint8_t>((white ? top - v : v) * 255 / top);
        r.layout.palette[static_cast<std::size_t>(v)] = {grey, grey, grey, 255};
      }
      break;
    }
    case PHOTOMETRIC_PALETTE: {
      if (samples != 1 || (bits != 1 && bits != 2 && bits != 4 && bits != 8)) return std::nullopt;
      std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
      if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) return std::nullopt;
      const int n = 1 << bits;
      // Colour maps are 16-bit; some writers put 8-bit values in them.
      bool wide = false;
      for (int i = 0; i < n; ++i) wide = wide || red[i] >= 256 || green[i] >= 256 || blue[i] >= 256;
      for (int i = 0; i < n; ++i) {
        auto c = [&](std::uint16_t v) { return static_cast<std::uint8_t>(wide ? v >> 8 : v); };
        r.layout.palette[static_cast<std::size_t>(i)] = {c(red[i]), c(green[i]), c(blue[i]), 255};
      }
      r.kind = Rows::Kind::palette;
      break;
    }
    case PHOTOMETRIC_RGB:
      if (colours < 3 || (bits != 8 && bits != 16)) return std::nullopt;
      r.kind = Rows::Kind::rgb;
      break;
    case PHOTOMETRIC_YCBCR:
      // JPEG-compressed: libjpeg gives RGB.
      if (compression != COMPRESSION_JPEG || samples != 3 || bits != 8) return std::nullopt;
      if (!TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) return std::nullopt;
      r.kind = Rows::Kind::rgb;
      break;
    case PHOTOMETRIC_SEPARATED: {
      std::uint16_t inks = INKSET_CMYK;
      TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inks);
      if (inks != INKSET_CMYK || colours != 4 || bits != 8) return std::nullopt;
      r.kind = Rows::Kind::cmyk;
      break;
    }
    default: return std::nullopt;
  }
  // Alpha as libtiff's RGBA reader takes it: the first extra sample, premultiplied unless it says
  // otherwise.
  if (extras >= 1 && r.kind != Rows::Kind::cmyk && r.kind != Rows::Kind::palette && bits >= 8) {
    if (kinds[0] == EXTRASAMPLE_UNASSALPHA) {
      r.alpha = true;
    } else if (kinds[0] == EXTRASAMPLE_ASSOCALPHA || (kinds[0] == EXTRASAMPLE_UNSPECIFIED && samples > 3)) {
      r.alpha = r.associated = true;
    }
  } else if (extras == 0 && r.kind == Rows::Kind::rgb && samples == 4) {
    r.alpha = true;  // four samples without a word on the fourth: libtiff takes it for alpha
  }
  r.layout.channels = r.alpha ? 4 : (r.kind == Rows::Kind::grey || r.kind == Rows::Kind::palette) ? 1 : 3;
  return r;
}

// One stored row to the reduction's row.
void convert(const Rows& r, const std::uint8_t* in, std::uint32_t width, std::uint8_t* out) {
  const bool wide = r.bits == 16;
  auto sample = [&](std::uint32_t x, int s) -> std::uint8_t {
    const std::size_t i = std::size_t{x} * static_cast<std::size_t>(r.samples) + static_cast<std::size_t>(s);
    if (!wide) return in[i];
    std::uint16_t v;
    std::memcpy(&v, in + 2 * i, 2);
    return to8(v);
  };
  if (r.layout.channels == 1) {
    if (r.bits < 8) {
      const unsigned mask = (1u << r.bits) - 1;
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::size_t bit = std::size_t{x} * static_cast<std::size_t>(r.bits);
        out[x] = static_cast<std::uint8_t>((in[bit / 8] >> (8 - r.bits - bit % 8)) & mask);
      }
    } else {
      for (std::uint32_t x = 0; x < width; ++x) out[x] = sample(x, 0);
    }
    return;
  }
  for (std::uint32_t x = 0; x < width; ++x) {
    std::uint8_t rgb[3];
    switch (r.kind) {
      case Rows::Kind::grey: rgb[0] = rgb[1] = rgb[2] = r.layout.palette[sample(x, 0)][0]; break;
      case Rows::Kind::cmyk: {
        const unsigned k = 255u - sample(x, 3);
        for (int c = 0; c < 3; ++c) rgb[c] = static_cast<std::uint8_t>(k * (255u - sample(x, c)) / 255u);
        break;
      }
      default:
        for (int c = 0; c < 3; ++c) rgb[c] = sample(x, c);
        break;
    }
    if (r.layout.channels == 3) {
      std::memcpy(out + std::size_t{x} * 3, rgb, 3);
      continue;
    }
    std::uint8_t* p = out + std::size_t{x} * 4;
    const int colours = r.kind == Rows::Kind::grey ? 1 : 3;
    const unsigned a = sample(x, colours);
    for (int c = 0; c < 3; ++c) {
      p[c] = rgb[c];
      if (r.associated && a != 0 && a != 255) p[c] = static_cast<std::uint8_t>(std::min(255u, (rgb[c] * 255u + a / 2) / a));
    }
    p[3] = static_cast<std::uint8_t>(a);
  }
}

// The bytes a row-by-row decode needs besides the reduction: the stored row (or row of tiles and
// one tile), our converted row, the compressed bytes of one strip or tile, the codec's.
std::uint64_t row_working_bytes(TIFF* tif, const Source& source, const Rows& rows, std::uint32_t width) {
  std::uint64_t stored = static_cast<std::uint64_t>(std::max<tmsize_t>(TIFFScanlineSize(tif), 0));
  if (TIFFIsTiled(tif)) {
    std::uint32_t tile_height = 0;
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_height);
    stored = stored * tile_height + static_cast<std::uint64_t>(std::max<tmsize_t>(TIFFTileSize(tif), 0));
  }
  return stored + std::uint64_t{width} * static_cast<std::uint64_t>(rows.layout.channels) + raw_bytes(tif, source) +
         codec_bytes(tif);
}

Outcome<std::vector<std::uint8_t>> buffer(std::uint64_t bytes) {
  try {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(bytes));
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  } catch (const std::length_error&) {
    return fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  }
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
  if (size->width == 0 || size->height == 0) return malformed(Format::tiff, "empty image");
  auto working = whole_working_bytes(h.tif, source);
  if (!working) return std::unexpected(working.error());
  auto need = check_allocation(*size, *working, limits);
  if (!need) return std::unexpected(need.error());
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

Outcome<void> tiff_decode_rows(const Source& source, const Limits& limits, Budget& budget, RowSink& sink) {
  Client c;
  TiffHandle h;
  KD_TRY(open(h, c, source, std::min(single_alloc(limits), std::max<std::uint64_t>(budget.left(), 1))));
  auto size = size_of(h.tif, c);
  if (!size) return std::unexpected(size.error());
  KD_TRY(check_dimensions(*size, limits));
  if (size->width == 0 || size->height == 0) return malformed(Format::tiff, "empty image");
  auto rows = row_layout(h.tif);
  if (!rows) return unsupported(Format::tiff, "layout read whole");
  if (!budget.take(row_working_bytes(h.tif, source, *rows, size->width)))
    return fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  const auto scanline = static_cast<std::uint64_t>(std::max<tmsize_t>(TIFFScanlineSize(h.tif), 0));
  const std::uint64_t needed = (std::uint64_t{size->width} * static_cast<std::uint64_t>(rows->samples) *
                                    static_cast<std::uint64_t>(rows->bits) + 7) / 8;
  if (scanline < needed) return malformed(Format::tiff, "row shorter than its pixels");
  auto out = buffer(std::uint64_t{size->width} * static_cast<std::uint64_t>(rows->layout.channels));
  if (!out) return std::unexpected(out.error());
  if (!sink.begin(*size, rows->layout)) return {};
  if (!TIFFIsTiled(h.tif)) {
    auto line = buffer(scanline);
    if (!line) return std::unexpected(line.error());
    for (std::uint32_t y = 0; y < size->height; ++y) {
      if (TIFFReadScanline(h.tif, line->data(), y, 0) < 0) return failure(c, "cannot read pixels");
      convert(*rows, line->data(), size->width, out->data());
      if (!sink.row(out->data())) return {};
    }
    return {};
  }
  // Tiles: one row of them at a time, their rows laid side by side.
  std::uint32_t tile_width = 0, tile_height = 0;
  TIFFGetField(h.tif, TIFFTAG_TILEWIDTH, &tile_width);
  TIFFGetField(h.tif, TIFFTAG_TILELENGTH, &tile_height);
  const tmsize_t tile_size = TIFFTileSize(h.tif), tile_row = TIFFTileRowSize(h.tif);
  if (tile_width == 0 || tile_height == 0 || tile_size <= 0 || tile_row <= 0) return malformed(Format::tiff, "invalid tiles");
  const std::uint64_t piece = std::uint64_t{tile_width} * static_cast<std::uint64_t>(rows->samples) *
                              static_cast<std::uint64_t>(rows->bits) / 8;  // a tile row's bytes in a row
  if (static_cast<std::uint64_t>(tile_row) < piece ||
      static_cast<std::uint64_t>(tile_row) * tile_height > static_cast<std::uint64_t>(tile_size))
    return malformed(Format::tiff, "invalid tiles");
  auto band = buffer(scanline * tile_height);
  auto tile = buffer(static_cast<std::uint64_t>(tile_size));
  if (!band) return std::unexpected(band.error());
  if (!tile) return std::unexpected(tile.error());
  for (std::uint32_t top = 0; top < size->height; top += tile_height) {
    for (std::uint32_t left = 0; left < size->width; left += tile_width) {
      if (TIFFReadTile(h.tif, tile->data(), left, top, 0, 0) < 0) return failure(c, "cannot read pixels");
      const std::uint64_t at = std::uint64_t{left / tile_width} * piece;
      const std::uint64_t length = std::min<std::uint64_t>(piece, scanline - at);
      for (std::uint32_t y = 0; y < tile_height; ++y)
        std::memcpy(band->data() + y * scanline + at, tile->data() + std::uint64_t{y} * static_cast<std::uint64_t>(tile_row),
                    static_cast<std::size_t>(length));
    }
    for (std::uint32_t y = 0; y < tile_height && top + y < size->height; ++y) {
      convert(*rows, band->data() + y * scanline, size->width, out->data());
      if (!sink.row(out->data())) return {};
    }
  }
  return {};
}

Outcome<std::uint64_t> tiff_working_bytes(const Source& source, const Limits& limits) {
  Client c;
  TiffHandle h;
  KD_TRY(open(h, c, source, single_alloc(limits)));
  auto size = size_of(h.tif, c);
  if (!size) return std::unexpected(size.error());
  if (auto rows = row_layout(h.tif)) return row_working_bytes(h.tif, source, *rows, size->width);
  auto working = whole_working_bytes(h.tif, source);
  if (!working) return std::unexpected(working.error());
  return *working + std::uint64_t{size->width} * size->height * 4;
}

}  // namespace kd::imaging::detail
