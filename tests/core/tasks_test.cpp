#include "core/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kd::tasks {
namespace {

using namespace std::chrono_literals;

// Generous deadline: only a hang fails it.
constexpr auto kDeadline = 20s;

template <class F>
bool eventually(F&& condition) {
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

TEST(Pool, KeepsServingWhileJobsBlock) {
  Pool pool(2, 64, 60'000);
  std::latch gate(1);
  std::atomic<int> blocked{0}, released{0};
  for (int i = 0; i < 20; ++i) {
    pool.post([&] {
      ++blocked;
      gate.wait();
      ++released;
    });
  }
  std::promise<int> done;
  auto result = done.get_future();
  pool.post([&] { done.set_value(21); });
  ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(result.get(), 21);
  EXPECT_TRUE(eventually([&] { return blocked.load() == 20; }));
  EXPECT_GE(pool.thread_count(), 21u);
  gate.count_down();
  EXPECT_TRUE(eventually([&] { return released.load() == 20; }));
}

TEST(Pool, GrowthStopsAtTheMaximumAndQueuedWorkStillRuns) {
  Pool pool(1, 3, 60'000);
  std::latch gate(1);
  std::atomic<int> finished{0};
  for (int i = 0; i < 10; ++i) {
    pool.post([&] {
      gate.wait();
      ++finished;
    });
  }
  EXPECT_EQ(pool.thread_count(), 3u);
  gate.count_down();
  EXPECT_TRUE(eventually([&] { return finished.load() == 10; }));
}

TEST(Pool, ExtraThreadsExitWhenIdle) {
  Pool pool(1, 16, 30);
  std::latch gate(1);
  std::atomic<int> started{0};
  for (int i = 0; i < 6; ++i) {
    pool.post([&] {
      ++started;
      gate.wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return started.load() == 6; }));
  EXPECT_GE(pool.thread_count(), 6u);
  gate.count_down();
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 1; }));
  // The pool still works after shrinking.
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kDeadline), std::future_status::ready);
}

TEST(Pool, DestructorFinishesQueuedWork) {
  std::atomic<int> count{0};
  {
    Pool pool(1, 1);
    for (int i = 0; i < 200; ++i) {
      pool.post([&count, i] {
        if (i % 50 == 0) std::this_thread::sleep_for(1ms);
        ++count;
      });
    }
  }
  EXPECT_EQ(count.load(), 200);
}

TEST(Pool, ThrowingBareJobDoesNotStopThePool) {
  Pool pool(1, 1);
  pool.post([] { throw std::runtime_error("ignored"); });
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kDeadline), std::future_status::ready);
}

TEST(Spawn, ReturnsValueOrFailureDescription) {
  auto value = spawn_blocking([] { return 42; });
  auto thrown = spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  auto odd = spawn([]() -> std::string { throw 7; });
  auto nothing = spawn([] {});
  ASSERT_EQ(value.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(value.get(), Outcome<int>(42));
  auto t = thrown.get();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "disk on fire");
  auto o = odd.get();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), "task panicked");
  EXPECT_TRUE(nothing.get());
}

TEST(Spawn, BlockingPoolDoesNotStarveBehindLongWaits) {
  std::latch gate(1);
  std::vector<std::future<Outcome<int>>> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(spawn_blocking([&gate, i] {
      gate.wait();
      return i;
    }));
  }
  auto quick = spawn_blocking([] { return -1; });
  ASSERT_EQ(quick.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(*quick.get(), -1);
  gate.count_down();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(*waiting[static_cast<std::size_t>(i)].get(), i);
}

TEST(DescribeCurrentException, OutsideACatchBlock) { EXPECT_EQ(describe_current_exception(), "task panicked"); }

}  // namespace
}  // namespace kd::tasks
