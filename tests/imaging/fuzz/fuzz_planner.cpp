// Fuzz target: the copy planner. The first two bytes choose what is asked (a side, or a box to
// cover); the rest is the picture, of whatever kind its bytes say.
#include "imaging/fuzz/fuzz_common.hpp"
#include "imaging/rendition.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kd::imaging;
  if (size < 2) return 0;
  const std::uint32_t sides[] = {64, 128, 256, 512, 1024, 2048, 4096, 100};
  Wanted wanted{(data[0] & 0x80) ? Wanted::Fit::cover : Wanted::Fit::within, sides[data[0] & 7], sides[data[1] & 7]};
  if (wanted.fit == Wanted::Fit::within) wanted.height = wanted.width;
  MemorySource source(std::span<const std::uint8_t>(data + 2, size - 2));
  const auto format = recognize(source);
  if (!format) return 0;
  auto plan = plan_rendition("fuzz", *format, source, wanted, fuzzing::limits());
  if (plan && !plan->as_is) {
    fuzzing::expect(plan->target.width >= 1 && plan->target.height >= 1);
    fuzzing::expect(std::uint64_t{plan->target.width} * plan->target.height <= kMaxRenditionPixels);
    fuzzing::expect(!plan->key.empty());
  }
  return 0;
}
