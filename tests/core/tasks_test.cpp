#include "core/tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/affinity.hpp"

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

// The order jobs ran or were dropped in, kept from several threads.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> read() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

WorkQueue::Job journaled(Journal& journal, const std::string& name,
                         std::shared_ptr<const std::atomic<bool>> abandoned = nullptr) {
  return {[&journal, name] { journal.add("ran " + name); }, [&journal, name] { journal.add("dropped " + name); },
          std::move(abandoned)};
}

// A job that holds its worker until the gate opens.
WorkQueue::Job holding(std::latch& started, std::latch& gate) {
  return {[&] {
            started.count_down();
            gate.wait();
          },
          {}, nullptr};
}

TEST(WorkQueue, ServesTheNewestFirstAndDropsTheOldestWhenFull) {
  Journal journal;
  std::latch started(1), gate(1);
  {
    WorkQueue queue(1, 3);
    queue.post(holding(started, gate));
    started.wait();
    for (const char* name : {"a", "b", "c", "d", "e"}) queue.post(journaled(journal, name));
    // Three places: a and b made room for d and e, in that order, as they came.
    EXPECT_EQ(journal.read(), (std::vector<std::string>{"dropped a", "dropped b"}));
    EXPECT_EQ(queue.waiting(), 3u);
    EXPECT_EQ(queue.pending(), 4u);
    gate.count_down();
    ASSERT_TRUE(eventually([&] { return journal.read().size() == 5; }));
    EXPECT_TRUE(eventually([&] { return queue.pending() == 0; }));
  }
  EXPECT_EQ(journal.read(), (std::vector<std::string>{"dropped a", "dropped b", "ran e", "ran d", "ran c"}));
}

// Newest first, yet a job that waits is not passed over forever while newer ones keep coming: here
// each new job, as it runs, asks for another.
TEST(WorkQueue, AnOldJobIsServedWhileNewerOnesKeepComing) {
  Journal journal;
  std::latch started(1), gate(1);
  std::atomic<int> asked{0};
  WorkQueue queue(1, 64);
  std::function<WorkQueue::Job()> newer = [&] {
    const std::string name = "new " + std::to_string(asked++);
    return WorkQueue::Job{[&, name] {
                            journal.add("ran " + name);
                            if (asked < 40) queue.post(newer());
                          },
                          [&journal, name] { journal.add("dropped " + name); }, nullptr};
  };
  queue.post(holding(started, gate));
  started.wait();
  queue.post(journaled(journal, "old"));
  for (int i = 0; i < 3; ++i) queue.post(newer());
  gate.count_down();
  ASSERT_TRUE(eventually([&] { return journal.read().size() == 41 && queue.pending() == 0; }));
  const auto ran = journal.read();
  const auto old = std::find(ran.begin(), ran.end(), "ran old");
  ASSERT_NE(old, ran.end());
  // Every fourth job taken is the oldest waiting one: the holder, two new ones, then the old one.
  EXPECT_EQ(old - ran.begin(), 2);
}

TEST(WorkQueue, AJobWhoseRequesterLeftIsDroppedNotRun) {
  Journal journal;
  std::latch started(1), gate(1);
  WorkQueue queue(1, 8);
  queue.post(holding(started, gate));
  started.wait();
  auto left_while_waiting = std::make_shared<std::atomic<bool>>(false);
  auto left_before = std::make_shared<std::atomic<bool>>(true);
  queue.post(journaled(journal, "stays"));
  queue.post(journaled(journal, "leaves", left_while_waiting));
  queue.post(journaled(journal, "never came", left_before));
  EXPECT_EQ(journal.read(), (std::vector<std::string>{"dropped never came"}));
  *left_while_waiting = true;
  gate.count_down();
  ASSERT_TRUE(eventually([&] { return journal.read().size() == 3; }));
  EXPECT_EQ(journal.read(), (std::vector<std::string>{"dropped never came", "dropped leaves", "ran stays"}));
}

TEST(WorkQueue, AFullQueueMakesRoomFromAbandonedJobsBeforeTheOldest) {
  Journal journal;
  std::latch started(1), gate(1);
  WorkQueue queue(1, 2);
  queue.post(holding(started, gate));
  started.wait();
  auto left = std::make_shared<std::atomic<bool>>(false);
  queue.post(journaled(journal, "old"));
  queue.post(journaled(journal, "left", left));
  *left = true;
  queue.post(journaled(journal, "new"));
  EXPECT_EQ(journal.read(), (std::vector<std::string>{"dropped left"}));
  gate.count_down();
  ASSERT_TRUE(eventually([&] { return journal.read().size() == 3; }));
  EXPECT_EQ(journal.read(), (std::vector<std::string>{"dropped left", "ran new", "ran old"}));
}

TEST(WorkQueue, WorkersRunSideBySideAndTheEndDropsWhatWaits) {
  Journal journal;
  std::latch started(2), gate(1);
  // The queue's end waits for the running jobs: their gate opens once the end has begun.
  std::thread opener([&] {
    while (journal.read().empty()) std::this_thread::sleep_for(1ms);
    gate.count_down();
  });
  {
    WorkQueue queue(2, 8);
    EXPECT_EQ(queue.thread_count(), 2u);
    queue.post(holding(started, gate));
    queue.post(holding(started, gate));
    started.wait();  // both workers hold a job at once
    queue.post({[] { throw std::runtime_error("ignored"); }, {}, nullptr});
    queue.post(journaled(journal, "waits"));
  }
  opener.join();
  EXPECT_EQ(journal.read(), (std::vector<std::string>{"dropped waits"}));
}

// Work is sized by the CPUs the process may run on (its affinity mask, as `taskset` sets it), not
// by the machine's: each case runs in a child process started on the first `cpus` CPUs, where the
// process-wide pools are made on first use. The media queue takes half of them (one to four), the
// command pool at least two and at least one per CPU.
TEST(AvailableCpus, PoolsAreSizedByTheProcessesAffinity) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh child: no pool made before the mask
  const std::size_t allowed = test_support::allowed_cpus().size();
  if (allowed < 2) GTEST_SKIP() << "the test runs on fewer than two CPUs";
  struct Case {
    std::size_t cpus, media_workers, command_threads;
  };
  for (const Case& c : {Case{1, 1, 2}, Case{2, 1, 2}, Case{3, 1, 3}, Case{5, 2, 5}}) {
    if (c.cpus >= allowed) continue;  // only a mask narrower than the machine shows the difference
    SCOPED_TRACE(c.cpus);
    const std::string expected = "cpus " + std::to_string(c.cpus) + " media " + std::to_string(c.media_workers) +
                                 " commands " + std::to_string(c.command_threads) + "\n";
    EXPECT_EXIT(
        {
          if (!test_support::run_on_first_cpus(c.cpus)) std::_Exit(2);
          std::fprintf(stderr, "cpus %zu media %zu commands %zu\n", available_cpus(), media_queue().thread_count(),
                       command_pool().thread_count());
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), expected);
  }
  // The parent's own count is its mask's.
  EXPECT_EQ(available_cpus(), allowed);
}

TEST(DescribeCurrentException, OutsideACatchBlock) { EXPECT_EQ(describe_current_exception(), "task panicked"); }

}  // namespace
}  // namespace kd::tasks
