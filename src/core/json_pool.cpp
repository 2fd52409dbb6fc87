#include "core/json_pool.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define KD_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KD_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KD_POOL_POISON(p, n) ((void)(p), (void)(n))
#define KD_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kd::json::pool {

namespace {

constexpr std::size_t kSlab = 64 * 1024;
// Address space reserved once (no memory behind it until a slab is first used): 4 GiB. When it
// is all in use, values take their memory from operator new.
constexpr std::size_t kSlabs = 65536;
// Free slabs that keep their pages for the next document (16 MiB, about what an 8 MiB document
// takes); the pages of any beyond these go back to the system.
constexpr std::size_t kKeptFree = 256;
// A slab a thread is cutting blocks from counts kHeld on top of its live blocks, so it cannot
// return to the pool while blocks are still being cut from it.
constexpr std::int64_t kHeld = std::int64_t{1} << 40;

std::atomic<char*> g_base{nullptr};
std::atomic<std::int64_t> g_live[kSlabs];

std::mutex g_mutex;
std::size_t g_fresh = 0;  // slabs from here on were never used
std::uint32_t g_kept[kSlabs];  // free, pages resident
std::size_t g_kept_count = 0;
std::uint32_t g_released[kSlabs];  // free, pages given back
std::size_t g_released_count = 0;

char* slab_address(char* base, std::uint32_t slab) { return base + std::size_t{slab} * kSlab; }

// The reserved range, reserving it on first use; nullptr when the system refuses.
char* base() {
  static char* const reserved = [] {
    void* p = ::mmap(nullptr, kSlabs * kSlab, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    char* b = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
#if defined(__SANITIZE_ADDRESS__)
    // Blocks here hold the only pointers to strings' heap buffers: the leak checker scans them.
    if (b != nullptr) __lsan_register_root_region(b, kSlabs * kSlab);
#endif
    g_base.store(b, std::memory_order_release);
    return b;
  }();
  return reserved;
}

void return_slab(std::uint32_t slab) noexcept {
  char* b = g_base.load(std::memory_order_acquire);
  char* at = slab_address(b, slab);
  KD_POOL_POISON(at, kSlab);
  std::lock_guard lock(g_mutex);
  if (g_kept_count < kKeptFree) {
    g_kept[g_kept_count++] = slab;
  } else {
    ::madvise(at, kSlab, MADV_DONTNEED);
    g_released[g_released_count++] = slab;
  }
}

void release(std::uint32_t slab, std::int64_t count) noexcept {
  if (g_live[slab].fetch_sub(count, std::memory_order_acq_rel) == count) return_slab(slab);
}

// A free slab for this thread to cut from, or false when there is none.
bool take_slab(std::uint32_t& slab) noexcept {
  char* b = base();
  if (b == nullptr) return false;
  std::lock_guard lock(g_mutex);
  if (g_kept_count > 0) {
    slab = g_kept[--g_kept_count];
  } else if (g_released_count > 0) {
    slab = g_released[--g_released_count];
  } else if (g_fresh < kSlabs) {
    if (::mprotect(slab_address(b, static_cast<std::uint32_t>(g_fresh)), kSlab, PROT_READ | PROT_WRITE) != 0) {
      return false;
    }
    slab = static_cast<std::uint32_t>(g_fresh++);
  } else {
    return false;
  }
  g_live[slab].store(kHeld, std::memory_order_relaxed);
  return true;
}

// This thread's slab and the next free byte in it.
struct Cursor {
  char* next = nullptr;
  char* end = nullptr;
  std::uint32_t slab = 0;
  std::int64_t handed = 0;  // blocks cut from the slab
  bool holding = false;

  Cursor() = default;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() { drop(); }

  void drop() noexcept {
    if (!holding) return;
    holding = false;
    next = end = nullptr;
    release(slab, kHeld - handed);
  }

  bool take() noexcept {
    if (!take_slab(slab)) return false;
    holding = true;
    handed = 0;
    next = slab_address(g_base.load(std::memory_order_relaxed), slab);
    end = next + kSlab;
    KD_POOL_POISON(next, kSlab);
    return true;
  }
};

thread_local Cursor t_cursor;
thread_local bool t_reading = false;

constexpr std::size_t rounded(std::size_t bytes) {
  constexpr std::size_t kAlign = alignof(std::max_align_t);
  return (bytes + kAlign - 1) & ~(kAlign - 1);
}

}  // namespace

bool reading() noexcept { return t_reading; }

void* allocate(std::size_t bytes) noexcept {
  bytes = rounded(bytes == 0 ? 1 : bytes);
  Cursor& c = t_cursor;
  if (static_cast<std::size_t>(c.end - c.next) < bytes) {
    c.drop();
    if (!c.take()) return nullptr;
  }
  void* p = c.next;
  c.next += bytes;
  ++c.handed;
  KD_POOL_UNPOISON(p, bytes);
  return p;
}

bool deallocate(void* p, std::size_t bytes) noexcept {
  char* b = g_base.load(std::memory_order_acquire);
  const auto offset = reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(b);
  if (b == nullptr || offset >= kSlabs * kSlab) return false;
  KD_POOL_POISON(p, rounded(bytes == 0 ? 1 : bytes));
  release(static_cast<std::uint32_t>(offset / kSlab), 1);
  return true;
}

std::size_t slabs_in_use() noexcept {
  std::lock_guard lock(g_mutex);
  return g_fresh - g_kept_count - g_released_count;
}

ReadScope::ReadScope() noexcept : outer_(t_reading) { t_reading = true; }
ReadScope::~ReadScope() { t_reading = outer_; }

}  // namespace kd::json::pool
