#pragma once
// Task runtime: a pool for command tasks, a growable pool for blocking work (sign-in waits and
// long polls hold a thread for minutes, so the blocking pool grows instead of queueing behind them),
// and a small queue of its own for work that can wait (reduced copies of pictures), so that such
// work never takes a thread a save or a load needs. A task that throws yields the failure
// description instead of its value.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "core/result.hpp"

namespace kd::tasks {

// The CPUs this process may run on: those of its affinity mask (what `taskset` or a container's
// cpuset leaves it), at least 1. Work is sized by this, not by the machine's CPUs.
std::size_t available_cpus();

// What a task that did not complete reports (the exception's what(), or a fixed text).
std::string describe_current_exception();

class Pool {
 public:
  // min_threads stay alive; a new thread starts whenever a job is posted and no thread is idle to
  // take it (up to max_threads); extra threads exit after idle_ms without work. A job that throws
  // is dropped without affecting the pool (spawn() reports it through the future instead).
  Pool(std::size_t min_threads, std::size_t max_threads, int idle_ms = 10'000);
  ~Pool();  // finishes queued work, then joins every thread
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void post(std::function<void()> job);
  std::size_t thread_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Work that can wait: a fixed number of threads (scheduled as batch work when asked: the system
// then lets interactive threads, the interface's and the commands', run first whenever they wake
// up, without starving the batch work on a busy machine), and a queue of at most `capacity` jobs
// served newest first (the latest requests are for what is on the screen now), except that every
// kOldestEvery-th job taken is the oldest waiting, so that no job waits forever while newer ones
// keep coming. A job whose requester has gone (its `abandoned` flag set) is dropped instead of
// run; when the queue is full the oldest job is dropped to make room. A dropped job's `dropped`
// runs instead of its `run`, once, on the thread that dropped it, so its requester always gets an
// answer.
class WorkQueue {
 public:
  struct Job {
    std::function<void()> run;
    std::function<void()> dropped;
    // Set by whoever hands the job's result on, when nobody waits for it any more (may be null).
    std::shared_ptr<const std::atomic<bool>> abandoned;
  };

  static constexpr std::uint64_t kOldestEvery = 4;

  WorkQueue(std::size_t threads, std::size_t capacity, bool batch = false);
  // Drops the jobs that wait, lets the running ones end, joins the workers.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void post(Job job);
  // Jobs waiting for a worker (abandoned ones not yet swept out included), and those plus the ones
  // running.
  std::size_t waiting() const;
  std::size_t pending() const;
  std::size_t thread_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide pools, started on first use and never destroyed (their threads are not joined
// at exit, so a task that waits for minutes cannot hold up the end of the process).
// Command pool: at least max(2, available CPUs) threads, growing while commands wait on blocking
// work. Blocking pool: 2 threads, growing to 512 so that a job never waits behind blocked ones.
Pool& command_pool();
Pool& blocking_pool();
// Reduced copies of pictures: half the available CPUs (one to four), scheduled as batch work, up
// to 1,024 waiting requests.
WorkQueue& media_queue();
inline constexpr std::size_t kMediaQueueCapacity = 1024;

template <class R>
using Outcome = std::expected<R, std::string>;  // the value, or the failure description

namespace detail {
template <class F, class R = std::invoke_result_t<F>>
std::future<Outcome<R>> submit(Pool& pool, F&& f) {
  auto promise = std::make_shared<std::promise<Outcome<R>>>();
  auto future = promise->get_future();
  pool.post([promise, fn = std::forward<F>(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value(Outcome<R>{});
      } else {
        promise->set_value(Outcome<R>(fn()));
      }
    } catch (...) {
      promise->set_value(std::unexpected(describe_current_exception()));
    }
  });
  return future;
}
}  // namespace detail

// Runs f on the blocking pool.
template <class F>
auto spawn_blocking(F&& f) {
  return detail::submit(blocking_pool(), std::forward<F>(f));
}

// Runs f on the command pool.
template <class F>
auto spawn(F&& f) {
  return detail::submit(command_pool(), std::forward<F>(f));
}

}  // namespace kd::tasks
