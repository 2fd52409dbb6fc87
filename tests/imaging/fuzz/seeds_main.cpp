// Writes the seed pictures of the fuzz targets, one folder per target, made with the fixtures'
// encoders: small pictures of each kind and layout the readers take.
//   fuzz_seeds FOLDER
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "imaging/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kd::imaging;
using namespace kd::imaging::testing;

// Starts a chunk body with one big-endian word, to which the callers append the remaining fields.
Bytes be32(std::uint32_t v) {
  Bytes out;
  put_be32(out, v);
  return out;
}

// A 16 × 16 APNG: `declared` frames in its acTL, the given fcTL rectangles (left, top, width, height).
Bytes apng(std::uint32_t declared, const std::vector<std::array<std::uint32_t, 4>>& frames) {
  // Each row is a filter byte 0 and 16 RGBA pixels, 65 bytes in all; x * 16 reaches at most 240,
  // so it fits a byte.
  Bytes rows;
  for (int y = 0; y < 16; ++y) {
    rows.push_back(0);
    for (int x = 0; x < 16; ++x) rows.insert(rows.end(), {static_cast<std::uint8_t>(x * 16), 20, 30, 255});
  }
  std::vector<std::pair<std::string, Bytes>> chunks = {{"IHDR", png_ihdr(16, 16)}};
  // `declared` is written as given and not compared with `frames`, so a seed can announce more or
  // fewer frames than it holds. The 0 after it is the play count, meaning endless.
  Bytes actl = be32(declared);
  put_be32(actl, 0);
  chunks.emplace_back("acTL", actl);
  // fcTL and fdAT chunks share one numbering: with two frames the fcTLs take 0 and 1, and the fdAT
  // takes 2.
  std::uint32_t sequence = 0;
  for (const auto& f : frames) {
    Bytes fctl = be32(sequence++);
    // fcTL stores the size before the offset, hence the reordering: {4, 4, 8, 8} is written as 8,
    // 8, 4, 4.
    for (std::uint32_t v : {f[2], f[3], f[0], f[1]}) put_be32(fctl, v);
    // A delay of 1/10 second, then dispose and blend modes 0.
    fctl.insert(fctl.end(), {0, 1, 0, 10, 0, 0});
    chunks.emplace_back("fcTL", fctl);
  }
  chunks.emplace_back("IDAT", png_idat(rows));
  if (frames.size() > 1) {
    Bytes fdat = be32(sequence);
    // 264 bytes: 8 rows of one leading byte and 8 RGBA pixels, the size of the 8 × 8 second
    // rectangles used below.
    const Bytes data = png_idat(Bytes(8 * (1 + 8 * 4), 7));
    fdat.insert(fdat.end(), data.begin(), data.end());
    chunks.emplace_back("fdAT", fdat);
  }
  chunks.emplace_back("IEND", Bytes{});
  return png_from_chunks(chunks);
}

// The numbers are TIFF tag values. At 40 × 30, tiles of side 16 need a 3 × 2 grid whose right and
// bottom tiles are only partly covered by the picture.
TiffLayout tiff(std::uint16_t photometric, std::uint16_t bits, std::uint16_t samples, std::uint16_t compression,
                std::vector<std::uint16_t> extras = {}, std::uint32_t tile = 0) {
  TiffLayout l;
  l.width = 40;
  l.height = 30;
  l.photometric = photometric;
  l.bits = bits;
  l.samples = samples;
  l.compression = compression;
  l.extras = std::move(extras);
  l.tile = tile;
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds FOLDER\n");
    return 2;
  }
  const fs::path root = argv[1];
  const Image small = gradient(24, 17);
  const Image opaque = gradient(24, 17, true);
  std::map<std::string, std::vector<Bytes>> seeds;
  // One-byte indices that stay within 0 to 2, matching the three PLTE entries below; the single
  // tRNS byte gives index 0 alpha 128.
  Bytes palette_rows;
  for (int y = 0; y < 8; ++y) {
    palette_rows.push_back(0);
    for (int x = 0; x < 8; ++x) palette_rows.push_back(static_cast<std::uint8_t>((x + y) % 3));
  }
  seeds["png"] = {png_bytes(small), png_interlaced(small), png_with_exif(small, exif_block(6), true),
                  png_from_chunks({{"IHDR", png_ihdr(8, 8, 8, 3)},
                                   {"PLTE", {255, 0, 0, 0, 255, 0, 0, 0, 255}},
                                   {"tRNS", {128}},
                                   {"IDAT", png_idat(palette_rows)},
                                   {"IEND", {}}}),
                  png_from_chunks({{"IHDR", png_ihdr(8, 8, 16, 0)}, {"IDAT", png_idat(Bytes(8 * 17, 9))}, {"IEND", {}}})};
  // The last rectangle here runs from 12 to 20, past the 16-pixel canvas, and its acTL declares
  // one frame although two follow.
  seeds["apng"] = {apng(2, {{0, 0, 16, 16}, {4, 4, 8, 8}}), apng(0x7fffffffu, {{0, 0, 16, 16}}),
                   apng(1, {{0, 0, 16, 16}, {12, 12, 8, 8}}), png_bytes(small)};
  seeds["jpeg"] = {jpeg_bytes(opaque, exif_block(6)), jpeg_bytes(opaque, std::nullopt, true),
                   jpeg_grey_bytes(16, 16, 77), jpeg_grey_scans(16, 16, 12, true)};
  // The 16 × 16 gradient has 256 differing pixels, exactly what one palette can hold.
  seeds["gif"] = {gif_bytes(blocks(2, 2, 5, {{1, 1, 1, 255}, {2, 2, 2, 255}, {3, 3, 3, 255}, {4, 4, 4, 255}}), 2),
                  gif_bytes(gradient(16, 16, true), std::nullopt, 20, 20, 2, 3, true)};
  seeds["webp"] = {webp_lossless(small), webp_lossy(opaque), webp_with_exif(small, exif_block(3)),
                   webp_animation(gradient(8, 8), gradient(8, 8, true))};
  // The first is RLE8: a run of three, an end of line, three literal indices with a padding byte,
  // a (1, 1) skip and the end mark. Uncompressed rows are padded to 4 bytes, so two 24-bit pixels
  // take 8. A negative height stores rows top-down. In the last, 0x12 gives indices 1 and 2, the
  // latter beyond its two-entry palette.
  seeds["bmp"] = {bmp_file(5, 3, 8, 1, Bytes(16, 7), {3, 1, 0, 0, 0, 3, 1, 2, 3, 0, 0, 2, 1, 1, 0, 1}, 4),
                  bmp_file(2, 2, 24, 0, {}, Bytes(16, 9)), bmp_file(3, -2, 32, 0, {}, Bytes(24, 200)),
                  bmp_file(4, 4, 4, 0, Bytes(8, 100), Bytes(16, 0x12), 2)};
  seeds["tiff"] = {tiff_bytes(small, 5),
                   tiff_with(tiff(2, 8, 4, 8, {2})),
                   tiff_with(tiff(2, 16, 3, 5)),
                   tiff_with(tiff(1, 8, 2, 32773, {1})),
                   tiff_with(tiff(0, 1, 1, 4)),
                   tiff_with(tiff(3, 4, 1, 1)),
                   tiff_with(tiff(5, 8, 4, 1)),
                   tiff_with(tiff(6, 8, 3, 7)),
                   tiff_with(tiff(2, 8, 3, 1, {}, 16))};
  TiffLayout planes = tiff(2, 8, 3, 8);
  planes.planar = 2;
  seeds["tiff"].push_back(tiff_with(planes));
  // Takes the first seed of each kind, so these lists must be filled before this loop.
  for (const char* kind : {"png", "jpeg", "gif", "webp", "bmp", "tiff"}) {
    seeds["header"].push_back(seeds[kind].front());
    // The planner target reads two leading bytes as its request: 0x02 asks to fit within 256, 0x85
    // with 0x03 to cover 2048 × 512.
    for (std::uint8_t ask : {0x02, 0x85}) {
      Bytes prefixed = {ask, 0x03};
      prefixed.insert(prefixed.end(), seeds[kind].front().begin(), seeds[kind].front().end());
      seeds["planner"].push_back(prefixed);
    }
  }
  // A bare block, since the header target also hands its whole input to the EXIF block reader.
  seeds["header"].push_back(exif_block(8, true));
  for (const auto& [target, files] : seeds) {
    fs::create_directories(root / target);
    // Names follow list positions, so a rerun overwrites the same files, but leaves
    // higher-numbered ones behind if a list has become shorter.
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::ofstream(root / target / ("seed-" + std::to_string(i)), std::ios::binary)
          .write(reinterpret_cast<const char*>(files[i].data()), static_cast<std::streamsize>(files[i].size()));
    }
  }
  return 0;
}
