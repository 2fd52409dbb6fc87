// Work handed to the GLib main loop and waited for with a deadline, from a worker and from the
// main thread itself. The test thread plays the main thread; no display is needed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/gtk/main_loop.hpp"

namespace kd::platform::gtk {
namespace {

using namespace std::chrono_literals;

// Generous: these waits end as soon as the answer comes.
constexpr auto kLongWait = 20s;

// Runs the default main context on this thread until `done` is set.
void run_loop_until(const std::atomic<bool>& done) {
  while (!done.load()) g_main_context_iteration(nullptr, TRUE);
}

// Runs every source of the default main context that is ready now.
void drain_loop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// A worker thread that calls `work` and wakes the main loop when it has its answer.
template <class F>
std::thread worker(std::atomic<bool>& done, F work) {
  return std::thread([&done, work]() mutable {
    work();
    done.store(true);
    g_main_context_wakeup(nullptr);
  });
}

TEST(MainLoop, WorkerCallRunsOnTheMainLoopThread) {
  const auto main_thread = std::this_thread::get_id();
  std::atomic<bool> done{false};
  std::optional<std::thread::id> ran_on;
  std::thread::id worker_id;
  std::thread t = worker(done, [&] {
    worker_id = std::this_thread::get_id();
    ran_on = call_on_main<std::thread::id>(main_thread, kLongWait, [] { return std::this_thread::get_id(); });
  });
  run_loop_until(done);
  t.join();
  ASSERT_TRUE(ran_on);
  EXPECT_EQ(*ran_on, main_thread);
  EXPECT_NE(*ran_on, worker_id);
}

TEST(MainLoop, WorkerWaitsForAnAnswerGivenLaterByACallback) {
  const auto main_thread = std::this_thread::get_id();
  std::atomic<bool> done{false};
  std::optional<std::string> answer;
  std::thread t = worker(done, [&] {
    answer = post_and_wait<std::string>(main_thread, kLongWait, [](const std::shared_ptr<Answer<std::string>>& a) {
      // Answers on a later turn of the loop, as a clipboard reply would.
      auto* held = new std::shared_ptr<Answer<std::string>>(a);
      g_idle_add(
          [](gpointer data) -> gboolean {
            std::unique_ptr<std::shared_ptr<Answer<std::string>>> owner(
                static_cast<std::shared_ptr<Answer<std::string>>*>(data));
            (*owner)->finish("later");
            (*owner)->finish("ignored");  // the first answer counts
            return G_SOURCE_REMOVE;
          },
          held);
    });
  });
  run_loop_until(done);
  t.join();
  EXPECT_EQ(answer, std::optional<std::string>("later"));
}

TEST(MainLoop, DeadlinePassesWhileTheMainLoopIsNotRunningAndTheWorkNeverRuns) {
  const auto main_thread = std::this_thread::get_id();
  std::atomic<bool> ran{false};
  std::optional<int> answer = 1;
  // The main thread only joins: nothing runs the loop while the worker waits.
  std::thread t([&] {
    answer = call_on_main<int>(main_thread, 30ms, [&] {
      ran.store(true);
      return 7;
    });
  });
  t.join();
  EXPECT_EQ(answer, std::nullopt);
  // The work was queued before the deadline; once the loop runs, it is skipped.
  drain_loop();
  EXPECT_FALSE(ran.load());
}

TEST(MainLoop, CallFromTheMainThreadItselfRunsAtOnce) {
  // No loop is running: a caller on the main thread must not wait for itself.
  const auto main_thread = std::this_thread::get_id();
  auto answer = call_on_main<std::thread::id>(main_thread, kLongWait, [] { return std::this_thread::get_id(); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, main_thread);
}

TEST(MainLoop, MainThreadRunsTheLoopUntilALaterAnswerComes) {
  const auto main_thread = std::this_thread::get_id();
  // Given on a later turn of the loop, and given from another thread.
  auto by_idle = post_and_wait<int>(main_thread, kLongWait, [](const std::shared_ptr<Answer<int>>& a) {
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<std::shared_ptr<Answer<int>>> owner(static_cast<std::shared_ptr<Answer<int>>*>(data));
          (*owner)->finish(1);
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Answer<int>>(a));
  });
  EXPECT_EQ(by_idle, std::optional<int>(1));

  std::thread helper;
  auto by_thread = post_and_wait<int>(main_thread, kLongWait, [&helper](const std::shared_ptr<Answer<int>>& a) {
    helper = std::thread([a] { a->finish(2); });
  });
  helper.join();
  EXPECT_EQ(by_thread, std::optional<int>(2));
}

TEST(MainLoop, MainThreadGivesUpAtTheDeadlineAndDropsALateAnswer) {
  const auto main_thread = std::this_thread::get_id();
  std::shared_ptr<Answer<int>> kept;
  auto answer = post_and_wait<int>(main_thread, 30ms, [&](const std::shared_ptr<Answer<int>>& a) { kept = a; });
  EXPECT_EQ(answer, std::nullopt);
  ASSERT_TRUE(kept);
  kept->finish(3);  // too late: nobody takes it, nothing breaks
  EXPECT_TRUE(kept->settled());
}

TEST(MainLoop, WorkThatThrowsGivesNothingOnEitherPath) {
  const auto main_thread = std::this_thread::get_id();
  auto throwing = [](const std::shared_ptr<Answer<int>>&) { throw std::runtime_error("broken"); };
  EXPECT_EQ(post_and_wait<int>(main_thread, kLongWait, throwing), std::nullopt);

  std::atomic<bool> done{false};
  std::optional<int> from_worker = 1;
  std::thread t = worker(done, [&] { from_worker = post_and_wait<int>(main_thread, kLongWait, throwing); });
  run_loop_until(done);
  t.join();
  EXPECT_EQ(from_worker, std::nullopt);
}

}  // namespace
}  // namespace kd::platform::gtk
