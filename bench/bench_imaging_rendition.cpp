// The reduced copy of a big picture that the board shows (a rendition), paired with its floor:
// libpng decoding the same file's rows to RGBA and dropping them. Pictures: a 12,000 × 12,000 and
// a 20,000 × 4,000 two-colour PNG (one-bit palette, as small files of that size usually are), a
// 12,000 × 12,000 RGB gradient (the reference-board benchmark's picture) and a 6,000 × 6,000 RGB
// PNG of noise; with --small, pictures a tenth as wide and high (bench/run's smoke run).
//   build/bin/bench_imaging_rendition [--rounds N] [--side S] [--small]   (defaults: 5 rounds, side 1,024)
#include <png.h>
#include <zlib.h>

#include <csetjmp>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/imaging.hpp"
#include "imaging/rendition.hpp"
#include "paired.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void chunk(Bytes& out, const char* type, const Bytes& data) {
  const auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  be32(static_cast<std::uint32_t>(data.size()));
  const std::size_t body = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  be32(static_cast<std::uint32_t>(crc32(0, out.data() + body, static_cast<uInt>(out.size() - body))));
}

enum class Kind { banded, noise, gradient };

// `banded`: one bit a pixel, a two-entry palette, bands of 1,000 rows; `noise`: 8-bit RGB noise;
// `gradient`: 8-bit RGB, every row the same horizontal gradient (filtered "up" after the first).
Bytes make_png(std::uint32_t width, std::uint32_t height, Kind kind) {
  const int depth = kind == Kind::banded ? 1 : 8;
  const std::size_t stride = 1 + (depth == 1 ? (width + 7) / 8 : std::size_t{width} * 3);
  Bytes raw(stride * height, 0);
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = raw.data() + y * stride + 1;
    if (kind == Kind::banded) {
      if ((y / 1000) % 2 == 1) std::memset(row, 0xff, stride - 1);
    } else if (kind == Kind::noise) {
      for (std::size_t i = 0; i < stride - 1; ++i) row[i] = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    } else if (y == 0) {
      for (std::size_t i = 0; i < stride - 1; ++i) row[i] = static_cast<std::uint8_t>(i * 255 / (stride - 1));
    } else {
      row[-1] = 2;  // up: the same as the row above
    }
  }
  uLongf size = compressBound(raw.size());
  Bytes packed(size);
  compress2(packed.data(), &size, raw.data(), raw.size(), 6);
  packed.resize(size);
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header(13, 0);
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    header[4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  header[8] = static_cast<std::uint8_t>(depth);
  header[9] = depth == 1 ? 3 : 2;
  chunk(out, "IHDR", header);
  if (depth == 1) chunk(out, "PLTE", {230, 90, 60, 60, 140, 220});
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  return out;
}

// The floor: libpng alone decoding the file's rows to 8-bit RGBA, one row buffer, rows dropped.
struct Reading {
  const Bytes* file;
  std::size_t at = 8;
};

void read_bytes(png_structp png, png_bytep out, size_t length) {
  auto* r = static_cast<Reading*>(png_get_io_ptr(png));
  if (r->at + length > r->file->size()) png_error(png, "unexpected end");
  std::memcpy(out, r->file->data() + r->at, length);
  r->at += length;
}

std::uint8_t libpng_rows(const Bytes& file) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Reading reading{&file};
  std::vector<std::uint8_t> row;
  std::uint8_t last = 0;
  if (setjmp(png_jmpbuf(png))) std::abort();
  png_set_read_fn(png, &reading, read_bytes);
  png_set_sig_bytes(png, 8);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  row.resize(png_get_rowbytes(png, info));
  for (std::uint32_t y = 0; y < png_get_image_height(png, info); ++y) {
    png_read_row(png, row.data(), nullptr);
    last ^= row[0];
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::uint32_t side = 1024;
  std::uint32_t shrink = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--small") shrink = 10;
    if (i + 1 == argc) break;
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--side") side = static_cast<std::uint32_t>(std::max(64, std::atoi(argv[i + 1])));
  }
  struct Picture {
    const char* name;
    std::uint32_t width, height;
    Kind kind;
  };
  const kd::imaging::Limits limits = kd::imaging::rendition_limits();
  std::uint8_t sink = 0;
  for (const Picture& p : {Picture{"12000x12000 1-bit", 12'000, 12'000, Kind::banded},
                           Picture{"20000x4000 1-bit", 20'000, 4'000, Kind::banded},
                           Picture{"12000x12000 RGB gradient", 12'000, 12'000, Kind::gradient},
                           Picture{"6000x6000 RGB noise", 6'000, 6'000, Kind::noise}}) {
    const Bytes file = make_png(p.width / shrink, p.height / shrink, p.kind);
    kd::imaging::MemorySource source{std::span<const std::uint8_t>(file)};
    std::printf("\n%s%s (%zu bytes), rendition side %u, %d rounds\n", p.name, shrink > 1 ? ", a tenth of each side" : "",
                file.size(), side, rounds);
    kd::bench::Series floor{"libpng rows to RGBA", {}, {}};
    kd::bench::Series made{"rendition", {}, {}};
    for (int round = 0; round < rounds; ++round) {
      floor.time([&] { sink ^= libpng_rows(file); });
      made.time([&] {
        kd::imaging::clear_rendition_cache();
        const kd::imaging::Wanted wanted{kd::imaging::Wanted::Fit::within, side, side};
        auto plan = kd::imaging::plan_rendition("bench", kd::imaging::Format::png, source, wanted, limits);
        if (!plan || plan->as_is) std::abort();
        auto r = kd::imaging::make_rendition(*plan, kd::imaging::Format::png, source, limits);
        if (!r || !*r) std::abort();
      });
    }
    kd::bench::print_paired(floor, {made});
  }
  return sink == 0x5a ? 0 : 0;
}
