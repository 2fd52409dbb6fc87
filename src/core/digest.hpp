#pragma once
// SHA-256 (streaming, OpenSSL EVP) and SipHash-1-3.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kd {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // Ends the computation; the object may then be reset() and used again.
  std::array<std::uint8_t, 32> finish();
  std::string finish_hex();  // 64 lower-case hexadecimal digits
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// SipHash-1-3 (one compression round, three finalisation rounds) with a 128-bit key.
// Streaming form: the bytes of every update() are hashed as one string.
class SipHash13 {
 public:
  explicit SipHash13(std::span<const std::uint8_t, 16> key);
  SipHash13();  // the all-zero key
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  void update_u64le(std::uint64_t value);  // the 8 little-endian bytes of value
  // The 64-bit result; the object must not be used afterwards.
  std::uint64_t finish();

 private:
  void compress(std::uint64_t m);
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // pending bytes, little-endian
  std::size_t tail_len_ = 0;  // 0..7
  std::uint64_t total_ = 0;   // bytes hashed so far
};

std::uint64_t siphash13(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t> data);
// With the all-zero key.
std::uint64_t siphash13_zero_key(std::string_view data);

}  // namespace kd
