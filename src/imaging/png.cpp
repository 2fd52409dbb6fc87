// PNG through libpng: header, decode to 8-bit RGBA, and the encoder.
//
// Every allocation libpng makes while reading is charged to the decode's budget (its own
// allocator, below), so a header that declares a huge row cannot make libpng allocate it.
//
// libpng reports errors by longjmp. Every function below that calls into libpng sets its own jump
// point first and keeps no object with a destructor alive across the calls, and the callbacks
// that may raise an error hold none at the moment they raise it; so a jump never skips a
// destructor.
#include <png.h>

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "imaging/imaging.hpp"
#include "imaging/internal.hpp"

namespace kd::imaging::detail {
namespace {

constexpr std::uint32_t kPngMaxSide = 0x7fffffffu;

struct Context {
  const Source* source = nullptr;
  std::uint64_t pos = 0;
  bool io_error = false;
  bool memory = false;
  char message[256] = {};
  std::vector<std::uint8_t>* out = nullptr;  // encoder only
  Budget* budget = nullptr;                  // reader only
};

// libpng's allocations while reading: each block is charged to the budget and carries its size in
// front of it, so that freeing gives it back.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

png_voidp counted_malloc(png_structp png, png_alloc_size_t size) {
  auto* c = static_cast<Context*>(png_get_mem_ptr(png));
  if (size > SIZE_MAX - kBlockHeader || !c->budget->take(size)) {
    c->memory = true;
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
  if (block == nullptr) {
    c->budget->give(size);
    c->memory = true;
    return nullptr;
  }
  const std::size_t n = size;
  std::memcpy(block, &n, sizeof n);
  return block + kBlockHeader;
}

void counted_free(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  auto* c = static_cast<Context*>(png_get_mem_ptr(png));
  auto* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
  std::size_t n = 0;
  std::memcpy(&n, block, sizeof n);
  c->budget->give(n);
  std::free(block);
}

void remember(Context& c, const char* text) {
  if (c.message[0] == '\0') std::snprintf(c.message, sizeof c.message, "%s", text ? text : "error");
}

[[noreturn]] void on_error(png_structp png, png_const_charp text) {
  auto* c = static_cast<Context*>(png_get_error_ptr(png));
  remember(*c, text);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep data, size_t length) {
  auto* c = static_cast<Context*>(png_get_io_ptr(png));
  bool complete = false;
  {
    auto n = c->source->read_at(c->pos, std::span<std::uint8_t>(data, length));
    if (!n) {
      c->io_error = true;
      remember(*c, n.error().c_str());
    } else {
      complete = *n == length;
    }
  }
  if (!complete) png_error(png, "unexpected end of data");
  c->pos += length;
}

void on_write(png_structp png, png_bytep data, size_t length) {
  auto* c = static_cast<Context*>(png_get_io_ptr(png));
  bool ok = true;
  try {
    c->out->insert(c->out->end(), data, data + length);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    c->memory = true;
    png_error(png, "out of memory");
  }
}

void on_flush(png_structp) {}

struct ReadHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadHandles() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Reads the chunks up to the image data and sets the transforms to 8-bit RGBA.
bool read_info(png_structp png, png_infop info, Context* c, png_alloc_size_t chunk_max) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, c, on_read);
  png_set_user_limits(png, kPngMaxSide, kPngMaxSide);
  png_set_chunk_malloc_max(png, chunk_max);
  png_read_info(png, info);
  return true;
}

bool set_rgba_transforms(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

bool is_interlaced(png_structp png, png_infop info) {
  return png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
}

// One row into `row`; `sink` is called outside libpng, so a jump never leaves through it.
bool read_one_row(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, row, nullptr);
  return true;
}

bool read_rows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

std::unexpected<Error> failure(const Context& c) {
  if (c.io_error) return fail(ErrorKind::io, c.message);
  if (c.memory) return fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  return malformed(Format::png, c.message[0] ? c.message : "invalid data");
}

png_alloc_size_t chunk_limit(const Limits& limits) {
  return static_cast<png_alloc_size_t>(std::min<std::uint64_t>(limits.max_alloc, 64ull * 1024 * 1024));
}

// `c` (with its budget) must outlive `h`.
Outcome<void> open(ReadHandles& h, Context& c, const Source& source, Budget& budget) {
  std::uint8_t sig[8];
  auto n = source.read_at(0, sig);
  if (!n) return fail(ErrorKind::io, n.error());
  if (*n < 8 || png_sig_cmp(sig, 0, 8) != 0) return malformed(Format::png, "not a PNG signature");
  c.source = &source;
  c.budget = &budget;
  h.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &c, on_error, on_warning, &c, counted_malloc, counted_free);
  if (!h.png) return fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  h.info = png_create_info_struct(h.png);
  if (!h.info) return fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  return {};
}

}  // namespace

Outcome<Size> png_header(const Source& source, const Limits& limits) {
  Budget budget(limits.max_alloc);
  Context c;
  ReadHandles h;
  KD_TRY(open(h, c, source, budget));
  if (!read_info(h.png, h.info, &c, chunk_limit(limits))) return failure(c);
  return Size{png_get_image_width(h.png, h.info), png_get_image_height(h.png, h.info)};
}

Outcome<Image> png_decode(const Source& source, const Limits& limits) {
  Budget budget(limits.max_alloc);
  Context c;
  ReadHandles h;
  KD_TRY(open(h, c, source, budget));
  if (!read_info(h.png, h.info, &c, chunk_limit(limits))) return failure(c);
  Size size{png_get_image_width(h.png, h.info), png_get_image_height(h.png, h.info)};
  KD_TRY(check_dimensions(size, limits));
  const auto need = KD_TRY(check_allocation(size, std::uint64_t{size.height} * sizeof(png_bytep), limits));
  // The pixels and the row table first; libpng's own rows come out of what is left.
  if (!budget.take(need)) return fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  if (!set_rgba_transforms(h.png, h.info)) return failure(c);
  if (png_get_rowbytes(h.png, h.info) != std::size_t{size.width} * 4)
    return malformed(Format::png, "unexpected row layout");
  auto image = KD_TRY(allocate(size));
  std::vector<png_bytep> rows(size.height);
  for (std::uint32_t y = 0; y < size.height; ++y)
    rows[y] = image.rgba.data() + std::size_t{y} * size.width * 4;
  if (!read_rows(h.png, rows.data())) return failure(c);
  return image;
}

namespace {

// The transforms of a streamed decode, and the layout its rows then have: palette and grey
// pictures (up to 8 bits, or 16-bit grey without a transparent value) keep one byte a pixel and
// name their colours in the layout's palette; opaque RGB comes as 3 bytes; the rest as RGBA.
bool choose_layout(png_structp png, png_infop info, RowLayout* layout) {
  if (setjmp(png_jmpbuf(png))) return false;
  const int type = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  const bool transparent_value = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  for (auto& entry : layout->palette) entry = {0, 0, 0, 255};
  if (type == PNG_COLOR_TYPE_PALETTE) {
    png_colorp colours = nullptr;
    int count = 0;
    png_get_PLTE(png, info, &colours, &count);
    png_bytep alphas = nullptr;
    int alpha_count = 0;
    png_color_16p ignored = nullptr;
    if (transparent_value) png_get_tRNS(png, info, &alphas, &alpha_count, &ignored);
    for (int i = 0; i < count && i < 256; ++i) {
      layout->palette[static_cast<std::size_t>(i)] = {colours[i].red, colours[i].green, colours[i].blue,
                                                      i < alpha_count && alphas != nullptr ? alphas[i] : std::uint8_t{255}};
    }
    if (depth < 8) png_set_packing(png);
    layout->channels = 1;
  } else if (type == PNG_COLOR_TYPE_GRAY && (depth <= 8 || !transparent_value)) {
    int clear = -1;  // the grey value that is transparent, if any
    if (transparent_value) {
      png_bytep ignored = nullptr;
      int none = 0;
      png_color_16p value = nullptr;
      png_get_tRNS(png, info, &ignored, &none, &value);
      if (value != nullptr) clear = value->gray;
    }
    if (depth == 16) png_set_scale_16(png);
    if (depth < 8) png_set_packing(png);
    const int top = depth >= 8 ? 255 : (1 << depth) - 1;
    for (int v = 0; v <= top; ++v) {
      const auto grey = static_cast<std::uint8_t>(v * 255 / top);
      layout->palette[static_cast<std::size_t>(v)] = {grey, grey, grey, v == clear ? std::uint8_t{0} : std::uint8_t{255}};
    }
    layout->channels = 1;
  } else if (type == PNG_COLOR_TYPE_RGB && !transparent_value) {
    if (depth == 16) png_set_scale_16(png);
    layout->channels = 3;
  } else {
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    layout->channels = 4;
  }
  png_read_update_info(png, info);
  return true;
}

}  // namespace

Outcome<void> png_decode_rows(const Source& source, const Limits& limits, Budget& budget, RowSink& sink) {
  Context c;
  ReadHandles h;
  KD_TRY(open(h, c, source, budget));
  if (!read_info(h.png, h.info, &c, chunk_limit(limits))) return failure(c);
  Size size{png_get_image_width(h.png, h.info), png_get_image_height(h.png, h.info)};
  KD_TRY(check_dimensions(size, limits));
  if (is_interlaced(h.png, h.info)) return unsupported(Format::png, "interlaced rows");
  // The pixel data stays checked by its chunks' CRCs; zlib's own checksum over the inflated rows
  // (an eighth of the work on a picture of flat colours) adds nothing to that.
  png_set_option(h.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  RowLayout layout;
  if (!choose_layout(h.png, h.info, &layout)) return failure(c);
  const std::uint64_t row_bytes = std::uint64_t{size.width} * static_cast<std::uint64_t>(layout.channels);
  if (png_get_rowbytes(h.png, h.info) != row_bytes) return malformed(Format::png, "unexpected row layout");
  // Our row before libpng's: a row too long for the budget is refused before either is made.
  if (!budget.take(row_bytes)) return fail(ErrorKind::memory_limit, std::string(kMemoryLimitText));
  std::vector<std::uint8_t> row(static_cast<std::size_t>(row_bytes));
  if (!sink.begin(size, layout)) return {};
  for (std::uint32_t y = 0; y < size.height; ++y) {
    if (!read_one_row(h.png, row.data())) return failure(c);
    if (!sink.row(row.data())) return {};
  }
  return {};
}

namespace {

struct WriteHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteHandles() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

bool write_all(png_structp png, png_infop info, Context* c, std::uint32_t width, std::uint32_t height,
               png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, c, on_write, on_flush);
  // libpng's default limits (a million pixels a side) would refuse a tall pasted strip.
  png_set_user_limits(png, kPngMaxSide, kPngMaxSide);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);  // zlib's fastest level
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);  // adaptive: best filter per row
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace
}  // namespace kd::imaging::detail

namespace kd::imaging {

Result<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height,
                                             std::span<const std::uint8_t> rgba) {
  using namespace detail;
  if (width == 0 || height == 0 || width > kPngMaxSide || height > kPngMaxSide)
    return kd::fail("invalid image dimensions " + std::to_string(width) + "x" + std::to_string(height));
  if (static_cast<unsigned __int128>(width) * height * 4 != rgba.size())
    return kd::fail("pixel buffer does not match the image dimensions");
  try {
    std::vector<std::uint8_t> out;
    out.reserve(rgba.size() / 4 + 1024);
    Context c;
    c.out = &out;
    WriteHandles h;
    h.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &c, on_error, on_warning);
    if (!h.png) return kd::fail("out of memory");
    h.info = png_create_info_struct(h.png);
    if (!h.info) return kd::fail("out of memory");
    std::vector<png_bytep> rows(height);
    for (std::uint32_t y = 0; y < height; ++y)
      rows[y] = const_cast<png_bytep>(rgba.data() + std::size_t{y} * width * 4);
    if (!write_all(h.png, h.info, &c, width, height, rows.data()))
      return kd::fail(c.message[0] ? c.message : "encoding failed");
    return out;
  } catch (const std::bad_alloc&) {
    return kd::fail("out of memory");
  }
}

}  // namespace kd::imaging
