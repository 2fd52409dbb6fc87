#pragma once
// Bytes that hold a secret. Every buffer it ever used is wiped (OPENSSL_cleanse) before release:
// on destruction, on clear() and when it grows. Copying is explicit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kd {

class SecureBuffer {
 public:
  SecureBuffer() = default;
  explicit SecureBuffer(std::string_view bytes);
  explicit SecureBuffer(std::span<const std::uint8_t> bytes);
  SecureBuffer(SecureBuffer&& other) noexcept;
  SecureBuffer& operator=(SecureBuffer&& other) noexcept;
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;
  ~SecureBuffer();

  SecureBuffer clone() const;

  void append(std::string_view bytes);
  void append(std::span<const std::uint8_t> bytes);
  void push_back(char c);
  void reserve(std::size_t capacity);
  void resize(std::size_t size);  // new bytes are zero
  void clear();                   // wipes and releases

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_ == nullptr ? "" : data_, size_}; }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(data_), size_};
  }
  bool operator==(const SecureBuffer& other) const { return view() == other.view(); }

 private:
  void grow(std::size_t needed);
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Wipes memory that held a secret.
void secure_wipe(void* data, std::size_t size);

}  // namespace kd
