#include "core/tasks.hpp"

#include <algorithm>
#include <chrono>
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

// The process-wide pools are never destroyed: a task that waits for minutes must not hold up the
// end of the process.
Pool& command_pool() {
  static Pool* pool = [] {
    std::size_t hw = std::thread::hardware_concurrency();
    std::size_t min = std::max<std::size_t>(2, hw);
    return new Pool(min, std::max<std::size_t>(256, min));
  }();
  return *pool;
}

Pool& blocking_pool() {
  static Pool* pool = new Pool(2, 512);
  return *pool;
}

}  // namespace kd::tasks
