/*
 * Builds the pictures and encoded files that the imaging tests read, all as byte vectors in
 * memory. Pictures are unpadded RGBA rows from gradient or blocks, and the encoders point straight
 * into them. Well-formed files come from the format libraries; files whose header, chunk or
 * metadata a test must control are put together byte by byte with the put_ helpers, which append
 * to a growing buffer in the byte order their name gives. The TIFF writers go through a temporary
 * file, because libtiff is opened by name here, and remove it after reading it back. No state is
 * kept between calls, so equal arguments build the same picture.
 */
#include "imaging/fixtures.hpp"

#include <gif_lib.h>
#include <png.h>
#include <webp/mux.h>
#include <stdio.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstddef>
// jpeglib.h needs size_t and FILE first.
#include <jpeglib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kd::imaging::testing {

// Low byte first: 0x010F becomes 0F 01.
void put_le16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Shifts by 0, 8, 16 and 24, so 40 becomes 28 00 00 00.
void put_le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The same shifts from the top down, so 13 becomes 00 00 00 0D.
void put_be32(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
static void put_be16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Values wrap modulo 256. The factors 7 and 11 are odd, so red differs between any two columns
// less than 256 apart and green between any two such rows; a shifted, swapped or repeated row or
// column therefore shows up in a comparison. Unless opaque, alpha falls by one per column, reaches
// 0 at x = 255 and starts again at 255.
Image gradient(std::uint32_t width, std::uint32_t height, bool opaque) {
  Image image{width, height, Bytes(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = image.rgba.data() + (std::size_t{y} * width + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 7);
      p[1] = static_cast<std::uint8_t>(y * 11);
      p[2] = static_cast<std::uint8_t>((x + y) * 3);
      p[3] = opaque ? 255 : static_cast<std::uint8_t>(255 - x);
    }
  return image;
}

Image blocks(std::uint32_t columns, std::uint32_t rows, std::uint32_t cell, const std::vector<Rgba>& colours) {
  const std::uint32_t w = columns * cell, h = rows * cell;
  Image image{w, h, Bytes(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Colours are listed row by row. With 2 columns and a cell of 16, pixel (24, 8) gives 0 × 2
      // + 1, the second colour. at() throws when the list is shorter than columns × rows.
      const Rgba& c = colours.at((y / cell) * columns + x / cell);
      std::uint8_t* p = image.rgba.data() + (std::size_t{y} * w + x) * 4;
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = c.a;
    }
  return image;
}

// Does no bounds check: x and y must lie inside the picture, or the read goes to another row or
// past the buffer.
Rgba pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.rgba.data() + (std::size_t{y} * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Builds the TIFF structure that Exif data consists of, without the "Exif" identifier; the callers
// add that where their format wants it. The result is 38 bytes: an 8-byte header, the entry count,
// two 12-byte entries and the offset of the next IFD.
Bytes exif_block(std::uint16_t orientation, bool big_endian) {
  Bytes b;
  auto u16 = [&](std::uint16_t v) { big_endian ? put_be16(b, v) : put_le16(b, v); };
  auto u32 = [&](std::uint32_t v) { big_endian ? put_be32(b, v) : put_le32(b, v); };
  b.push_back(big_endian ? 'M' : 'I');
  b.push_back(big_endian ? 'M' : 'I');
  u16(42);
  u32(8);  // IFD0
  u16(2);  // two entries: a tag before Orientation, then Orientation
  // Each entry is tag, type, count and a 4-byte value field. Four ASCII bytes just fit that field,
  // so they stand in it directly instead of behind an offset. A reader has to step over this entry
  // to reach Orientation.
  u16(0x010F);  // Make, ASCII, 4 bytes inline
  u16(2);
  u32(4);
  b.insert(b.end(), {'K', 'D', 'X', 0});
  u16(0x0112);
  u16(3);
  u32(1);
  // One SHORT fills only the first two bytes of the value field, in either byte order. Writing it
  // as a 32-bit number would put it at the wrong end in a big-endian block, hence the separate
  // zero half.
  u16(orientation);
  u16(0);
  u32(0);  // no next IFD
  return b;
}

// Goes through encode_png, the encoder under test, and turns its error into an exception so that a
// failed fixture does not pass for a bad file.
Bytes png_bytes(const Image& image) {
  auto png = encode_png(image.width, image.height, image.rgba);
  if (!png) throw std::runtime_error(png.error());
  return *png;
}

// The 13 bytes of an IHDR; the last three are compression, filter and interlace method, all 0.
// Nothing is checked, so any mix of depth and colour type can be written.
Bytes png_ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour) {
  Bytes d;
  put_be32(d, width);
  put_be32(d, height);
  d.insert(d.end(), {depth, colour, 0, 0, 0});
  return d;
}

// Writes the chunks in the order given, with correct lengths and checksums but no check on their
// content. Each type must have four characters.
Bytes png_from_chunks(const std::vector<std::pair<std::string, Bytes>>& chunks) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (const auto& [type, data] : chunks) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    // Marks the position after the length field: the CRC covers type and data but not the length.
    const std::size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
  }
  return out;
}

Bytes png_with_exif(const Image& image, const Bytes& block, bool with_identifier) {
  Bytes png = png_bytes(image);
  Bytes data;
  // JPEG puts this identifier before the Exif block, whereas a PNG eXIf chunk normally starts with
  // the TIFF header. The flag produces the other variant for readers that accept both.
  if (with_identifier) data.insert(data.end(), {'E', 'x', 'i', 'f', 0, 0});
  data.insert(data.end(), block.begin(), block.end());
  Bytes chunk;
  put_be32(chunk, static_cast<std::uint32_t>(data.size()));
  chunk.insert(chunk.end(), {'e', 'X', 'I', 'f'});
  chunk.insert(chunk.end(), data.begin(), data.end());
  put_be32(chunk, static_cast<std::uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4))));
  // The signature (8) and IHDR (4 + 4 + 13 + 4) come first.
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());
  return png;
}

// libpng hands over its output in pieces; the io pointer is the Bytes that png_set_write_fn was
// given.
static void png_write_to(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
// Given a null flush function, libpng would use its default, which treats the io pointer as a
// FILE.
static void png_flush_none(png_structp) {}

// Uses libpng directly, since encode_png takes no interlace option.
Bytes png_interlaced(const Image& image) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_write_to, png_flush_none);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Adam7 goes over the picture seven times, so png_write_image needs a pointer to every row at
  // once. The pointers lead into the caller's picture, and the const_cast only satisfies the
  // signature.
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    rows[y] = const_cast<png_bytep>(image.rgba.data() + std::size_t{y} * image.width * 4);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Each raw row must already begin with its filter byte. compressBound gives the largest possible
// output; compress then stores the real length in size, and the buffer is cut to it.
Bytes png_idat(const Bytes& raw_rows) {
  uLongf size = compressBound(static_cast<uLong>(raw_rows.size()));
  Bytes out(size);
  compress(out.data(), &size, raw_rows.data(), static_cast<uLong>(raw_rows.size()));
  out.resize(size);
  return out;
}

// An opaque-looking result is all a JPEG can give: alpha in the picture is dropped. Exif, when
// given, is the bare TIFF block.
Bytes jpeg_bytes(const Image& image, std::optional<Bytes> exif, bool progressive) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = image.width;
  c.image_height = image.height;
  c.input_components = 4;
  // A libjpeg-turbo extension that takes four-byte pixels and ignores the fourth, so the picture's
  // rows can be passed as they are.
  c.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  // Overrides the chroma subsampling that jpeg_set_defaults has just chosen, so it must come after
  // it. Colour at full resolution keeps block edges and gradients close to the original, which
  // lets tests use small tolerances.
  for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  // libjpeg accepts extra markers only between jpeg_start_compress and the first scanline.
  if (exif) {
    Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), exif->begin(), exif->end());
    jpeg_write_marker(&c, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
  }
  while (c.next_scanline < c.image_height) {
    // jpeg_write_scanlines advances next_scanline, which both selects the row and ends the loop.
    JSAMPROW row = const_cast<JSAMPROW>(image.rgba.data() + std::size_t{c.next_scanline} * image.width * 4);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // out and size are final only after jpeg_finish_compress. The copy is made before the malloc'd
  // buffer is freed.
  Bytes bytes(out, out + size);
  std::free(out);
  return bytes;
}

Bytes jpeg_grey_bytes(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  // One row serves for every line, as the picture is flat.
  Bytes row(width, value);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes bytes(out, out + size);
  std::free(out);
  return bytes;
}

// Writes a two-scan progressive JPEG, then takes it apart and repeats its AC scan. The file
// becomes headers, DC scan, ac_scans copies of the AC scan and EOI; with 0 only the DC scan is
// left. This makes decoding work grow with the number of scans while the picture's size stays the
// same.
Bytes jpeg_grey_scans(std::uint32_t width, std::uint32_t height, int ac_scans, bool noisy) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  // One DC scan, then one AC scan of every coefficient at full precision.
  jpeg_scan_info script[2] = {{1, {0, 0, 0, 0}, 0, 0, 0, 0}, {1, {0, 0, 0, 0}, 1, 63, 0, 0}};
  // The script replaces the default scan layout and must be set before jpeg_start_compress.
  // libjpeg keeps the pointer, so the array has to outlive the compression.
  c.scan_info = script;
  c.num_scans = 2;
  jpeg_start_compress(&c, TRUE);
  // Without noise every sample stays at 128, which leaves all coefficients zero and the scans
  // tiny.
  Bytes row(width, 128);
  std::uint32_t state = 12345;
  while (c.next_scanline < c.image_height) {
    if (noisy) {
      for (auto& v : row) {
        // A linear congruential generator with a fixed seed, so every run gives the same file.
        // Overflow wraps modulo 2^32, and the top byte is used because the low bits of such a
        // generator repeat quickly.
        state = state * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(state >> 24);
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes bytes(out, out + size);
  std::free(out);
  // The segments up to the first SOS have lengths; its entropy-coded data ends at the first 0xFF
  // followed by neither a stuffed 0 nor a restart marker. What follows up to EOI (the AC scan's
  // table and scan) is repeated.
  std::size_t at = 2;
  while (!(bytes.at(at) == 0xFF && bytes.at(at + 1) == 0xDA)) at += 2 + (std::size_t{bytes.at(at + 2)} << 8 | bytes.at(at + 3));
  // Steps over the SOS header: two marker bytes plus a big-endian length that counts itself. For
  // one component that length is 8, so the scan data starts 10 bytes on.
  at += 2 + (std::size_t{bytes.at(at + 2)} << 8 | bytes.at(at + 3));
  while (!(bytes.at(at) == 0xFF && bytes.at(at + 1) != 0 && (bytes.at(at + 1) < 0xD0 || bytes.at(at + 1) > 0xD7))) ++at;
  if (bytes.size() < 2 || bytes[bytes.size() - 2] != 0xFF || bytes.back() != 0xD9) throw std::runtime_error("no EOI");
  // The unit starts at the marker after the DC data and leaves out the two EOI bytes, which are
  // added back once after the last copy.
  const Bytes unit(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end() - 2);
  bytes.resize(at);
  for (int i = 0; i < ac_scans; ++i) bytes.insert(bytes.end(), unit.begin(), unit.end());
  bytes.insert(bytes.end(), {0xFF, 0xD9});
  return bytes;
}

// giflib takes any count other than length as a failed write.
static int gif_write(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

Bytes gif_bytes(const Image& image, std::optional<int> transparent_index, std::uint32_t screen_width,
                std::uint32_t screen_height, std::uint32_t left, std::uint32_t top, bool interlaced) {
  // Palette: colours in order of first appearance.
  std::vector<Rgba> colours;
  Bytes indices(std::size_t{image.width} * image.height);
  // Numbers the colours in order of first appearance, which is what transparent_index refers to:
  // in a red and blue picture starting with red, blue is 1.
  for (std::size_t i = 0; i < indices.size(); ++i) {
    Rgba c = pixel(image, static_cast<std::uint32_t>(i % image.width), static_cast<std::uint32_t>(i / image.width));
    // Palette entries have no alpha, so pixels that differ only in alpha share one entry.
    c.a = 255;
    std::size_t k = 0;
    while (k < colours.size() && !(colours[k] == c)) ++k;
    if (k == colours.size()) colours.push_back(c);
    // Checked before the index is narrowed to a byte; the 257th colour would otherwise wrap to 0.
    if (k > 255) throw std::runtime_error("too many colours for a GIF");
    indices[i] = static_cast<std::uint8_t>(k);
  }
  // A GIF colour table has a power of two entries, at least 2. Five colours give depth 3 and a
  // table of 8.
  int depth = 1;
  while ((1 << depth) < static_cast<int>(colours.size())) ++depth;
  ColorMapObject* map = GifMakeMapObject(1 << depth, nullptr);
  for (std::size_t k = 0; k < colours.size(); ++k) map->Colors[k] = {colours[k].r, colours[k].g, colours[k].b};
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &error);
  // The transparency extension belongs to GIF89a. The version has to be set before
  // EGifPutScreenDesc, which writes the signature.
  EGifSetGifVersion(gif, true);
  // A screen side of 0 means the picture's own side.
  EGifPutScreenDesc(gif, static_cast<int>(screen_width ? screen_width : image.width),
                    static_cast<int>(screen_height ? screen_height : image.height), depth, 0, map);
  if (transparent_index) {
    // Bit 0 of the first byte says that the index in the last byte is valid; the two bytes between
    // are the delay. The extension applies to the image that follows, so it goes before the image
    // descriptor.
    GifByteType gce[4] = {0x01, 0, 0, static_cast<GifByteType>(*transparent_index)};
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce);
  }
  EGifPutImageDesc(gif, static_cast<int>(left), static_cast<int>(top), static_cast<int>(image.width),
                   static_cast<int>(image.height), interlaced, nullptr);
  if (interlaced) {
    // giflib writes lines in the order it receives them, so the interlaced order is made here. For
    // 11 rows the passes are 0, 8; then 4; then 2, 6, 10; then 1, 3, 5, 7, 9.
    static constexpr std::uint32_t start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (std::uint32_t y = start[pass]; y < image.height; y += step[pass])
        EGifPutLine(gif, indices.data() + std::size_t{y} * image.width, static_cast<int>(image.width));
  } else {
    for (std::uint32_t y = 0; y < image.height; ++y)
      EGifPutLine(gif, indices.data() + std::size_t{y} * image.width, static_cast<int>(image.width));
  }
  EGifCloseFile(gif, &error);
  // EGifPutScreenDesc made its own copy of the map, so this one still has to be freed.
  GifFreeMapObject(map);
  return out;
}

Bytes webp_lossless(const Image& image) {
  std::uint8_t* out = nullptr;
  std::size_t size = WebPEncodeLosslessRGBA(image.rgba.data(), static_cast<int>(image.width),
                                            static_cast<int>(image.height), static_cast<int>(image.width * 4), &out);
  // libwebp returns the encoded size, and 0 stands for failure.
  if (size == 0) throw std::runtime_error("WebP encoding failed");
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// Quality 100 is still the lossy codec, so colours come back only approximately.
Bytes webp_lossy(const Image& image) {
  std::uint8_t* out = nullptr;
  std::size_t size = WebPEncodeRGBA(image.rgba.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                                    static_cast<int>(image.width * 4), 100, &out);
  if (size == 0) throw std::runtime_error("WebP encoding failed");
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// The canvas takes its size from the first picture, so the second must have the same size.
Bytes webp_animation(const Image& first, const Image& second) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(static_cast<int>(first.width), static_cast<int>(first.height), &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int timestamp = 0;
  for (const Image* frame : {&first, &second}) {
    WebPPicture picture;
    WebPPictureInit(&picture);
    // Set before the import so that the pixels are kept as ARGB; otherwise they would be converted
    // to YUV, which loses the exact colours lossless coding is meant to keep.
    picture.use_argb = 1;
    picture.width = static_cast<int>(frame->width);
    picture.height = static_cast<int>(frame->height);
    WebPPictureImportRGBA(&picture, frame->rgba.data(), static_cast<int>(frame->width * 4));
    WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  // A null frame marks the end. At 200 ms it gives the second frame, which began at 100, its
  // duration.
  WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(encoder, &data);
  Bytes bytes(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  // data was initialised empty, so an assembly that produced nothing ends up here.
  if (bytes.empty()) throw std::runtime_error("WebP animation failed");
  return bytes;
}

// Rewraps a simple lossless file in the extended layout, since metadata needs a VP8X chunk in
// front: VP8X, then the original VP8L chunk, then EXIF.
Bytes webp_with_exif(const Image& image, const Bytes& block) {
  Bytes simple = webp_lossless(image);
  // simple: "RIFF" size "WEBP" then one "VP8L" chunk.
  Bytes body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  // The payload is one flag byte, three reserved bytes and two 24-bit sides, 10 bytes in all.
  put_le32(body, 10);
  body.push_back(0x08 | 0x10);  // EXIF and alpha present
  body.insert(body.end(), {0, 0, 0});
  auto put24 = [&](std::uint32_t v) {
    for (int i = 0; i < 3; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // The sides are stored less one: 17 is written as 10 00 00.
  put24(image.width - 1);
  put24(image.height - 1);
  // Skips "RIFF", the size and "WEBP", 12 bytes that are written afresh for the new file.
  body.insert(body.end(), simple.begin() + 12, simple.end());
  body.insert(body.end(), {'E', 'X', 'I', 'F'});
  put_le32(body, static_cast<std::uint32_t>(block.size()));
  body.insert(body.end(), block.begin(), block.end());
  // RIFF chunks start at even offsets. The padding byte is not part of the chunk's own size, but
  // it does count in the RIFF size below.
  if (block.size() & 1) body.push_back(0);
  Bytes out = {'R', 'I', 'F', 'F'};
  put_le32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// mkstemp reserves a unique name, and the descriptor is closed because TIFFOpen opens the file
// again by name.
Bytes tiff_bytes(const Image& image, std::optional<std::uint16_t> orientation) {
  char name[] = "/tmp/kd-imaging-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp");
  close(fd);
  TIFF* tif = TIFFOpen(name, "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  // Declares the fourth sample as straight alpha. Marked as associated, it would tell readers that
  // the colours were already multiplied by it.
  std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
  // Sets only the tag; the rows are written unturned, and applying the orientation is left to the
  // reader.
  if (orientation) TIFFSetField(tif, TIFFTAG_ORIENTATION, *orientation);
  for (std::uint32_t y = 0; y < image.height; ++y)
    TIFFWriteScanline(tif, const_cast<std::uint8_t*>(image.rgba.data() + std::size_t{y} * image.width * 4), y, 0);
  // Closing writes the directory, so the file can be read back only after this.
  TIFFClose(tif);
  std::ifstream in(name, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(name);
  return bytes;
}

namespace {

// A sample depends only on its position and index, so no reference picture is needed. With 8 bits,
// x = 10, y = 20, s = 1 gives 70 + 260 + 29 + 5 = 364, masked to 108. The factors differ per axis,
// so swapped rows, columns or planes change the values.
std::uint32_t tiff_sample(const TiffLayout& l, std::uint32_t x, std::uint32_t y, std::uint32_t s) {
  if (l.zeros) return 0;
  if (l.bits == 16) return (x * 1031u + y * 2053u + s * 4099u + 77u) & 0xFFFFu;
  const std::uint32_t v = x * 7u + y * 13u + s * 29u + 5u;
  // Alpha (the last sample of a picture with extra samples) kept away from 0 and 255 now and then.
  return v & ((1u << l.bits) - 1u);
}

// The samples of pixels [left, left + count) of row y (plane `plane`, or all samples when -1),
// packed at the layout's depth; pixels past the picture's width are 0.
Bytes tiff_pack(const TiffLayout& l, std::uint32_t y, std::uint32_t left, std::uint32_t count, int plane) {
  Bytes out;
  std::uint32_t acc = 0;
  int filled = 0;
  for (std::uint32_t x = left; x < left + count; ++x) {
    for (std::uint32_t s = 0; s < l.samples; ++s) {
      if (plane >= 0 && s != static_cast<std::uint32_t>(plane)) continue;
      // Tiles at the right and bottom edges reach past the picture, and those positions are filled
      // with 0.
      const std::uint32_t v = x < l.width && y < l.height ? tiff_sample(l, x, y, s) : 0;
      if (l.bits == 16) {
        // Copied in the machine's own byte order, which is how libtiff expects 16-bit samples.
        const auto w = static_cast<std::uint16_t>(v);
        out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&w), reinterpret_cast<const std::uint8_t*>(&w) + 2);
      } else if (l.bits == 8) {
        out.push_back(static_cast<std::uint8_t>(v));
      } else {
        // Shallow samples are packed from the high bits down: at 4 bits, 5 and 12 make 0x5C. A
        // byte is emitted at exactly 8 bits, so the depth must be 1, 2 or 4.
        acc = acc << l.bits | v;
        filled += l.bits;
        if (filled == 8) {
          out.push_back(static_cast<std::uint8_t>(acc));
          acc = 0;
          filled = 0;
        }
      }
    }
  }
  // Rows end on a whole byte, with the leftover bits moved to the top: three 1-bit samples 1, 0, 1
  // give 0xA0.
  if (filled > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - filled)));
  return out;
}

}  // namespace

Bytes tiff_with(const TiffLayout& l) {
  char name[] = "/tmp/kd-imaging-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp");
  close(fd);
  TIFF* tif = TIFFOpen(name, "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, l.planar);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression);
  // The predictor tag belongs to certain codecs, so it is set after the compression and left out
  // for 1, which means none.
  if (l.predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, l.predictor);
  if (!l.extras.empty()) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(l.extras.size()), l.extras.data());
  // Lets libtiff take RGB rows and convert them to YCbCr itself, so tiff_pack can supply three
  // full samples per pixel.
  if (l.compression == COMPRESSION_JPEG && l.photometric == PHOTOMETRIC_YCBCR)
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  if (l.photometric == PHOTOMETRIC_PALETTE) {
    // TIFF palettes have 16-bit entries, 2^bits per channel. Entry 1 is 4099, 63482, 40009; larger
    // products wrap.
    std::vector<std::uint16_t> r(1u << l.bits), g(r.size()), b(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) {
      r[i] = static_cast<std::uint16_t>(i * 4099u);
      g[i] = static_cast<std::uint16_t>(65535u - i * 2053u);
      b[i] = static_cast<std::uint16_t>(i * 40009u);
    }
    TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  }
  // Separate planes store each sample in its own strips or tiles, so everything is written once
  // per sample. Otherwise a single pass packs all samples together, and tiff_pack gets -1.
  const int planes = l.planar == PLANARCONFIG_SEPARATE ? static_cast<int>(l.samples) : 1;
  if (l.tile != 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, l.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, l.tile);
    for (int p = 0; p < planes; ++p) {
      for (std::uint32_t top = 0; top < l.height; top += l.tile) {
        for (std::uint32_t left = 0; left < l.width; left += l.tile) {
          Bytes tile;
          // Runs the full tile height even below the picture, because TIFFWriteTile expects a
          // complete tile.
          for (std::uint32_t y = top; y < top + l.tile; ++y) {
            const Bytes row = tiff_pack(l, y, left, l.tile, planes > 1 ? p : -1);
            tile.insert(tile.end(), row.begin(), row.end());
          }
          TIFFWriteTile(tif, tile.data(), left, top, 0, static_cast<std::uint16_t>(p));
        }
      }
    }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.rows_per_strip == 0 ? l.height : l.rows_per_strip);
    for (int p = 0; p < planes; ++p) {
      for (std::uint32_t y = 0; y < l.height; ++y) {
        Bytes row = tiff_pack(l, y, 0, l.width, planes > 1 ? p : -1);
        TIFFWriteScanline(tif, row.data(), y, static_cast<std::uint16_t>(p));
      }
    }
  }
  TIFFClose(tif);
  std::ifstream in(name, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(name);
  return bytes;
}

// Declares any size in a file of a few bytes, so that sizes can be tested without pixels to match.
Bytes tiff_header_only(std::uint32_t width, std::uint32_t height) {
  // Little-endian TIFF, one IFD of eight entries, no pixel data behind the strip offset.
  Bytes b = {'I', 'I', 42, 0};
  put_le32(b, 8);
  put_le16(b, 8);
  // Every entry has a count of 1. A SHORT (type 3) takes the first half of the value field and the
  // rest is zero; a LONG (type 4) fills it. Callers keep the tags ascending, as TIFF requires.
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    put_le16(b, tag);
    put_le16(b, type);
    put_le32(b, 1);
    if (type == 3) {
      put_le16(b, static_cast<std::uint16_t>(value));
      put_le16(b, 0);
    } else {
      put_le32(b, value);
    }
  };
  entry(256, 4, width);
  entry(257, 4, height);
  entry(258, 3, 8);
  entry(262, 3, 1);    // black is zero
  entry(273, 4, 200);  // strip offset, beyond the end
  entry(277, 3, 1);
  entry(278, 4, 0xFFFFFFFFu);  // one strip for the whole image
  entry(279, 4, 1);
  // No further IFD. The file ends at 8 + 2 + 8 × 12 + 4 = 110 bytes, so the strip offset of 200
  // points past it.
  put_le32(b, 0);
  return b;
}

// extra is whatever stands between the header and the pixels, such as a palette or colour masks.
// Rows must come already padded to 4 bytes. None of the values is checked against the others.
Bytes bmp_file(std::int32_t width, std::int32_t height, std::uint16_t bpp, std::uint32_t compression,
               const Bytes& extra, const Bytes& pixels, std::uint32_t palette_count, std::uint32_t header_size) {
  Bytes out = {'B', 'M'};
  // The layout always has a 14-byte file header and a 40-byte info header. For 17 × 5 at 24 bits
  // the pixels start at 54 and the file size is 54 + 260 = 314.
  const std::uint32_t offset = 14 + 40 + static_cast<std::uint32_t>(extra.size());
  put_le32(out, offset + static_cast<std::uint32_t>(pixels.size()));
  put_le32(out, 0);
  put_le32(out, offset);
  // header_size changes only this field; the 40 bytes written stay the same, and a longer header
  // needs its remainder in extra.
  put_le32(out, header_size);
  put_le32(out, static_cast<std::uint32_t>(width));
  // The cast keeps the bit pattern, so a negative height, which means rows from the top down, is
  // stored in two's complement.
  put_le32(out, static_cast<std::uint32_t>(height));
  put_le16(out, 1);
  put_le16(out, bpp);
  put_le32(out, compression);
  put_le32(out, static_cast<std::uint32_t>(pixels.size()));
  put_le32(out, 2835);
  put_le32(out, 2835);
  put_le32(out, palette_count);
  put_le32(out, 0);
  out.insert(out.end(), extra.begin(), extra.end());
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

}  // namespace kd::imaging::testing
