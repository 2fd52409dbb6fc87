/*
 * Exercises a mutex that owns its value and refuses ordinary locking after a guard is destroyed by
 * a passing exception. From then on lock and try_lock give results that test false, while
 * lock_ignoring_poison still reaches the value. Ordinary guards arrive wrapped in a result, hence
 * the double dereference.
 */
#include "core/poisonable_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kd {
namespace {

TEST(PoisonableMutex, GuardUnwindingWithExceptionPoisons) {
  PoisonableMutex<std::vector<int>> m;
  try {
    auto guard = m.lock();
    ASSERT_TRUE(guard);
    (*guard)->push_back(1);
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_FALSE(m.lock());
  EXPECT_FALSE(m.try_lock());
  // The mutex was released: a repairing reader still gets in and sees the half-made change.
  auto g = m.lock_ignoring_poison();
  EXPECT_EQ(g->size(), 1u);
}

TEST(PoisonableMutex, NormalReleaseAndGuardTakenDuringUnwindingDoNotPoison) {
  PoisonableMutex<int> m(5);
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    **g += 1;
  }
  EXPECT_FALSE(m.is_poisoned());

  // A guard made and released inside a destructor that runs during unwinding is not a failure.
  struct Cleanup {
    PoisonableMutex<int>& m;
    // Runs while the exception is in flight, yet the guard's own scope ends normally. Asking
    // merely whether some exception is active at release would poison here.
    ~Cleanup() {
      auto g = m.lock();
      if (g) **g += 10;
    }
  };
  try {
    Cleanup c{m};
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(m.is_poisoned());
  auto g = m.lock();
  ASSERT_TRUE(g);
  // 5 at construction, plus 1 in the plain scope, plus 10 during unwinding.
  EXPECT_EQ(**g, 16);
}

TEST(PoisonableMutex, ExclusiveAcrossThreads) {
  PoisonableMutex<long> m(0L);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i) {
        auto g = m.lock();
        // A plain read, add and write: overlapping holders would lose updates and end below
        // 40,000.
        ++**g;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*m.lock_ignoring_poison(), 40'000L);
}

TEST(PoisonableMutex, TryLockWhileHeldAndPoisonForTests) {
  PoisonableMutex<std::string> m(std::in_place, "x");
  {
    auto held = m.lock();
    std::thread([&] { EXPECT_FALSE(m.try_lock()); }).join();
  }
  EXPECT_TRUE(m.try_lock());
  m.poison_for_tests();
  EXPECT_FALSE(m.lock());
}

}  // namespace
}  // namespace kd
