#include "core/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kd::memory {

void tune_allocator() {
#if defined(__GLIBC__)
  // Setting the mapping threshold also ends the library's own adjustment of both values.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

}  // namespace kd::memory
