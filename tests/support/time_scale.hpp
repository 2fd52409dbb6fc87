#pragma once
// Bounds of the waits of tests that run programs. Every wait ends on a condition; its bound only
// says when to give up, and a machine with fewer cores (or a loaded one) needs longer to get
// there. Bounds are written for an idle eight-core machine and stretched here: by
// KD_TEST_TIME_SCALE when set, else by how many fewer than eight cores this process may run on.
// CTest stretches its time limit of each test by the same rule and hands the test its scale in
// KD_TEST_TIME_SCALE (time_scale.cmake).
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace kd::test_support {

inline double time_scale() {
  static const double scale = [] {
    if (const char* given = std::getenv("KD_TEST_TIME_SCALE")) {
      char* end = nullptr;
      const double value = std::strtod(given, &end);
      if (end != given && std::isfinite(value) && value > 0) return value;
    }
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return 1.0;
    const int count = CPU_COUNT(&cores);
    return count > 0 ? std::max(1.0, 8.0 / count) : 1.0;
  }();
  return scale;
}

// The bound `limit` (written for an idle eight-core machine) on this machine.
inline std::chrono::milliseconds bound(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::ceil(limit.count() * time_scale())));
}

}  // namespace kd::test_support
