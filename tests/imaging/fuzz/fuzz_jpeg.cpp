// Fuzz target: the JPEG reader, and the count of a progressive picture's scans from its markers.
#include "imaging/fuzz/fuzz_common.hpp"
#include "imaging/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kd::imaging;
  fuzzing::exercise(Format::jpeg, data, size);
  MemorySource source(std::span<const std::uint8_t>(data, size));
  const int scans = detail::jpeg_scan_count(source, 20);
  fuzzing::expect(scans >= 0 && scans <= 21);
  return 0;
}
