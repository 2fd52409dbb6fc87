#pragma once
// The number rules: the reader's digits, taken eight at a time, and their rounding to the nearest
// double; the writer's form of a double. Inside the JSON module only.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

namespace kd::json::detail {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The eight digits in w (first digit in the lowest byte, each byte 0..9) as a number.
inline std::uint64_t eight_digits(std::uint64_t w) {
  w = w * 10 + (w >> 8);  // each byte pair: its two digits as a number (little-endian order)
  return ((((w & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
           (((w >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
          32) &
         0xFFFFFFFFull;
}

// Accumulates the decimal digits from p onward into `value` (modulo 2^64), eight at a time while
// eight in a row are digits; gives the first byte that is not a digit.
inline const char* accumulate_digits(const char* p, const char* end, std::uint64_t& value) {
  static constexpr std::uint64_t kPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // A byte is a digit when neither adding 0x46 nor subtracting 0x30 carries into its top bit.
    // Bytes above the first that is not a digit may be marked wrongly (a carry or borrow from
    // below), the first such byte never is.
    const std::uint64_t others = ((w + 0x4646464646464646ull) | (w - 0x3030303030303030ull)) & 0x8080808080808080ull;
    if (others == 0) {
      value = value * 100000000 + eight_digits(w - 0x3030303030303030ull);
      p += 8;
      continue;
    }
    // Fewer than eight digits: the same, with the bytes from the first non-digit on shifted out
    // (they lead with zeros).
    const int n = __builtin_ctzll(others) / 8;
    if (n > 0) {
      value = value * kPowers[n] + eight_digits((w - 0x3030303030303030ull) << (8 * (8 - n)));
      p += n;
    }
    return p;
  }
  for (; p < end && is_digit(*p); ++p) value = value * 10 + static_cast<std::uint64_t>(*p - '0');
  return p;
}

// magnitude × 10^exponent rounded to the nearest double, when extended precision gives it: powers
// of ten up to 10^27 are exact in a 64-bit significand, so a product is rounded once, to 64 bits,
// and rounding that to the double's 53 bits is the correct rounding of the exact value unless it
// lies exactly halfway between two doubles. A negative exponent multiplies by 10^-k rounded to 64
// bits (a division takes several times as long): the result is then within 2 units of the 64th
// bit of the exact value, so the rounding to 53 bits is the exact value's unless the dropped bits
// are within 3 units of the halfway point. Gives false (the caller converts the text instead)
// outside that range, near those halfway points, and where long double is not the
// 64-bit-significand format.
inline bool nearest_double(std::uint64_t magnitude, long long exponent, double& out) {
  if constexpr (std::numeric_limits<long double>::digits != 64 || std::numeric_limits<long double>::radix != 2) {
    return false;
  } else {
    static constexpr long double kPowers[] = {1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,
                                              1e7L,  1e8L,  1e9L,  1e10L, 1e11L, 1e12L, 1e13L,
                                              1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L, 1e20L,
                                              1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};
    static constexpr long double kInverse[] = {1e-0L,  1e-1L,  1e-2L,  1e-3L,  1e-4L,  1e-5L,  1e-6L,
                                               1e-7L,  1e-8L,  1e-9L,  1e-10L, 1e-11L, 1e-12L, 1e-13L,
                                               1e-14L, 1e-15L, 1e-16L, 1e-17L, 1e-18L, 1e-19L, 1e-20L,
                                               1e-21L, 1e-22L, 1e-23L, 1e-24L, 1e-25L, 1e-26L, 1e-27L};
    constexpr long long kLast = static_cast<long long>(std::size(kPowers)) - 1;
    if (exponent < -kLast || exponent > kLast) return false;
    auto x = static_cast<long double>(magnitude);
    // The significand's low 11 bits are what rounding to a double drops; 0x400 is exactly half.
    std::uint64_t low = 0x400;
    if (exponent < 0) {
      x *= kInverse[-exponent];
      std::memcpy(&low, &x, sizeof low);
      low &= 0x7FF;
      if (low >= 0x400 - 3 && low <= 0x400 + 3) return false;
    } else {
      x *= kPowers[exponent];
      std::memcpy(&low, &x, sizeof low);
      if ((low & 0x7FF) == 0x400) return false;
    }
    out = static_cast<double>(x);
    return true;
  }
}

// Formats a double by the number rule (json.hpp); returns the length written into buf (at least
// 32 bytes).
std::size_t format_double(double value, char* buf);

}  // namespace kd::json::detail
