// Fuzz target: animated PNGs: the walk over their chunks that decides whether one plays, and the
// still copy of its first frame made otherwise.
#include "imaging/fuzz/fuzz_common.hpp"
#include "imaging/rendition.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kd::imaging;
  MemorySource source(std::span<const std::uint8_t>(data, size));
  (void)png_animation(source);
  auto plan = plan_rendition("fuzz", Format::png, source, Wanted{Wanted::Fit::within, 64, 64}, fuzzing::limits());
  if (plan && !plan->as_is) {
    fuzzing::expect(plan->target.width >= 1 && plan->target.height >= 1);
    fuzzing::expect_consistent(decode_reduced(Format::png, source, plan->target, fuzzing::limits()));
  }
  return 0;
}
