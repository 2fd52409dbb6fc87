#pragma once
// The CPUs this process may run on, and running the rest of a process on fewer of them (for tests
// that check how work is sized by the CPUs a program is given).
#include <sched.h>

#include <cstddef>
#include <vector>

namespace kd::test_support {

// The CPUs in this thread's affinity mask, in ascending order (empty when it cannot be read).
inline std::vector<int> allowed_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Restricts this thread, and every thread it starts from now on, to the first `count` CPUs it may
// run on. False when there are fewer or the system refuses.
inline bool run_on_first_cpus(std::size_t count) {
  const std::vector<int> cpus = allowed_cpus();
  if (count == 0 || cpus.size() < count) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (std::size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace kd::test_support
