// WebP through libwebp: header, and decode of a still image or of the first frame of an
// animation (composited on its canvas by libwebpdemux).
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <vector>

#include "core/result.hpp"
#include "imaging/imaging.hpp"
#include "imaging/internal.hpp"

namespace kd::imaging::detail {
namespace {

std::string_view status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "unexpected end of data";
  }
  return "unknown error";
}

std::unexpected<Error> failure(VP8StatusCode status) {
  if (status == VP8_STATUS_OUT_OF_MEMORY) return fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  if (status == VP8_STATUS_UNSUPPORTED_FEATURE) return unsupported(Format::webp, status_text(status));
  return malformed(Format::webp, status_text(status));
}

Outcome<WebPBitstreamFeatures> features(std::span<const std::uint8_t> data) {
  WebPBitstreamFeatures f;
  VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &f);
  if (status != VP8_STATUS_OK) return failure(status);
  return f;
}

}  // namespace

Outcome<Size> webp_header(const Source& source) {
  // Every layout names the size within its first 30 bytes (a VP8X header, or the first frame
  // header of a simple file); a little more covers odd chunk orders.
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(source.size(), 4096)));
  auto n = source.read_at(0, head);
  if (!n) return fail(ErrorKind::io, n.error());
  head.resize(*n);
  const auto f = KD_TRY(features(head));
  return Size{static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height)};
}

Outcome<Image> webp_decode(const Source& source, const Limits& limits) {
  const auto size = KD_TRY(webp_header(source));
  KD_TRY(check_dimensions(size, limits));
  // libwebp decodes from memory: a file is read whole, and its bytes count against the limit.
  std::vector<std::uint8_t> owned;
  std::span<const std::uint8_t> data;
  std::uint64_t held = 0;
  if (auto* memory = dynamic_cast<const MemorySource*>(&source)) {
    data = memory->bytes();
  } else {
    held = source.size();
  }
  // Lossless decoding keeps a full ARGB plane; an animation keeps two canvases.
  const std::uint64_t plane = std::uint64_t{size.width} * size.height * 4;
  KD_TRY(check_allocation(size, held + 2 * plane, limits));
  if (held) {
    owned.resize(static_cast<std::size_t>(held));
    KD_TRY(read_exact(source, 0, owned, Format::webp));
    data = owned;
  }
  const auto f = KD_TRY(features(data));

  if (f.has_animation) {
    WebPData whole{data.data(), data.size()};
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return malformed(Format::webp, "library version");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&whole, &options);
    if (!decoder) return malformed(Format::webp, "invalid animation");
    struct Closer {
      WebPAnimDecoder* d;
      ~Closer() { WebPAnimDecoderDelete(d); }
    } closer{decoder};
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(decoder, &info)) return malformed(Format::webp, "invalid animation");
    Size canvas{info.canvas_width, info.canvas_height};
    if (canvas != size) return malformed(Format::webp, "inconsistent canvas size");
    std::uint8_t* pixels = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder, &pixels, &timestamp) || !pixels)
      return malformed(Format::webp, "invalid first frame");
    auto image = KD_TRY(allocate(canvas));
    std::memcpy(image.rgba.data(), pixels, image.rgba.size());
    return image;
  }

  auto image = KD_TRY(allocate(size));
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return malformed(Format::webp, "library version");
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.rgba.data();
  config.output.u.RGBA.stride = static_cast<int>(size.width * 4);
  config.output.u.RGBA.size = image.rgba.size();
  VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return failure(status);
  return image;
}

}  // namespace kd::imaging::detail
