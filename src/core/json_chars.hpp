#pragma once
// The bytes of a JSON string, as the reader and the writer both see them: the bytes that stand for
// themselves (found sixteen or eight at a time) and well-formed UTF-8. Inside the JSON module only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kd::json::detail {

// Bytes that stand for themselves inside a string, both when reading and when writing:
// printable ASCII except the quotation mark and the backslash.
inline constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

#if defined(__SSE2__)
// A bit for each of the sixteen bytes at p that a plain string cannot hold: '"', '\\', and (as
// signed bytes, those at or above 0x80 are negative) the control characters and every byte of a
// multi-byte character, found by one comparison.
[[gnu::always_inline]] inline unsigned special_bytes(const void* p) {
  const __m128i v = _mm_loadu_si128(static_cast<const __m128i*>(p));
  const __m128i special = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// Skips the bytes kPlain passes: no byte below 0x20, at or above 0x80, '"' or '\\'. Sixteen at a
// time with SSE2, then eight at a time while a whole word is plain.
inline const unsigned char* skip_plain(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const unsigned mask = special_bytes(p);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t special = ((w - kOnes * 0x20) & ~w & kHighs) | has_zero(w ^ (kOnes * '"')) |
                                  has_zero(w ^ (kOnes * '\\')) | (w & kHighs);
    if (special != 0) break;
    p += 8;
  }
  while (p < end && kPlain[*p]) ++p;
  return p;
}

// Length of the well-formed UTF-8 sequence starting at p (whose first byte is >= 0x80), or 0
// when it is ill-formed: overlong forms, surrogates, values above U+10FFFF, truncation.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  const std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return avail >= 2 && cont(p[1]) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char b1 = p[1];
    if (b0 == 0xE0 && (b1 < 0xA0 || b1 > 0xBF)) return 0;
    if (b0 == 0xED && (b1 < 0x80 || b1 > 0x9F)) return 0;
    if (!cont(b1) || !cont(p[2])) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char b1 = p[1];
    if (b0 == 0xF0 && (b1 < 0x90 || b1 > 0xBF)) return 0;
    if (b0 == 0xF4 && (b1 < 0x80 || b1 > 0x8F)) return 0;
    if (!cont(b1) || !cont(p[2]) || !cont(p[3])) return 0;
    return 4;
  }
  return 0;
}

}  // namespace kd::json::detail
