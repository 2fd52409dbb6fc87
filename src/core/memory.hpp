#pragma once
// Process-wide memory settings, applied once at the start of main() by the program and by the
// tools that stand in for it, and the return of free heap memory once the program is idle.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kd::memory {

// Keeps large buffers and freed memory in the heap for reuse. A save handles texts and trees of
// several MiB each time; by default the C library maps each large buffer anew and hands freed
// memory back to the system, so every save touched fresh pages, and each fresh page faults once.
// With these settings only buffers of 32 MiB or more are mapped on their own, and up to 64 MiB of
// free memory stays in the heap. The peak resident memory of an operation stays what it was.
void tune_allocator();

// Hands the free memory of every heap (each thread's included) back to the system.
void release_free_memory();

// Gives the heap's free memory back to the system once the program has done no work for a quiet
// spell: the settings above keep what a load or a save freed (tens of MiB on a large board, most
// of it in the heaps of the threads that did the work) for the next one, which a program sitting
// idle never needs. `activity()` marks work done; the release runs on a thread of its own, once
// per spell of work, `quiet` after its last activity.
class IdleRelease {
 public:
  explicit IdleRelease(std::chrono::milliseconds quiet, std::function<void()> release = release_free_memory);
  ~IdleRelease();
  IdleRelease(const IdleRelease&) = delete;
  IdleRelease& operator=(const IdleRelease&) = delete;

  void activity();

 private:
  void watch();

  const std::chrono::milliseconds quiet_;
  const std::function<void()> release_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point last_{};
  bool pending_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kd::memory
