#pragma once
// Where the reader puts a document's objects, arrays and strings: the containers' storage, and
// the text of its strings and keys (json::String) where it is too long to sit in the string itself.
//
// Blocks of up to kLargest bytes allocated while the reader builds a document come from 64 KiB
// slabs cut in order (a pointer bump, no per-block bookkeeping); other allocations of a value go
// to operator new. A block larger than what is left of the slab being cut starts a fresh slab
// (what is left behind is less than the block, so at most half a slab). A slab counts its live
// blocks and returns to the pool when the last one is freed; a drop counts its frees per slab
// (FreeBatch), so dropping a document changes each slab's count a few times. Blocks can be freed
// from any thread. Slabs are mapped from the system as documents need them; free ones wait for
// the next document, and once the pool has been idle a second all but 1 MiB of them are unmapped.
//
// A value built or changed by code after the read takes its memory from operator new, and a copy
// of a read value (or of part of one) is a new value in operator-new memory: copying a sub-value
// out of a document and dropping the document frees the document's slabs. A sub-value moved out
// keeps its blocks, and with them the slabs they sit in, until it is dropped; so does a String
// moved out of a document (a string's or a key's text), while a copy of one, or get<std::string>(),
// is memory of its own.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace kd::json {

namespace pool {

inline constexpr std::size_t kLargest = 32 * 1024;

namespace detail {
// The slab this thread cuts blocks from: its next free byte and its end (both null while the
// thread holds none, as it always is outside a ReadScope), and the blocks cut from it so far.
// Plain thread storage (__thread: no initialisation on first use to check), so that the
// allocator's quick path below reads it in line.
struct Bump {
  char* next;
  char* end;
  std::int64_t handed;
};
extern __thread Bump t_bump;
}  // namespace detail

// A block of `bytes` (at most kLargest) cut from this thread's slab when it has room, else nullptr
// (then allocate() below, which may take a new slab).
inline void* bump(std::size_t bytes) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  (void)bytes;
  return nullptr;  // allocate() marks what it hands out for the address checker
#else
  constexpr std::size_t kAlign = alignof(std::max_align_t);
  bytes = (bytes + kAlign - 1 + (bytes == 0 ? 1 : 0)) & ~(kAlign - 1);
  detail::Bump& b = detail::t_bump;
  if (static_cast<std::size_t>(b.end - b.next) < bytes) return nullptr;
  void* p = b.next;
  b.next += bytes;
  ++b.handed;
  return p;
#endif
}

// Whether this thread's allocations of values come from the pool now (set by ReadScope).
bool reading() noexcept;
// A block of `bytes` (at most kLargest) from this thread's slab, or nullptr when the pool has no
// room left (the caller then uses operator new).
void* allocate(std::size_t bytes) noexcept;
// Whether p came from allocate(); if so, frees it (`bytes` as it was allocated).
bool deallocate(void* p, std::size_t bytes) noexcept;

// Slabs that hold live blocks or are being cut from, and free slabs kept mapped for the next
// document (for tests and diagnostics).
std::size_t slabs_in_use() noexcept;
std::size_t slabs_kept() noexcept;

// While one lives, this thread's frees of pool blocks are counted per slab and applied when the
// thread turns to a block of another slab and when the batch ends: the blocks of a document sit
// together, so dropping one changes each slab's count a few times instead of once per block.
class FreeBatch {
 public:
  FreeBatch() noexcept;
  ~FreeBatch();
  FreeBatch(const FreeBatch&) = delete;
  FreeBatch& operator=(const FreeBatch&) = delete;

 private:
  bool outer_;
};

// While one lives, this thread's allocations of values come from the pool.
class ReadScope {
 public:
  ReadScope() noexcept;
  ~ReadScope();
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  bool outer_;
};

}  // namespace pool

// The allocator of json::Value's strings (the String objects and their text), arrays and objects
// (see above).
template <class T>
struct PoolAllocator {
  using value_type = T;

  PoolAllocator() noexcept = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t), "pool blocks are aligned for ordinary types only");
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes <= pool::kLargest) {
      if (void* p = pool::bump(bytes)) return static_cast<T*>(p);
      if (pool::reading()) {
        if (void* p = pool::allocate(bytes)) return static_cast<T*>(p);
      }
    }
    return static_cast<T*>(::operator new(bytes));
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (pool::deallocate(p, n * sizeof(T))) return;
    ::operator delete(p, n * sizeof(T));
  }

  friend bool operator==(const PoolAllocator&, const PoolAllocator&) noexcept { return true; }
};

}  // namespace kd::json
