// The reduced copy of a big picture that the board shows (a rendition), paired with its floor:
// libpng decoding the same file's rows to RGBA and dropping them. Pictures: a 12,000 × 12,000 and
// a 20,000 × 4,000 two-colour PNG (one-bit palette, as small files of that size usually are) and a
// 6,000 × 6,000 RGB PNG of noise; with --small, pictures a tenth as wide and high (bench/run's
// smoke run).
//   build/bin/bench_imaging_rendition [--rounds N] [--side S] [--small]   (defaults: 5 rounds, side 1,024)
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/imaging.hpp"
#include "imaging/internal.hpp"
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

// `depth` 1 with a two-entry palette (bands of 1,000 rows) or 8 for RGB noise.
Bytes make_png(std::uint32_t width, std::uint32_t height, int depth) {
  const std::size_t stride = 1 + (depth == 1 ? (width + 7) / 8 : std::size_t{width} * 3);
  Bytes raw(stride * height, 0);
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = raw.data() + y * stride + 1;
    if (depth == 1) {
      if ((y / 1000) % 2 == 1) std::memset(row, 0xff, stride - 1);
    } else {
      for (std::size_t i = 0; i < stride - 1; ++i) row[i] = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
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

class Drop final : public kd::imaging::detail::RowSink {
 public:
  bool begin(kd::imaging::Size) override { return true; }
  void row(const std::uint8_t* rgba) override { last_ = rgba[0]; }
  std::uint8_t last_ = 0;
};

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
    int depth;
  };
  const kd::imaging::Limits limits{UINT32_MAX, UINT32_MAX, 1ull << 31};
  for (const Picture& p : {Picture{"12000x12000 1-bit", 12'000, 12'000, 1}, Picture{"20000x4000 1-bit", 20'000, 4'000, 1},
                           Picture{"6000x6000 RGB noise", 6'000, 6'000, 8}}) {
    const Bytes file = make_png(p.width / shrink, p.height / shrink, p.depth);
    kd::imaging::MemorySource source{std::span<const std::uint8_t>(file)};
    std::printf("\n%s%s (%zu bytes), rendition side %u, %d rounds\n", p.name, shrink > 1 ? ", a tenth of each side" : "",
                file.size(), side, rounds);
    kd::bench::Series floor{"libpng rows to RGBA", {}, {}};
    kd::bench::Series made{"rendition", {}, {}};
    for (int round = 0; round < rounds; ++round) {
      floor.time([&] {
        Drop drop;
        if (!kd::imaging::detail::png_decode_rows(source, limits, drop)) std::abort();
      });
      made.time([&] {
        kd::imaging::clear_rendition_cache();
        auto r = kd::imaging::rendition("bench", kd::imaging::Format::png, source, side, limits);
        if (!r || !r->png) std::abort();
      });
    }
    kd::bench::print_paired(floor, {made});
  }
}
