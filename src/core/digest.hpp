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
std::uint64_t siphash13(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t> data);
// With the all-zero key.
std::uint64_t siphash13_zero_key(std::string_view data);

}  // namespace kd
