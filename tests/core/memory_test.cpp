#include "core/memory.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

namespace kd::memory {
namespace {

using namespace std::chrono_literals;

using test_support::eventually;

long resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

// What a load does on a worker: many blocks built and dropped again, in that thread's own heap.
void build_and_drop_on_a_worker(std::size_t total) {
  std::thread([total] {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::size_t done = 0; done < total; done += 16 * 1024) {
      blocks.emplace_back(new char[16 * 1024]);
      std::memset(blocks.back().get(), 1, 16 * 1024);
    }
  }).join();
}

// In a process of its own, set up as the program is before any thread starts: a worker here could
// otherwise be handed a heap an earlier test's thread left behind.
TEST(IdleReleaseDeathTest, FreedHeapMemoryGoesBackToTheSystemOnceTheProgramIsQuiet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tune_allocator();
        constexpr long kBuilt = 48l * 1024 * 1024;
        long before = resident_bytes();
        build_and_drop_on_a_worker(kBuilt);
        long kept = resident_bytes();
        // The allocator keeps what the worker freed (that is what the settings are for)...
        if (kept - before < kBuilt / 2) {
          std::fprintf(stderr, "kept %ld bytes of %ld\n", kept - before, kBuilt);
          std::_Exit(2);
        }
        IdleRelease release(20ms);
        release.activity();
        // ...until a quiet spell after the work.
        if (!eventually([&] { return kept - resident_bytes() > kBuilt / 2; })) {
          std::fprintf(stderr, "resident %ld bytes, %ld after the work\n", resident_bytes(), kept);
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(IdleRelease, ReleasesOncePerSpellOfWorkAndNotWhenEndedBeforeTheQuiet) {
  std::atomic<int> released{0};
  {
    IdleRelease release(20ms, [&] { ++released; });
    for (int i = 0; i < 100; ++i) release.activity();
    ASSERT_TRUE(eventually([&] { return released.load() == 1; }));
    release.activity();
    ASSERT_TRUE(eventually([&] { return released.load() == 2; }));
  }
  EXPECT_EQ(released.load(), 2);

  std::atomic<int> never{0};
  {
    IdleRelease release(std::chrono::hours(1), [&] { ++never; });
    release.activity();
  }  // ends at once, with the release still ahead
  EXPECT_EQ(never.load(), 0);
}

}  // namespace
}  // namespace kd::memory
