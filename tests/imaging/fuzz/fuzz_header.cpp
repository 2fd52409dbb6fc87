// Fuzz target: format recognition and the header readers of every format, the recorded
// orientation, and the EXIF block reader.
#include "imaging/fuzz/fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kd::imaging;
  const std::span<const std::uint8_t> bytes(data, size);
  MemorySource source(bytes);
  (void)recognize(bytes);
  for (Format f : {Format::png, Format::jpeg, Format::gif, Format::webp, Format::bmp, Format::tiff}) {
    auto size_read = read_header(f, source, fuzzing::limits());
    if (size_read) fuzzing::expect(size_read->width <= 8192 && size_read->height <= 8192);
    (void)read_orientation(f, source);
  }
  (void)orientation_from_tiff_block(bytes);
  return 0;
}
