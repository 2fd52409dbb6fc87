// JPEG through libjpeg-turbo: header and decode to 8-bit RGBA (grey, YCbCr, RGB and CMYK/YCCK).
//
// libjpeg reports errors by longjmp. As in the PNG code, each function that calls into libjpeg
// sets its own jump point and keeps no object with a destructor alive across the calls.
// Working memory is bounded with max_memory_to_use: libjpeg-turbo has no backing store, so a
// decode that would need more fails with JERR_NO_BACKING_STORE, which we report as the memory limit.
// Time is bounded by the number of scans: a progressive picture's scans are all read before its
// first row, each one a pass over every block. libjpeg's progress monitor, called while it reads
// them and between rows, refuses a picture past kMaxJpegScans scans and ends a decode whose stop
// flag is set, by the same jump its errors take.
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/imaging.hpp"
#include "imaging/internal.hpp"

namespace kd::imaging::detail {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  int code;
  bool truncated_data;  // the entropy decoder ran out of data it needed
  bool cancelled;       // the stop flag was set
  bool too_many_scans;
};

struct Progress {
  jpeg_progress_mgr pub;
  const std::atomic<bool>* stop;
};

struct SourceManager {
  jpeg_source_mgr pub;
  const Source* source;
  std::uint64_t pos;
  bool eof;
  bool io_error;
  char io_message[256];
  JOCTET buffer[kChunk];
};

[[noreturn]] void on_error_exit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
  e->code = cinfo->err->msg_code;
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

void on_emit_message(j_common_ptr cinfo, int level) {
  if (level != -1) return;  // trace messages
  auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (cinfo->err->msg_code == JWRN_HIT_MARKER) e->truncated_data = true;
}

void on_output_message(j_common_ptr) {}

void on_progress(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
  const auto* p = reinterpret_cast<const Progress*>(cinfo->progress);
  if (p->stop != nullptr && p->stop->load(std::memory_order_relaxed)) {
    e->cancelled = true;
    std::longjmp(e->jump, 1);
  }
  if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans) {
    e->too_many_scans = true;
    std::longjmp(e->jump, 1);
  }
}

void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr cinfo) {
  auto* s = reinterpret_cast<SourceManager*>(cinfo->src);
  std::size_t got = 0;
  {
    auto n = s->source->read_at(s->pos, std::span<std::uint8_t>(s->buffer, kChunk));
    if (!n) {
      s->io_error = true;
      std::snprintf(s->io_message, sizeof s->io_message, "%s", n.error().c_str());
    } else {
      got = *n;
    }
  }
  if (got == 0) {
    // End of data: hand libjpeg an end-of-image marker, as its own readers do.
    s->eof = true;
    s->buffer[0] = 0xFF;
    s->buffer[1] = JPEG_EOI;
    got = 2;
  } else {
    s->pos += got;
  }
  s->pub.next_input_byte = s->buffer;
  s->pub.bytes_in_buffer = got;
  return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  auto* s = reinterpret_cast<SourceManager*>(cinfo->src);
  auto n = static_cast<std::size_t>(count);
  if (n <= s->pub.bytes_in_buffer) {
    s->pub.next_input_byte += n;
    s->pub.bytes_in_buffer -= n;
  } else {
    s->pos += n - s->pub.bytes_in_buffer;
    s->pub.bytes_in_buffer = 0;
  }
}

struct Decoder {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  Progress progress;
  SourceManager src;
  bool created = false;
  ~Decoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

bool create(Decoder* d, const Source* source, const std::atomic<bool>* stop) {
  std::memset(&d->cinfo, 0, sizeof d->cinfo);
  std::memset(&d->err, 0, sizeof d->err);
  std::memset(&d->progress, 0, sizeof d->progress);
  d->cinfo.err = jpeg_std_error(&d->err.pub);
  d->err.pub.error_exit = on_error_exit;
  d->err.pub.emit_message = on_emit_message;
  d->err.pub.output_message = on_output_message;
  if (setjmp(d->err.jump)) return false;
  jpeg_create_decompress(&d->cinfo);
  d->created = true;
  d->src.source = source;
  d->src.pos = 0;
  d->src.eof = false;
  d->src.io_error = false;
  d->src.io_message[0] = '\0';
  d->src.pub.init_source = init_source;
  d->src.pub.fill_input_buffer = fill_input_buffer;
  d->src.pub.skip_input_data = skip_input_data;
  d->src.pub.resync_to_restart = jpeg_resync_to_restart;
  d->src.pub.term_source = term_source;
  d->src.pub.bytes_in_buffer = 0;
  d->src.pub.next_input_byte = nullptr;
  d->cinfo.src = &d->src.pub;
  d->progress.pub.progress_monitor = on_progress;
  d->progress.stop = stop;
  d->cinfo.progress = &d->progress.pub;
  return true;
}

bool read_header(Decoder* d) {
  if (setjmp(d->err.jump)) return false;
  jpeg_read_header(&d->cinfo, TRUE);
  return true;
}

// Starts the decode; CMYK and YCCK come out as CMYK, everything else as `space`.
bool start(Decoder* d, long memory, J_COLOR_SPACE space = JCS_EXT_RGBA) {
  if (setjmp(d->err.jump)) return false;
  d->cinfo.mem->max_memory_to_use = memory;
  switch (d->cinfo.jpeg_color_space) {
    case JCS_CMYK:
    case JCS_YCCK: d->cinfo.out_color_space = JCS_CMYK; break;
    default: d->cinfo.out_color_space = space; break;
  }
  jpeg_start_decompress(&d->cinfo);
  return true;
}

bool read_line(Decoder* d, std::uint8_t* row) {
  if (setjmp(d->err.jump)) return false;
  JSAMPROW rows[1] = {row};
  return jpeg_read_scanlines(&d->cinfo, rows, 1) == 1;
}

bool read_lines(Decoder* d, std::uint8_t* pixels, std::size_t stride) {
  if (setjmp(d->err.jump)) return false;
  while (d->cinfo.output_scanline < d->cinfo.output_height) {
    JSAMPROW row = pixels + std::size_t{d->cinfo.output_scanline} * stride;
    if (jpeg_read_scanlines(&d->cinfo, &row, 1) != 1) break;
  }
  return true;
}

std::unexpected<Error> failure(const Decoder& d) {
  if (d.err.cancelled) return fail(ErrorKind::cancelled, "cancelled");
  if (d.err.too_many_scans)
    return malformed(Format::jpeg, "more than " + std::to_string(kMaxJpegScans) + " scans");
  if (d.src.io_error) return fail(ErrorKind::io, d.src.io_message);
  if (d.err.code == JERR_NO_BACKING_STORE || d.err.code == JERR_OUT_OF_MEMORY)
    return fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  return malformed(Format::jpeg, d.err.message[0] ? d.err.message : "invalid data");
}

// CMYK or YCCK pixels as libjpeg gives them, in place to RGBA. Adobe writers store CMYK inverted
// (0 = full ink); others store it plain.
void cmyk_to_rgba(const Decoder& d, std::uint8_t* p, std::size_t pixels) {
  const bool inverted = d.cinfo.saw_Adobe_marker;
  for (std::size_t i = 0; i < pixels; ++i, p += 4) {
    unsigned c = p[0], m = p[1], y = p[2], k = p[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    p[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
    p[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    p[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    p[3] = 255;
  }
}

Outcome<std::unique_ptr<Decoder>> open_header(const Source& source, const std::atomic<bool>* stop = nullptr) {
  auto d = std::make_unique<Decoder>();
  if (!create(d.get(), &source, stop)) return failure(*d);
  if (!read_header(d.get())) return failure(*d);
  return d;
}

}  // namespace

Outcome<Size> jpeg_header(const Source& source, const Limits&) {
  auto d = open_header(source);
  if (!d) return std::unexpected(d.error());
  return Size{(*d)->cinfo.image_width, (*d)->cinfo.image_height};
}

Outcome<Image> jpeg_decode(const Source& source, const Limits& limits) {
  auto opened = open_header(source);
  if (!opened) return std::unexpected(opened.error());
  Decoder* d = opened->get();
  Size size{d->cinfo.image_width, d->cinfo.image_height};
  KD_TRY(check_dimensions(size, limits));
  auto need = check_allocation(size, 0, limits);
  if (!need) return std::unexpected(need.error());
  // libjpeg's working memory gets what the limit leaves after the pixels (at least 1 MiB, which
  // its fixed tables need).
  std::uint64_t left = limits.max_alloc - *need;
  if (left < (1u << 20)) return fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  long memory = static_cast<long>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(LONG_MAX)));
  if (!start(d, memory)) return failure(*d);
  if (d->cinfo.output_width != size.width || d->cinfo.output_height != size.height ||
      d->cinfo.output_components != 4)
    return unsupported(Format::jpeg, "colour space");
  auto image = allocate(size);
  if (!image) return std::unexpected(image.error());
  if (!read_lines(d, image->rgba.data(), std::size_t{size.width} * 4)) return failure(*d);
  if (d->cinfo.output_scanline < d->cinfo.output_height || (d->src.eof && d->err.truncated_data))
    return malformed(Format::jpeg, "unexpected end of data");
  if (d->cinfo.out_color_space == JCS_CMYK) cmyk_to_rgba(*d, image->rgba.data(), std::size_t{size.width} * size.height);
  return image;
}

Outcome<void> jpeg_decode_rows(const Source& source, const Limits& limits, Budget& budget, std::uint32_t min_width,
                               std::uint32_t min_height, RowSink& sink, const std::atomic<bool>* stop) {
  auto opened = open_header(source, stop);
  if (!opened) return std::unexpected(opened.error());
  Decoder* d = opened->get();
  Size size{d->cinfo.image_width, d->cinfo.image_height};
  if (auto o = check_dimensions(size, limits); !o) return std::unexpected(o.error());
  // The largest of libjpeg's reductions that keeps the rows at least the size asked for.
  unsigned denom = 1;
  while (denom < 8 && size.width / (denom * 2) >= std::max(min_width, 1u) &&
         size.height / (denom * 2) >= std::max(min_height, 1u))
    denom *= 2;
  d->cinfo.scale_num = 1;
  d->cinfo.scale_denom = denom;
  // Grey comes as one byte a pixel, colour as RGB, CMYK as four bytes turned into RGBA here.
  RowLayout layout;
  int channels = 3;
  J_COLOR_SPACE space = JCS_EXT_RGB;
  if (d->cinfo.jpeg_color_space == JCS_GRAYSCALE) {
    space = JCS_GRAYSCALE;
    channels = 1;
    for (int v = 0; v < 256; ++v) {
      const auto grey = static_cast<std::uint8_t>(v);
      layout.palette[static_cast<std::size_t>(v)] = {grey, grey, grey, 255};
    }
  } else if (d->cinfo.jpeg_color_space == JCS_CMYK || d->cinfo.jpeg_color_space == JCS_YCCK) {
    channels = 4;
  }
  layout.channels = channels;
  // Our row, then libjpeg's working memory out of what is left (its tables need about 1 MiB).
  const std::uint64_t row_bytes = std::uint64_t{size.width} * 4;  // at most, before the reduction
  if (!budget.take(row_bytes) || budget.left() < (1u << 20))
    return fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  long memory = static_cast<long>(std::min<std::uint64_t>(budget.left(), static_cast<std::uint64_t>(LONG_MAX)));
  if (!start(d, memory, space)) return failure(*d);
  if (d->cinfo.output_components != (channels == 4 ? 4 : channels)) return unsupported(Format::jpeg, "colour space");
  Size out{d->cinfo.output_width, d->cinfo.output_height};
  std::vector<std::uint8_t> row(std::size_t{out.width} * static_cast<std::size_t>(channels));
  if (!sink.begin(out, layout)) return {};
  while (d->cinfo.output_scanline < d->cinfo.output_height) {
    if (!read_line(d, row.data())) return failure(*d);
    if (d->cinfo.out_color_space == JCS_CMYK) cmyk_to_rgba(*d, row.data(), out.width);
    if (!sink.row(row.data())) return {};
  }
  if (d->src.eof && d->err.truncated_data) return malformed(Format::jpeg, "unexpected end of data");
  return {};
}

}  // namespace kd::imaging::detail

namespace kd::imaging::detail {

// The segments before the first frame header have lengths; a progressive frame's scans are found
// by their SOS markers, their entropy-coded data skipped up to the next marker (0xFF followed by
// neither a stuffed 0 nor a restart marker).
int jpeg_scan_count(const Source& source, int limit) {
  std::uint8_t buffer[64 * 1024];
  std::uint64_t start = 0;
  std::size_t filled = 0;
  auto byte_at = [&](std::uint64_t at) -> int {
    if (at < start || at >= start + filled) {
      auto n = source.read_at(at, buffer);
      if (!n || *n == 0) return -1;
      start = at;
      filled = *n;
    }
    return buffer[at - start];
  };
  if (byte_at(0) != 0xFF || byte_at(1) != 0xD8) return 0;
  std::uint64_t at = 2;
  bool progressive = false, in_scan = false;
  int scans = 0;
  for (;;) {
    int b = byte_at(at);
    if (b < 0) return scans;
    if (b != 0xFF) {
      if (!in_scan) return scans;  // not a marker where one must be
      // Entropy-coded data: on to the next 0xFF in what is read already, or past it.
      const auto* from = buffer + (at - start);
      const auto* found = static_cast<const std::uint8_t*>(std::memchr(from, 0xFF, filled - (at - start)));
      at = found != nullptr ? start + static_cast<std::uint64_t>(found - buffer) : start + filled;
      continue;
    }
    int marker = byte_at(at + 1);
    while (marker == 0xFF) marker = byte_at(++at + 1);  // fill bytes
    if (marker < 0) return scans;
    if (in_scan && (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7))) {
      at += 2;
      continue;
    }
    in_scan = false;
    if (marker == 0xD9) return scans;  // end of image
    const int high = byte_at(at + 2), low = byte_at(at + 3);
    if (high < 0 || low < 0) return scans;
    const std::uint64_t length = static_cast<std::uint64_t>(high << 8 | low);
    if (length < 2) return scans;
    // Frame headers: every SOFn but DHT (C4), JPG (C8) and DAC (CC).
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
      if (!progressive) return 1;
    }
    if (marker == 0xDA) {
      if (++scans > limit) return scans;
      in_scan = true;
    }
    at += 2 + length;
  }
}

}  // namespace kd::imaging::detail
