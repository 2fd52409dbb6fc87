// Fuzz target: the BMP reader.
#include "imaging/fuzz/fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kd::imaging::fuzzing::exercise(kd::imaging::Format::bmp, data, size);
  return 0;
}
