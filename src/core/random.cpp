/*
 * Fills memory from OpenSSL's generator and builds and checks UUID text. random_bytes and new_uuid
 * both draw on random_fill, which ends the process on failure, so callers have no error to handle.
 * A replacement source set for tests takes over new_uuid while it is non-empty and leaves
 * random_bytes untouched; one mutex guards it.
 */
#include "core/random.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace kd {

namespace {

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}

std::function<std::string()>& uuid_source() {
  static std::function<std::string()> source;
  return source;
}

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

void random_fill(void* data, std::size_t n) {
  auto* p = static_cast<unsigned char*>(data);
  // A zero n skips the loop, so the generator is not called and data is not touched.
  while (n > 0) {
    // RAND_bytes takes an int count.
    std::size_t chunk = n > static_cast<std::size_t>(std::numeric_limits<int>::max())
                            ? static_cast<std::size_t>(std::numeric_limits<int>::max())
                            : n;
    if (RAND_bytes(p, static_cast<int>(chunk)) != 1) {
      // Without a working generator no secret or identifier can be made safely.
      std::fputs("kelpdawn: the system random generator failed\n", stderr);
      std::abort();
    }
    p += chunk;
    n -= chunk;
  }
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  if (n > 0) random_fill(out.data(), n);
  return out;
}

std::string new_uuid() {
  {
    std::lock_guard lock(source_mutex());
    // The source runs with the mutex held, so it must not call new_uuid or
    // set_uuid_source_for_tests itself: the mutex is not recursive.
    if (uuid_source()) return uuid_source()();
  }
  std::uint8_t b[16];
  random_fill(b, sizeof b);
  // Byte 6 keeps its low four bits: 0xAB becomes 0x4B, so the third group starts with 4. Byte 8
  // keeps its low six: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, a or b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = hex_lower(std::span<const std::uint8_t>(b, sizeof b));
  secure_wipe(b, sizeof b);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).push_back('-');
  out.append(hex, 8, 4).push_back('-');
  out.append(hex, 12, 4).push_back('-');
  out.append(hex, 16, 4).push_back('-');
  out.append(hex, 20, 12);
  return out;
}

void set_uuid_source_for_tests(std::function<std::string()> source) {
  std::lock_guard lock(source_mutex());
  uuid_source() = std::move(source);
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  bool all_zero = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (is_hyphen_position(i)) {
      if (c != '-') return std::nullopt;
      continue;
    }
    bool digit = c >= '0' && c <= '9';
    bool lower = c >= 'a' && c <= 'f';
    if (!digit && !lower) return std::nullopt;
    if (c != '0') all_zero = false;
  }
  if (all_zero) return std::nullopt;
  return std::string(text);
}

bool canonical_id(std::string_view text) { return canonical_uuid(text).has_value(); }

}  // namespace kd
