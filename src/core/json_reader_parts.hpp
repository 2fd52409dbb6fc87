#pragma once
// The reader's parts that keep no state of their own: white space, the quick ways through the
// strings, numbers and keys most documents are made of, the key as the reader holds it, and the
// list it gathers a container's elements in. Inside the JSON module only (json_reader.cpp).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/json_chars.hpp"
#include "core/json_numbers.hpp"

namespace kd::json::detail {

constexpr bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The first byte at or after p that is not white space (p itself in compact text).
[[gnu::always_inline]] inline const char* skip_white(const char* p, const char* end) {
  if (p < end && static_cast<unsigned char>(*p) > ' ') return p;
  while (p < end && is_space(*p)) ++p;
  return p;
}

// The byte at p once white space is skipped (compact text has none: one comparison), or '\0' at
// the end of the text.
[[gnu::always_inline]] inline char next_byte(const char*& p, const char* end) {
  if (p < end && static_cast<unsigned char>(*p) > ' ') return *p;
  p = skip_white(p, end);
  return p < end ? *p : '\0';
}

// The string that starts after the quotation mark at p, when it has no escape and at least 16
// bytes of text follow each block of it looked at: its bytes (well-formed UTF-8 checked), with p
// moved past the closing quotation mark. Any other string (an escape, a fault, the end of the
// text near) gives false with p unmoved, for the general reader.
[[gnu::always_inline]] inline bool plain_string(const char*& p, const char* end, std::string_view& out) {
#if defined(__SSE2__)
  const char* q = p + 1;
  while (end - q >= 16) {
    const unsigned mask = special_bytes(q);
    if (mask == 0) {
      q += 16;
      continue;
    }
    q += __builtin_ctz(mask);
    if (*q == '"') {
      out = std::string_view(p + 1, static_cast<std::size_t>(q - p - 1));
      p = q + 1;
      return true;
    }
    if (static_cast<unsigned char>(*q) < 0x80) return false;
    const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(q), reinterpret_cast<const unsigned char*>(end));
    if (n == 0) return false;
    q += n;
  }
#else
  (void)p, (void)end, (void)out;
#endif
  return false;
}

// A number in the form most numbers take: an optional "-", at most 19 digits in all, an optional
// fraction, no exponent, with at least 64 bytes of text from its start. Builds it in slot (which
// holds null) and moves p past it; anything else gives false with p unmoved, for the general
// reader (which also reports the faults).
[[gnu::always_inline]] inline bool plain_number(const char*& p, const char* end, Value& slot) {
  if (end - p < 64) return false;
  const char* q = p;
  const bool negative = *q == '-';
  q += negative ? 1 : 0;
  std::uint64_t magnitude = static_cast<unsigned char>(*q) - static_cast<unsigned>('0');
  if (magnitude > 9) return false;
  const char* digits = q++;
  if (magnitude == 0) {
    if (is_digit(*q)) return false;
  } else {
    for (unsigned d; (d = static_cast<unsigned char>(*q) - static_cast<unsigned>('0')) <= 9; ++q) {
      magnitude = magnitude * 10 + d;
      if (q - digits >= 19) return false;
    }
  }
  const std::ptrdiff_t whole = q - digits;
  if (*q != '.') {
    if (*q == 'e' || *q == 'E') return false;
    if (!negative) {
      ::new (&slot) Value(static_cast<Value::number_unsigned_t>(magnitude));
    } else if (magnitude == 0) {
      ::new (&slot) Value(-0.0);
    } else if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      ::new (&slot) Value(-static_cast<Value::number_integer_t>(magnitude));
    } else {
      return false;  // -2^63, or below the signed range (a float)
    }
    p = q;
    return true;
  }
  ++q;
  const char* fraction = q;
  for (int chunk = 0;; ++chunk) {
    if (chunk == 3) return false;
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    const std::uint64_t others = ((w + 0x4646464646464646ull) | (w - 0x3030303030303030ull)) & 0x8080808080808080ull;
    if (others == 0) {
      magnitude = magnitude * 100000000 + eight_digits(w - 0x3030303030303030ull);
      q += 8;
      continue;
    }
    static constexpr std::uint64_t kPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
    const int n = __builtin_ctzll(others) / 8;
    if (n > 0) {
      magnitude = magnitude * kPowers[n] + eight_digits((w - 0x3030303030303030ull) << (8 * (8 - n)));
      q += n;
    }
    break;
  }
  const std::ptrdiff_t decimals = q - fraction;
  if (decimals == 0 || whole + decimals > 19 || *q == 'e' || *q == 'E') return false;
  double value = 0.0;
  if (magnitude != 0 && !nearest_double(magnitude, -decimals, value)) return false;
  ::new (&slot) Value(negative ? -value : value);
  p = q;
  return true;
}

// A key as the reader holds it until its object closes: its bytes (in the text, or kept aside
// when it had an escape) and its first sixteen bytes as two big-endian numbers, so that most
// comparisons of two keys are comparisons of numbers.
struct Key {
  std::string_view text;
  std::uint64_t head;  // bytes 0..7, zeros after the end
  std::uint64_t tail;  // bytes 8..15, likewise

  // Whether the key sorts before `other` (byte order).
  [[gnu::always_inline]] bool before(const Key& other) const {
    if (head != other.head) return head < other.head;
    if (tail != other.tail) return tail < other.tail;
    return text < other.text;
  }
  [[gnu::always_inline]] bool same(const Key& other) const {
    return head == other.head && tail == other.tail && text.size() == other.text.size() &&
           (text.size() <= 16 || std::memcmp(text.data() + 16, other.text.data() + 16, text.size() - 16) == 0);
  }
};

// Up to eight bytes of `text` from `from` as a big-endian number, zeros after its end. `readable`
// bytes from text.data() on may be read (the key's own bytes at least).
[[gnu::always_inline]] inline std::uint64_t key_word(std::string_view text, std::size_t from, std::size_t readable) {
  if (text.size() <= from) return 0;
  const std::size_t size = text.size() - from;
  std::uint64_t w = 0;
  if (readable >= from + 8) {
    std::memcpy(&w, text.data() + from, 8);
    if (size < 8) w &= (std::uint64_t{1} << (8 * size)) - 1;
  } else {
    std::memcpy(&w, text.data() + from, size);
  }
  return __builtin_bswap64(w);
}

// The key of the bytes `text`, of which `readable` from text.data() on may be read.
[[gnu::always_inline]] inline Key make_key(std::string_view text, std::size_t readable) {
  return Key{text, key_word(text, 0, readable), key_word(text, 8, readable)};
}

// The key of a member whose key is plain ASCII (see plain_string), with p past its closing
// quotation mark; false with p unmoved otherwise.
[[gnu::always_inline]] inline bool plain_key(const char*& p, const char* end, Key& key) {
  std::string_view text;
  if (!plain_string(p, end, text)) return false;
  // plain_string looked at 16 bytes from the key's first byte.
  key = make_key(text, 16);
  return true;
}

// A list that grows at its end and is emptied whole, keeping its storage for the next use: the
// reader's lists of the elements and members of open containers. Adding is a comparison and a
// construction in line; growing moves the elements (none of them is referred to then).
template <class T>
class Stage {
 public:
  Stage() = default;
  Stage(Stage&& other) noexcept
      : begin_(std::exchange(other.begin_, nullptr)),
        end_(std::exchange(other.end_, nullptr)),
        limit_(std::exchange(other.limit_, nullptr)) {}
  Stage& operator=(Stage&&) = delete;
  ~Stage() {
    clear();
    ::operator delete(begin_);
  }

  template <class... Args>
  [[gnu::always_inline]] T& push(Args&&... args) {
    if (end_ == limit_) grow();
    return *::new (static_cast<void*>(end_++)) T(std::forward<Args>(args)...);
  }
  T* begin() { return begin_; }
  T* end() { return end_; }
  T& back() { return end_[-1]; }
  T& operator[](std::size_t i) { return begin_[i]; }
  const T& operator[](std::size_t i) const { return begin_[i]; }
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
  void clear() {
    std::destroy(begin_, end_);
    end_ = begin_;
  }
  // Empties a list whose elements were all moved from, which leaves nothing to release.
  void forget() { end_ = begin_; }
  std::size_t capacity_bytes() const { return static_cast<std::size_t>(limit_ - begin_) * sizeof(T); }
  // Empties the list and gives its storage back.
  void release() {
    clear();
    ::operator delete(begin_);
    begin_ = end_ = limit_ = nullptr;
  }

 private:
  [[gnu::noinline]] void grow() {
    const std::size_t count = size();
    const std::size_t capacity = count == 0 ? 16 : 2 * count;
    T* fresh = static_cast<T*>(::operator new(capacity * sizeof(T)));
    std::uninitialized_move(begin_, end_, fresh);
    std::destroy(begin_, end_);
    ::operator delete(begin_);
    begin_ = fresh;
    end_ = fresh + count;
    limit_ = fresh + capacity;
  }

  T* begin_ = nullptr;
  T* end_ = nullptr;
  T* limit_ = nullptr;
};

}  // namespace kd::json::detail
