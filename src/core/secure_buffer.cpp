/*
 * Keeps a growable byte array in malloc memory and wipes each block before freeing it. Additions
 * pass through grow, which copies the used bytes to a new block and then wipes the old one;
 * realloc could free the old block unwiped. Growth therefore invalidates pointers and views taken
 * earlier. An empty buffer may have no block at all: null data goes with zero size and capacity.
 */
#include "core/secure_buffer.hpp"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace kd {

// A plain memset just before free may be optimised away as a dead store; OPENSSL_cleanse is made
// to survive that.
void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

namespace {

// Wipes the whole capacity (not only the used part: a shrink by resize() leaves old bytes there).
void release(char* data, std::size_t capacity) {
  if (data == nullptr) return;
  secure_wipe(data, capacity);
  std::free(data);
}

char* allocate(std::size_t capacity) {
  auto* p = static_cast<char*>(std::malloc(capacity));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

SecureBuffer::SecureBuffer(std::string_view bytes) { append(bytes); }

SecureBuffer::SecureBuffer(std::span<const std::uint8_t> bytes) { append(bytes); }

// The source is left with a null pointer, so its destructor frees nothing.
SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
  // Without this check a self-move would free the block and then keep pointing at it.
  if (this != &other) {
    release(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecureBuffer::~SecureBuffer() { release(data_, capacity_); }

SecureBuffer SecureBuffer::clone() const { return SecureBuffer(view()); }

void SecureBuffer::grow(std::size_t needed) {
  if (needed <= capacity_) return;
  // Capacity doubles from at least 32: an empty buffer that needs 100 bytes goes 32, 64, 128.
  // Where doubling would overflow, the exact need is taken.
  std::size_t capacity = capacity_ < 32 ? 32 : capacity_;
  while (capacity < needed) {
    if (capacity > SIZE_MAX / 2) {
      capacity = needed;
      break;
    }
    capacity *= 2;
  }
  // Allocation comes before any member changes, so a bad_alloc leaves the buffer as it was.
  char* fresh = allocate(capacity);
  if (size_ > 0) std::memcpy(fresh, data_, size_);
  release(data_, capacity_);
  data_ = fresh;
  capacity_ = capacity;
}

void SecureBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  // A wrapped sum would look small to grow, and the copy would then run past the block.
  if (bytes.size() > SIZE_MAX - size_) throw std::bad_alloc();
  // The source may live inside this buffer; keep its offset across a reallocation.
  const char* src = bytes.data();
  bool inside = data_ != nullptr && src >= data_ && src < data_ + capacity_;
  std::size_t offset = inside ? static_cast<std::size_t>(src - data_) : 0;
  grow(size_ + bytes.size());
  if (inside) src = data_ + offset;
  std::memmove(data_ + size_, src, bytes.size());
  size_ += bytes.size();
}

void SecureBuffer::append(std::span<const std::uint8_t> bytes) {
  append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void SecureBuffer::push_back(char c) {
  grow(size_ + 1);
  data_[size_++] = c;
}

void SecureBuffer::reserve(std::size_t capacity) { grow(capacity); }

void SecureBuffer::resize(std::size_t size) {
  if (size > size_) {
    grow(size);
    std::memset(data_ + size_, 0, size - size_);
  } else if (size < size_) {
    // Shrinking wipes the cut tail at once but keeps the block and its capacity.
    secure_wipe(data_ + size, size_ - size);
  }
  size_ = size;
}

void SecureBuffer::clear() {
  release(data_, capacity_);
  // The destructor releases data_ again, so it must be null by then.
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace kd
