#include "core/json_pool.hpp"

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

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

// A slab is kSlab bytes at an address that is a multiple of kSlab: its header (the count of its
// live blocks) sits at the start, so a block finds its slab by rounding its address down.
constexpr std::size_t kSlabShift = 16;
constexpr std::size_t kSlab = std::size_t{1} << kSlabShift;
// Slabs mapped at once when the pool has no free one (1 MiB: one system call for a run of them).
constexpr std::size_t kMapRun = 16;
// Free slabs keep their pages for the next document while documents come and go; once the pool
// has seen no slab taken or given back for kIdle, it unmaps the free slabs beyond kKeptFree (a
// few documents read in a row each fault their pages in once, not on every read).
constexpr std::size_t kKeptFree = 16;
constexpr std::chrono::milliseconds kIdle{1000};
// A slab a thread is cutting blocks from counts kHeld on top of its live blocks, so it cannot
// return to the pool while blocks are still being cut from it.
constexpr std::int64_t kHeld = std::int64_t{1} << 40;

struct Header {
  std::atomic<std::int64_t> live;
  char* next_free;  // while the slab is free: the next free slab
};
constexpr std::size_t kHeaderBytes = (sizeof(Header) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

Header& header_of(char* slab) { return *reinterpret_cast<Header*>(slab); }

static_assert(kLargest <= kSlab - kHeaderBytes, "the largest block fits a slab");

// Which kSlab-sized pieces of the address space are slabs now: one bit each, in leaves of 2^16
// bits (8 KiB, covering 4 GiB) made when first needed. A block is freed to the pool only when
// its piece is a slab, so any other pointer goes to operator delete. A bit is set before the slab
// hands out a block and cleared only once it has none, before it is unmapped.
constexpr std::size_t kLeafBits = 16;
constexpr std::size_t kAddressBits = 47;
constexpr std::size_t kLeaves = std::size_t{1} << (kAddressBits - kSlabShift - kLeafBits);
constexpr std::size_t kLeafWords = (std::size_t{1} << kLeafBits) / 64;
struct Leaf {
  std::atomic<std::uint64_t> words[kLeafWords];
};
std::atomic<Leaf*> g_leaves[kLeaves];

// The free slabs and the counts, with the mutex that guards them (and the leaves' creation). Never
// destroyed: a thread may return its slab at exit, after the program's statics are gone.
struct Slabs {
  std::mutex mutex;
  char* free_head = nullptr;  // free slabs, pages resident, linked through their headers
  std::size_t free_count = 0;
  std::size_t mapped = 0;  // free ones and those being unmapped included
  std::size_t unmapping = 0;  // free slabs taken off the list to unmap
  std::uint64_t activity = 0;  // slabs taken and given back so far
  bool trimming = false;  // a thread waits for the pool to be idle
};
Slabs& slabs() {
  static Slabs* const s = new Slabs;
  return *s;
}

bool is_slab(const void* p) noexcept {
  const std::uintptr_t piece = reinterpret_cast<std::uintptr_t>(p) >> kSlabShift;
  const std::uintptr_t leaf_index = piece >> kLeafBits;
  if (leaf_index >= kLeaves) return false;
  const Leaf* leaf = g_leaves[leaf_index].load(std::memory_order_acquire);
  if (leaf == nullptr) return false;
  const std::uintptr_t bit = piece & ((std::uintptr_t{1} << kLeafBits) - 1);
  return (leaf->words[bit / 64].load(std::memory_order_acquire) >> (bit % 64) & 1) != 0;
}

// Makes the leaf that covers `slab`; false when there is no memory for it. Called with the mutex held.
bool make_leaf(const char* slab) noexcept {
  if (reinterpret_cast<std::uintptr_t>(slab) >> (kSlabShift + kLeafBits) >= kLeaves) return false;
  auto& entry = g_leaves[reinterpret_cast<std::uintptr_t>(slab) >> (kSlabShift + kLeafBits)];
  if (entry.load(std::memory_order_relaxed) != nullptr) return true;
  Leaf* leaf = new (std::nothrow) Leaf{};
  if (leaf == nullptr) return false;
  entry.store(leaf, std::memory_order_release);
  return true;
}

// Marks the slab at `slab` as one (or no longer one); its leaf exists. Called with the mutex held.
void mark(const char* slab, bool on) noexcept {
  const std::uintptr_t piece = reinterpret_cast<std::uintptr_t>(slab) >> kSlabShift;
  Leaf* leaf = g_leaves[piece >> kLeafBits].load(std::memory_order_relaxed);
  const std::uintptr_t bit = piece & ((std::uintptr_t{1} << kLeafBits) - 1);
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  if (on) {
    leaf->words[bit / 64].fetch_or(mask, std::memory_order_release);
  } else {
    leaf->words[bit / 64].fetch_and(~mask, std::memory_order_release);
  }
}

// Unmaps the slabs take_surplus gave (linked through their headers).
void unmap_chain(Slabs& s, char* slab) noexcept {
  if (slab == nullptr) return;
  std::size_t count = 0;
  while (slab != nullptr) {
    char* const next = header_of(slab).next_free;
#if defined(__SANITIZE_ADDRESS__)
    __lsan_unregister_root_region(slab, kSlab);
    KD_POOL_UNPOISON(slab, kSlab);
#endif
    ::munmap(slab, kSlab);
    slab = next;
    ++count;
  }
  std::lock_guard lock(s.mutex);
  s.unmapping -= count;
  s.mapped -= count;
}

// Takes the free slabs beyond kKeptFree off the list and unmarks them; gives them linked for
// unmap_chain. Called with the mutex held.
char* take_surplus(Slabs& s) noexcept {
  char* chain = nullptr;
  while (s.free_count > kKeptFree) {
    char* const slab = s.free_head;
    s.free_head = header_of(slab).next_free;
    --s.free_count;
    ++s.unmapping;
    mark(slab, false);
    header_of(slab).next_free = chain;
    chain = slab;
  }
  return chain;
}

// Runs on a thread of its own while the pool has more free slabs than it keeps: once a whole
// kIdle passes with no slab taken or given back, unmaps the surplus.
void trim_when_idle() noexcept {
  Slabs& s = slabs();
  std::unique_lock lock(s.mutex);
  for (;;) {
    const std::uint64_t seen = s.activity;
    lock.unlock();
    std::this_thread::sleep_for(kIdle);
    lock.lock();
    if (s.activity != seen) continue;
    char* const surplus = take_surplus(s);
    s.trimming = false;
    lock.unlock();
    unmap_chain(s, surplus);
    return;
  }
}

// Adds a free slab to the list. Called with the mutex held.
void push_free(Slabs& s, char* slab) noexcept {
  header_of(slab).next_free = s.free_head;
  s.free_head = slab;
  ++s.free_count;
}

// When there are more free slabs than the pool keeps, has a thread wait for the pool to be idle;
// gives the surplus to unmap now when no thread can be started. Called with the mutex held.
char* settle(Slabs& s) noexcept {
  if (s.free_count <= kKeptFree || s.trimming) return nullptr;
  try {
    std::thread(trim_when_idle).detach();
    s.trimming = true;
    return nullptr;
  } catch (...) {
    return take_surplus(s);
  }
}

void return_slab(char* slab) noexcept {
  KD_POOL_POISON(slab + kHeaderBytes, kSlab - kHeaderBytes);
  Slabs& s = slabs();
  char* surplus = nullptr;
  {
    std::lock_guard lock(s.mutex);
    ++s.activity;
    push_free(s, slab);
    surplus = settle(s);
  }
  unmap_chain(s, surplus);
}

void release(char* slab, std::int64_t count) noexcept {
  if (header_of(slab).live.fetch_sub(count, std::memory_order_acq_rel) == count) return_slab(slab);
}

// Maps a run of kMapRun slabs; keeps all but one as free slabs and gives that one, or nullptr when
// the system refuses.
char* map_run() noexcept {
  // Mapped one slab longer than the run, so that a run starting at a multiple of kSlab fits; the
  // ends outside the run are unmapped.
  const std::size_t length = (kMapRun + 1) * kSlab;
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  char* const mapped = static_cast<char*>(p);
  char* const run = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(mapped) + kSlab - 1) & ~(kSlab - 1));
  if (run != mapped) ::munmap(mapped, static_cast<std::size_t>(run - mapped));
  char* const run_end = run + kMapRun * kSlab;
  if (run_end != mapped + length) ::munmap(run_end, static_cast<std::size_t>(mapped + length - run_end));
  Slabs& s = slabs();
  char* surplus = nullptr;
  {
    std::lock_guard lock(s.mutex);
    if (!make_leaf(run) || !make_leaf(run_end - 1)) {
      ::munmap(run, kMapRun * kSlab);
      return nullptr;
    }
    for (std::size_t i = 0; i < kMapRun; ++i) {
      char* slab = run + i * kSlab;
#if defined(__SANITIZE_ADDRESS__)
      // Blocks here hold the only pointers to strings' heap buffers: the leak checker scans them.
      __lsan_register_root_region(slab, kSlab);
#endif
      KD_POOL_POISON(slab + kHeaderBytes, kSlab - kHeaderBytes);
      mark(slab, true);
      ++s.mapped;
    }
    for (std::size_t i = 1; i < kMapRun; ++i) push_free(s, run + i * kSlab);
    surplus = settle(s);
  }
  unmap_chain(s, surplus);
  return run;
}

// A free slab for this thread to cut from, or nullptr when there is none.
char* take_slab() noexcept {
  Slabs& s = slabs();
  char* slab = nullptr;
  {
    std::lock_guard lock(s.mutex);
    ++s.activity;
    if (s.free_head != nullptr) {
      slab = s.free_head;
      s.free_head = header_of(slab).next_free;
      --s.free_count;
    }
  }
  if (slab == nullptr) slab = map_run();
  if (slab != nullptr) header_of(slab).live.store(kHeld, std::memory_order_relaxed);
  return slab;
}

// This thread's slab; where the next block is cut from it is in t_bump.
struct Cursor {
  char* slab = nullptr;

  Cursor() = default;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() { drop(); }

  void drop() noexcept {
    if (slab == nullptr) return;
    char* const s = slab;
    detail::Bump& b = detail::t_bump;
    const std::int64_t handed = b.handed;
    slab = b.next = b.end = nullptr;
    b.handed = 0;
    release(s, kHeld - handed);
  }

  bool take() noexcept {
    slab = take_slab();
    if (slab == nullptr) return false;
    detail::Bump& b = detail::t_bump;
    b.handed = 0;
    b.next = slab + kHeaderBytes;
    b.end = slab + kSlab;
    return true;
  }
};

thread_local Cursor t_cursor;
thread_local bool t_reading = false;

// The frees this thread's FreeBatch has counted and not yet applied: `pending` blocks of `slab`.
// While they are pending the slab holds live blocks, so it stays a slab.
struct Batch {
  bool on = false;
  char* slab = nullptr;
  std::int64_t pending = 0;

  void flush() noexcept {
    if (slab == nullptr) return;
    char* const s = slab;
    const std::int64_t n = pending;
    slab = nullptr;
    pending = 0;
    release(s, n);
  }
};
thread_local Batch t_batch;

constexpr std::size_t rounded(std::size_t bytes) {
  constexpr std::size_t kAlign = alignof(std::max_align_t);
  return (bytes + kAlign - 1) & ~(kAlign - 1);
}

}  // namespace

__thread detail::Bump detail::t_bump = {nullptr, nullptr, 0};

bool reading() noexcept { return t_reading; }

void* allocate(std::size_t bytes) noexcept {
  bytes = rounded(bytes == 0 ? 1 : bytes);
  Cursor& c = t_cursor;
  detail::Bump& b = detail::t_bump;
  if (static_cast<std::size_t>(b.end - b.next) < bytes) {
    c.drop();
    if (!c.take()) return nullptr;
  }
  void* p = b.next;
  b.next += bytes;
  ++b.handed;
  KD_POOL_UNPOISON(p, bytes);
  return p;
}

bool deallocate(void* p, std::size_t bytes) noexcept {
  char* const slab = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(p) & ~(kSlab - 1));
  Batch& batch = t_batch;
  // A block of the slab whose frees the batch is counting is a pool block: the slab cannot stop
  // being one while the batch holds some of its frees.
  if (slab != batch.slab || slab == nullptr) {
    if (!is_slab(p)) return false;
    if (!batch.on) {
      KD_POOL_POISON(p, rounded(bytes == 0 ? 1 : bytes));
      release(slab, 1);
      return true;
    }
    batch.flush();
    batch.slab = slab;
  }
  KD_POOL_POISON(p, rounded(bytes == 0 ? 1 : bytes));
  ++batch.pending;
  return true;
}

std::size_t slabs_in_use() noexcept {
  Slabs& s = slabs();
  std::lock_guard lock(s.mutex);
  return s.mapped - s.free_count - s.unmapping;
}

std::size_t slabs_kept() noexcept {
  Slabs& s = slabs();
  std::lock_guard lock(s.mutex);
  return s.free_count + s.unmapping;
}

FreeBatch::FreeBatch() noexcept : outer_(t_batch.on) { t_batch.on = true; }

FreeBatch::~FreeBatch() {
  if (outer_) return;
  t_batch.flush();
  t_batch.on = false;
}

ReadScope::ReadScope() noexcept : outer_(t_reading) { t_reading = true; }

ReadScope::~ReadScope() {
  t_reading = outer_;
  // The slab the read was cutting from goes back once the blocks cut from it are freed, so a
  // thread that read a document holds no slab of its own afterwards.
  if (!outer_) t_cursor.drop();
}

}  // namespace kd::json::pool
