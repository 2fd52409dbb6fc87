#pragma once
// The session credential in memory.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/secure_buffer.hpp"

namespace kd::cloud_auth {

// 1 to 2,048 bytes, each 0x21..0x7E, held in a buffer that is wiped (spare capacity included)
// when it is released.
class RefreshSecret {
 public:
  static constexpr std::size_t kMaxBytes = 2048;

  // The secret, or nothing when the bytes break the rule; refused input is wiped.
  static std::optional<RefreshSecret> make(SecureBuffer bytes);
  static std::optional<RefreshSecret> make(std::string_view bytes) { return make(SecureBuffer(bytes)); }

  RefreshSecret(RefreshSecret&&) noexcept = default;
  RefreshSecret& operator=(RefreshSecret&&) noexcept = default;
  RefreshSecret(const RefreshSecret&) = delete;
  RefreshSecret& operator=(const RefreshSecret&) = delete;

  RefreshSecret clone() const { return RefreshSecret(bytes_.clone()); }
  std::string_view view() const { return bytes_.view(); }
  std::span<const std::uint8_t> bytes() const { return bytes_.bytes(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  explicit RefreshSecret(SecureBuffer bytes) : bytes_(std::move(bytes)) {}
  SecureBuffer bytes_;
};

}  // namespace kd::cloud_auth
