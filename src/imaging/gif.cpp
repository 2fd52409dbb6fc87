// GIF through giflib: the logical screen as the header, and the first frame placed on a
// transparent canvas of the screen's size.
#include <gif_lib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/result.hpp"
#include "imaging/imaging.hpp"
#include "imaging/internal.hpp"

namespace kd::imaging::detail {
namespace {

// Decodes the first image of a GIF onto a canvas of the logical screen's size. giflib pulls its
// bytes through on_read, which advances a position in the Reader, so records and lines have to be
// consumed in file order. A failed read is kept in the Reader, and failure reports it ahead of
// giflib's own code, so that an I/O error does not pass for damaged data. gif_header stops after
// open, while gif_decode walks the records up to the first image.
struct Reader {
  const Source* source = nullptr;
  std::uint64_t pos = 0;
  bool io_error = false;
  std::string io_message;
};

// The callback can only return a byte count, so the error text is left in the Reader and 0 is
// returned.
int on_read(GifFileType* gif, GifByteType* out, int length) {
  auto* r = static_cast<Reader*>(gif->UserData);
  if (length <= 0) return 0;
  auto n = r->source->read_at(r->pos, std::span<std::uint8_t>(out, static_cast<std::size_t>(length)));
  if (!n) {
    r->io_error = true;
    r->io_message = n.error();
    return 0;
  }
  r->pos += *n;
  return static_cast<int>(*n);
}

// Closes the decoder on each return path, including errors halfway through. After a failed open
// the pointer is null and there is nothing to close.
struct Handle {
  GifFileType* gif = nullptr;
  ~Handle() {
    if (gif) {
      int ignored = 0;
      DGifCloseFile(gif, &ignored);
    }
  }
};

std::unexpected<Error> failure(const Reader& r, int code) {
  if (r.io_error) return fail(ErrorKind::io, r.io_message);
  if (code == D_GIF_ERR_NOT_ENOUGH_MEM) return fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  const char* text = GifErrorString(code);
  return malformed(Format::gif, text ? text : "invalid data");
}

// giflib keeps the pointer to r, so r must stay in place for as long as h is open. Callers declare
// r first, so it is destroyed last.
Outcome<void> open(Handle& h, Reader& r, const Source& source) {
  r.source = &source;
  int code = 0;
  h.gif = DGifOpen(&r, on_read, &code);
  if (!h.gif) return failure(r, code);
  return {};
}

}  // namespace

Outcome<Size> gif_header(const Source& source) {
  Reader r;
  Handle h;
  KD_TRY(open(h, r, source));
  return Size{static_cast<std::uint32_t>(h.gif->SWidth), static_cast<std::uint32_t>(h.gif->SHeight)};
}

Outcome<Image> gif_decode(const Source& source, const Limits& limits) {
  Reader r;
  Handle h;
  KD_TRY(open(h, r, source));
  GifFileType* gif = h.gif;
  Size size{static_cast<std::uint32_t>(gif->SWidth), static_cast<std::uint32_t>(gif->SHeight)};
  KD_TRY(check_dimensions(size, limits));
  KD_TRY(check_allocation(size, 0, limits));
  if (size.width == 0 || size.height == 0) return malformed(Format::gif, "empty logical screen");

  // -1 matches no pixel, since indices run from 0 to 255.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return failure(r, gif->Error);
    if (type == TERMINATE_RECORD_TYPE) return malformed(Format::gif, "no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return failure(r, gif->Error);
      // block[0] is the length, so the flags are in block[1] and the transparent index in
      // block[4], valid only if the lowest flag bit is set. A later control block without that bit
      // clears an earlier index.
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4)
        transparent = (block[1] & 0x01) ? block[4] : -1;
      // The remaining sub-blocks must be read to the end, or the next record type would be taken
      // from the middle of the extension.
      while (block) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return failure(r, gif->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif) == GIF_ERROR) return failure(r, gif->Error);
    const GifImageDesc& desc = gif->Image;
    // The image's own colour table takes precedence over the screen's.
    const ColorMapObject* palette = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!palette) return malformed(Format::gif, "no colour table");
    const std::uint32_t fw = static_cast<std::uint32_t>(desc.Width);
    const std::uint32_t fh = static_cast<std::uint32_t>(desc.Height);
    // The frame's size is independent of the screen's, so its one byte per pixel is checked on top
    // of the canvas.
    KD_TRY(check_allocation(size, std::uint64_t{fw} * fh, limits));

    std::vector<GifPixelType> frame(std::size_t{fw} * fh);
    if (fw > 0 && fh > 0) {
      auto line = [&](std::uint32_t y) { return DGifGetLine(gif, frame.data() + std::size_t{y} * fw, static_cast<int>(fw)); };
      if (desc.Interlace) {
        // Interlaced lines arrive in four passes. For 10 rows the order is 0, 8, then 4, then 2,
        // 6, then 1, 3, 5, 7, 9.
        static constexpr std::uint32_t start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
          for (std::uint32_t y = start[pass]; y < fh; y += step[pass])
            if (line(y) == GIF_ERROR) return failure(r, gif->Error);
      } else {
        for (std::uint32_t y = 0; y < fh; ++y)
          if (line(y) == GIF_ERROR) return failure(r, gif->Error);
      }
    }

    auto image = KD_TRY(allocate(size));  // transparent black
    const std::uint32_t left = static_cast<std::uint32_t>(desc.Left);
    const std::uint32_t top = static_cast<std::uint32_t>(desc.Top);
    // The frame is clipped to the screen: at left 90 on a screen 100 wide, a 20-pixel row fills
    // columns 90 to 99. The 64-bit sums keep a large offset from wrapping back into range.
    for (std::uint32_t y = 0; y < fh && top + std::uint64_t{y} < size.height; ++y) {
      for (std::uint32_t x = 0; x < fw && left + std::uint64_t{x} < size.width; ++x) {
        const int index = frame[std::size_t{y} * fw + x];
        // An index outside the table has no colour to read; its pixel stays transparent.
        if (index >= palette->ColorCount) continue;
        const GifColorType& c = palette->Colors[index];
        std::uint8_t* p = image.rgba.data() + ((std::size_t{top} + y) * size.width + left + x) * 4;
        p[0] = c.Red;
        p[1] = c.Green;
        p[2] = c.Blue;
        p[3] = index == transparent ? 0 : 255;
      }
    }
    return image;
  }
}

}  // namespace kd::imaging::detail
