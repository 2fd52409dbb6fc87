#include "core/memory.hpp"

#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kd::memory {

void tune_allocator() {
#if defined(__GLIBC__)
  // Setting the mapping threshold also ends the library's own adjustment of both values.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  // One heap for every thread: the heap of a thread keeps the top of its free memory whatever is
  // asked of it, so what a worker freed could never go back to the system.
  mallopt(M_ARENA_MAX, 1);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

IdleRelease::IdleRelease(std::chrono::milliseconds quiet, std::function<void()> release)
    : quiet_(quiet), release_(std::move(release)), thread_([this] { watch(); }) {}

IdleRelease::~IdleRelease() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void IdleRelease::activity() {
  {
    std::lock_guard lock(mutex_);
    last_ = std::chrono::steady_clock::now();
    pending_ = true;
  }
  changed_.notify_all();
}

void IdleRelease::watch() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || stopping_; });
    if (stopping_) return;
    // Each activity moves the end of the quiet spell.
    while (!stopping_ && std::chrono::steady_clock::now() < last_ + quiet_) changed_.wait_until(lock, last_ + quiet_);
    if (stopping_) return;
    pending_ = false;
    lock.unlock();
    release_();
    lock.lock();
  }
}

}  // namespace kd::memory
