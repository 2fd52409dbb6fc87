#include "core/tasks.hpp"

#include <sched.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kd::tasks {

std::size_t available_cpus() {
  // The mask's size is not known beforehand: a set too small for the kernel's mask is refused with
  // EINVAL, so the set grows until it fits.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int read = ::sched_getaffinity(0, size, set);
    const int error = errno;
    const int count = read == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (read == 0) return static_cast<std::size_t>(std::max(1, count));
    if (error != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string describe_current_exception() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "task panicked";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "task panicked";
  }
}

struct Pool::Impl {
  std::size_t min_threads;
  std::size_t max_threads;
  std::chrono::milliseconds idle;

  mutable std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable all_exited;
  std::deque<std::function<void()>> jobs;
  std::unordered_map<std::thread::id, std::thread> running;
  std::vector<std::thread> finished;  // exited threads still to be joined
  std::size_t idle_count = 0;
  bool stopping = false;

  // Starts one worker; the caller holds the mutex. False when the system refused a thread.
  bool start_worker() {
    try {
      std::thread t([this] { work(); });
      auto id = t.get_id();
      running.emplace(id, std::move(t));
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (!jobs.empty()) {
        auto job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        try {
          job();
        } catch (...) {
          // A bare job has no one to report to; the pool itself keeps going.
        }
        job = nullptr;  // release captured state outside the lock
        lock.lock();
        continue;
      }
      if (stopping) break;
      ++idle_count;
      bool timed_out = false;
      if (running.size() > min_threads) {
        timed_out = !work_ready.wait_for(lock, idle, [this] { return stopping || !jobs.empty(); });
      } else {
        work_ready.wait(lock, [this] { return stopping || !jobs.empty(); });
      }
      --idle_count;
      if (timed_out && jobs.empty() && running.size() > min_threads) break;
    }
    // Hand this thread's handle to whoever joins next.
    auto self = running.find(std::this_thread::get_id());
    if (self != running.end()) {
      finished.push_back(std::move(self->second));
      running.erase(self);
    }
    if (running.empty()) all_exited.notify_all();
  }

  std::vector<std::thread> take_finished() {
    std::vector<std::thread> out;
    out.swap(finished);
    return out;
  }
};

Pool::Pool(std::size_t min_threads, std::size_t max_threads, int idle_ms) : impl_(std::make_unique<Impl>()) {
  impl_->min_threads = std::max<std::size_t>(1, min_threads);
  impl_->max_threads = std::max(impl_->min_threads, max_threads);
  impl_->idle = std::chrono::milliseconds(std::max(1, idle_ms));
  std::lock_guard lock(impl_->mutex);
  for (std::size_t i = 0; i < impl_->min_threads; ++i) impl_->start_worker();
}

Pool::~Pool() {
  std::vector<std::thread> to_join;
  {
    std::unique_lock lock(impl_->mutex);
    impl_->stopping = true;
    impl_->work_ready.notify_all();
    // Workers run every queued job before they leave.
    impl_->all_exited.wait(lock, [this] { return impl_->running.empty(); });
    to_join = impl_->take_finished();
  }
  for (auto& t : to_join) t.join();
}

void Pool::post(std::function<void()> job) {
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->jobs.push_back(std::move(job));
    // Every waiting job needs an idle thread; otherwise start one, so that jobs that block for a
    // long time never keep the others waiting (up to the maximum).
    if (impl_->jobs.size() > impl_->idle_count && impl_->running.size() < impl_->max_threads) {
      impl_->start_worker();
    }
    impl_->work_ready.notify_one();
    to_join = impl_->take_finished();
  }
  for (auto& t : to_join) t.join();
}

std::size_t Pool::thread_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->running.size();
}

struct WorkQueue::Impl {
  std::size_t capacity;
  bool batch;
  mutable std::mutex mutex;
  std::condition_variable work_ready;
  std::deque<Job> jobs;  // oldest first
  std::vector<std::thread> threads;
  std::size_t running = 0;
  std::uint64_t taken = 0;  // jobs taken so far
  bool stopping = false;

  static bool gone(const Job& job) { return job.abandoned && job.abandoned->load(); }

  // Takes the abandoned jobs out of the queue; the caller holds the mutex and drops them after.
  void sweep(std::vector<Job>& out) {
    for (auto it = jobs.begin(); it != jobs.end();) {
      if (gone(*it)) {
        out.push_back(std::move(*it));
        it = jobs.erase(it);
      } else {
        ++it;
      }
    }
  }

  static void drop(std::vector<Job>& jobs) {
    for (auto& job : jobs) {
      try {
        if (job.dropped) job.dropped();
      } catch (...) {
      }
    }
    jobs.clear();
  }

  void work() {
    if (batch) {
      sched_param none{};
      ::sched_setscheduler(0, SCHED_BATCH, &none);  // this thread; a refusal leaves it as it was
    }
    std::vector<Job> swept;
    for (;;) {
      Job job;
      bool took = false;
      {
        std::unique_lock lock(mutex);
        work_ready.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (stopping) return;
        sweep(swept);
        if (!jobs.empty()) {
          // Newest first, but every kOldestEvery-th job taken is the oldest: a request made while
          // newer ones keep coming waits at most that many turns per job ahead of it.
          if (++taken % kOldestEvery == 0) {
            job = std::move(jobs.front());
            jobs.pop_front();
          } else {
            job = std::move(jobs.back());
            jobs.pop_back();
          }
          ++running;
          took = true;
        }
      }
      drop(swept);
      if (!took) continue;
      try {
        if (job.run) job.run();
      } catch (...) {
        // The job answers its requester itself; the queue keeps going.
      }
      job = Job{};  // release what it holds before it counts as done
      std::lock_guard lock(mutex);
      --running;
    }
  }
};

WorkQueue::WorkQueue(std::size_t threads, std::size_t capacity, bool batch) : impl_(std::make_unique<Impl>()) {
  impl_->capacity = std::max<std::size_t>(1, capacity);
  impl_->batch = batch;
  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) {
    try {
      impl_->threads.emplace_back([impl = impl_.get()] { impl->work(); });
    } catch (const std::system_error&) {
      if (!impl_->threads.empty()) break;
      throw;
    }
  }
}

WorkQueue::~WorkQueue() {
  std::vector<Job> left;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    left.assign(std::make_move_iterator(impl_->jobs.begin()), std::make_move_iterator(impl_->jobs.end()));
    impl_->jobs.clear();
    impl_->work_ready.notify_all();
  }
  Impl::drop(left);
  for (auto& t : impl_->threads) t.join();
}

void WorkQueue::post(Job job) {
  std::vector<Job> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping || Impl::gone(job)) {
      dropped.push_back(std::move(job));
    } else {
      if (impl_->jobs.size() >= impl_->capacity) impl_->sweep(dropped);
      if (impl_->jobs.size() >= impl_->capacity) {
        dropped.push_back(std::move(impl_->jobs.front()));
        impl_->jobs.pop_front();
      }
      impl_->jobs.push_back(std::move(job));
      impl_->work_ready.notify_one();
    }
  }
  Impl::drop(dropped);
}

std::size_t WorkQueue::waiting() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->jobs.size();
}

std::size_t WorkQueue::pending() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->jobs.size() + impl_->running;
}

std::size_t WorkQueue::thread_count() const { return impl_->threads.size(); }

// The process-wide pools are never destroyed: a task that waits for minutes must not hold up the
// end of the process.
Pool& command_pool() {
  static Pool* pool = [] {
    const std::size_t min = std::max<std::size_t>(2, available_cpus());
    return new Pool(min, std::max<std::size_t>(256, min));
  }();
  return *pool;
}

Pool& blocking_pool() {
  static Pool* pool = new Pool(2, 512);
  return *pool;
}

// Half the CPUs the process may run on: the other half stays with the web view, which decodes and paints the
// copies, and with the commands (on two cores, one reduction at a time leaves a core to them); at
// most four, since more would hold more pictures half-made at once for little gain (a reduction
// streams rows through memory, and the machine's memory bandwidth is shared). Scheduled as batch
// work: a save, a load or the interface takes a core from a reduction whenever it wakes up.
WorkQueue& media_queue() {
  static WorkQueue* queue = [] {
    return new WorkQueue(std::clamp<std::size_t>(available_cpus() / 2, 1, 4), kMediaQueueCapacity, true);
  }();
  return *queue;
}

}  // namespace kd::tasks
