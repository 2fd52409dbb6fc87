#pragma once
// Work for the GLib main loop, from any thread, waited for with a deadline.
//
// post_and_wait() starts work on the main loop that answers through its Answer, at once or later
// from a callback it sets up (a clipboard request, say); call_on_main() is the same for a function
// whose value is the answer. A caller on another thread queues the work on the default main
// context (always queued, even while no loop runs yet) and waits for the answer until the
// deadline; work still queued when the deadline passes never runs. A caller on the main thread
// itself starts the work at once and iterates the default main context here until the answer
// comes or the deadline passes, so it never waits for itself.
//
// Both give nothing when the deadline passed first or the work threw; an answer given after that
// is dropped. Internal to platform/gtk.
#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kd::platform::gtk {

namespace main_loop_detail {

using Clock = std::chrono::steady_clock;

// Queues `job` on the default main context at default priority.
void queue(std::function<void()> job);
// Iterates the default main context, which the caller has acquired, until `done()` or the deadline.
void iterate_until(Clock::time_point deadline, const std::function<bool()>& done);
// Wakes a main-thread caller iterating the context, so it looks at its answer again.
void wake();

}  // namespace main_loop_detail

// The one answer of a piece of work on the main loop. Any thread may finish it; the first answer
// counts.
template <class T>
class Answer {
 public:
  void finish(T value) {
    {
      std::lock_guard lock(mutex_);
      if (settled_) return;
      value_.emplace(std::move(value));
      settled_ = true;
    }
    changed_.notify_all();
    main_loop_detail::wake();
  }

  // Whether an answer came, or the work failed, or the caller stopped waiting.
  bool settled() const {
    std::lock_guard lock(mutex_);
    return settled_;
  }

  // The caller stopped waiting: work that has not started yet will not.
  bool abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

 private:
  template <class U>
  friend std::optional<U> post_and_wait(std::thread::id, std::chrono::milliseconds,
                                        std::function<void(const std::shared_ptr<Answer<U>>&)>);

  // Starts the work; a throw settles the answer with nothing.
  void start(const std::function<void(const std::shared_ptr<Answer>&)>& work, const std::shared_ptr<Answer>& self) {
    try {
      work(self);
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        settled_ = true;
      }
      changed_.notify_all();
    }
  }

  bool wait_until(main_loop_detail::Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_until(lock, deadline, [&] { return settled_; })) return true;
    abandoned_ = true;
    settled_ = true;
    return false;
  }

  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    settled_ = true;  // anything given from now on is dropped
    return std::exchange(value_, std::nullopt);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> value_;
  bool settled_ = false;
  bool abandoned_ = false;
};

// Runs `work` on the main loop and waits up to `limit` for the answer it gives. `main_thread` is
// the thread that runs the main loop.
template <class T>
std::optional<T> post_and_wait(std::thread::id main_thread, std::chrono::milliseconds limit,
                               std::function<void(const std::shared_ptr<Answer<T>>&)> work) {
  const auto deadline = main_loop_detail::Clock::now() + limit;
  auto answer = std::make_shared<Answer<T>>();
  GMainContext* context = g_main_context_default();
  if (std::this_thread::get_id() == main_thread && g_main_context_acquire(context)) {
    answer->start(work, answer);
    main_loop_detail::iterate_until(deadline, [&] { return answer->settled(); });
    g_main_context_release(context);
  } else {
    main_loop_detail::queue([work = std::move(work), answer] {
      if (!answer->abandoned()) answer->start(work, answer);
    });
    if (!answer->wait_until(deadline)) return std::nullopt;
  }
  return answer->take();
}

// Runs `work` on the main loop and waits up to `limit` for its value.
template <class T>
std::optional<T> call_on_main(std::thread::id main_thread, std::chrono::milliseconds limit, std::function<T()> work) {
  return post_and_wait<T>(main_thread, limit, [work = std::move(work)](const std::shared_ptr<Answer<T>>& answer) {
    answer->finish(work());
  });
}

}  // namespace kd::platform::gtk
