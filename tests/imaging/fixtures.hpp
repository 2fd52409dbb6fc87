#pragma once
// Image fixtures made in the test with the libraries' own encoders, and small hand-made files.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imaging/imaging.hpp"

namespace kd::imaging::testing {

using Bytes = std::vector<std::uint8_t>;

struct Rgba {
  std::uint8_t r, g, b, a;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// An image whose every pixel differs: r = x·7, g = y·11, b = (x + y)·3, a = 255 - x (mod 256).
Image gradient(std::uint32_t width, std::uint32_t height, bool opaque = false);
// An image of cells × cells blocks, each block one colour from `colours` (row-major).
Image blocks(std::uint32_t columns, std::uint32_t rows, std::uint32_t cell, const std::vector<Rgba>& colours);
Rgba pixel(const Image& image, std::uint32_t x, std::uint32_t y);

// The TIFF structure of an EXIF block holding only an Orientation tag (little or big endian).
Bytes exif_block(std::uint16_t orientation, bool big_endian = false);

Bytes png_bytes(const Image& image);
// A PNG with an eXIf chunk after IHDR; `with_identifier` prefixes the block with "Exif\0\0".
Bytes png_with_exif(const Image& image, const Bytes& block, bool with_identifier = false);
// A PNG made of the given chunks after the signature (each: type, data); CRCs are computed.
Bytes png_from_chunks(const std::vector<std::pair<std::string, Bytes>>& chunks);
// Written by libpng: Adam7 interlaced, 8-bit RGBA.
Bytes png_interlaced(const Image& image);
// zlib-compressed scanlines, each with filter byte 0.
Bytes png_idat(const Bytes& raw_rows);
Bytes png_ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t depth = 8, std::uint8_t colour = 6);

// quality 100, no chroma subsampling; an APP1 "Exif" segment when a block is given.
Bytes jpeg_bytes(const Image& image, std::optional<Bytes> exif = std::nullopt, bool progressive = false);
Bytes jpeg_grey_bytes(std::uint32_t width, std::uint32_t height, std::uint8_t value);
// A progressive grey JPEG of one DC scan followed by `ac_scans` copies of one AC scan of every
// coefficient (flat grey 128, or noise).
Bytes jpeg_grey_scans(std::uint32_t width, std::uint32_t height, int ac_scans, bool noisy = false);

// The first frame is `image` (all colours must fit one 256-entry palette); `transparent` marks a
// colour index as transparent; the logical screen may be larger than the frame.
Bytes gif_bytes(const Image& image, std::optional<int> transparent_index = std::nullopt,
                std::uint32_t screen_width = 0, std::uint32_t screen_height = 0, std::uint32_t left = 0,
                std::uint32_t top = 0, bool interlaced = false);

Bytes webp_lossless(const Image& image);
Bytes webp_lossy(const Image& image);
// A two-frame animation: `first`, then `second`.
Bytes webp_animation(const Image& first, const Image& second);
// An extended (VP8X) WebP around a lossless bitstream, with an EXIF chunk.
Bytes webp_with_exif(const Image& image, const Bytes& block);

// RGBA, 8 bits, one strip per row; an Orientation tag when given.
Bytes tiff_bytes(const Image& image, std::optional<std::uint16_t> orientation = std::nullopt);

// A TIFF written by libtiff in the given layout (the TIFF tag values), its samples a pattern of
// their position (or all 0); a palette picture gets a 16-bit colour map.
struct TiffLayout {
  std::uint32_t width = 16, height = 16;
  std::uint16_t photometric = 2;  // RGB
  std::uint16_t bits = 8;
  std::uint16_t samples = 3;
  std::vector<std::uint16_t> extras;  // the kinds of the extra samples
  std::uint16_t compression = 1;      // none
  std::uint16_t predictor = 1;
  std::uint16_t planar = 1;           // contiguous
  std::uint32_t rows_per_strip = 0;   // 0: one strip
  std::uint32_t tile = 0;             // the side of square tiles (a multiple of 16); 0: strips
  bool zeros = false;
};
Bytes tiff_with(const TiffLayout& layout);

// A TIFF directory that declares a size but holds no pixel data.
Bytes tiff_header_only(std::uint32_t width, std::uint32_t height);

// Hand-made BMP: a file header and a BITMAPINFOHEADER (40 bytes) followed by `extra` (masks or
// palette) and the pixel data.
Bytes bmp_file(std::int32_t width, std::int32_t height, std::uint16_t bpp, std::uint32_t compression,
               const Bytes& extra, const Bytes& pixels, std::uint32_t palette_count = 0,
               std::uint32_t header_size = 40);

void put_le16(Bytes& out, std::uint16_t v);
void put_le32(Bytes& out, std::uint32_t v);
void put_be32(Bytes& out, std::uint32_t v);

}  // namespace kd::imaging::testing
