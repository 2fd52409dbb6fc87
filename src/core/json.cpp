#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/encoding.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kd::json {

namespace {

using object_t = Value::object_t;
using array_t = Value::array_t;
using string_t = Value::string_t;

// ---------------------------------------------------------------------------------------------
// Character classes

// Bytes that stand for themselves inside a string, both when reading and when writing:
// printable ASCII except the quotation mark and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

// Skips the bytes kPlain passes: no byte below 0x20, at or above 0x80, '"' or '\\'. Sixteen at a
// time with SSE2, then eight at a time while a whole word is plain.
inline const unsigned char* skip_plain(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // As signed bytes, those at or above 0x80 are negative: one comparison finds them and the
    // control characters.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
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

constexpr bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Length of the well-formed UTF-8 sequence starting at p (whose first byte is >= 0x80), or 0
// when it is ill-formed: overlong forms, surrogates, values above U+10FFFF, truncation.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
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

// magnitude × 10^exponent rounded to the nearest double, when extended precision gives it: powers
// of ten up to 10^27 are exact in a 64-bit significand, so a product is rounded once, to 64 bits,
// and rounding that to the double's 53 bits is the correct rounding of the exact value unless it
// lies exactly halfway between two doubles. A negative exponent multiplies by 10^-k rounded to 64
// bits (a division takes several times as long): the result is then within 2 units of the 64th
// bit of the exact value, so the rounding to 53 bits is the exact value's unless the dropped bits
// are within 3 units of the halfway point. Gives false (the caller converts the text instead)
// outside that range, near those halfway points, and where long double is not the
// 64-bit-significand format.
bool nearest_double(std::uint64_t magnitude, long long exponent, double& out) {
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

// ---------------------------------------------------------------------------------------------
// Reader
//
// Iterative: open containers live on an explicit stack bounded by max_depth, so the depth of the
// input never reaches the machine stack.

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), options_(options) {}

  Result<Value> run();
  Status run_events(Events& events);

 private:
  struct Frame {
    Value* container;
    bool object;
  };

  std::size_t offset(const char* at) const { return static_cast<std::size_t>(at - begin_); }
  bool fail_at(const char* at, const char* what) {
    if (error_.empty()) {
      error_ = what;
      error_ += " at offset ";
      error_ += std::to_string(offset(at));
    }
    return false;
  }
  bool fail_unexpected(const char* at) {
    return fail_at(at, at >= end_ ? "unexpected end of input" : "unexpected character");
  }

  void skip_space() {
    // Compact text has no white space: one comparison tells most bytes apart from it.
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' && is_space(*p_)) ++p_;
  }

  bool parse_scalar(Value& slot);
  bool parse_string(std::string& out);
  bool parse_escape(std::string& out);
  bool parse_hex4(const char* at, std::uint32_t& cp);
  bool parse_number(Value& slot);
  bool parse_literal(std::string_view word);
  bool open_member(Value*& slot);

  const char* begin_;
  const char* p_;
  const char* end_;
  const ParseOptions& options_;
  std::vector<Frame> stack_;
  // Elements of the open arrays, one list per nesting level, reused from array to array: an
  // array's vector is built once at its exact size when it closes instead of growing.
  std::vector<std::vector<Value>> elements_;
  // Members of the open objects, likewise, in the order they arrive, with the indexes of each
  // list's members in key order: a member that arrives out of order moves a few indexes, not the
  // members, and each member is moved once, into its place, when the object closes.
  using Member = std::pair<std::string, Value>;
  std::vector<std::vector<Member>> members_;
  std::vector<std::vector<std::uint32_t>> order_;
  std::string key_;
  std::string error_;
};

bool Parser::parse_literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    // Point at the first byte that differs.
    const char* q = p_;
    std::size_t i = 0;
    while (q < end_ && i < word.size() && *q == word[i]) ++q, ++i;
    return fail_unexpected(q);
  }
  p_ += word.size();
  return true;
}

bool Parser::parse_hex4(const char* at, std::uint32_t& cp) {
  if (end_ - at < 4) return fail_at(end_, "unexpected end of input");
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = at[i];
    std::uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return fail_at(at + i, "invalid escape");
    }
    cp = (cp << 4) | d;
  }
  return true;
}

// p_ is at the backslash.
bool Parser::parse_escape(std::string& out) {
  const char* start = p_;
  if (end_ - p_ < 2) return fail_at(end_, "unexpected end of input");
  const char c = p_[1];
  p_ += 2;
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail_at(start, "invalid escape");
  }
  std::uint32_t cp = 0;
  if (!parse_hex4(p_, cp)) return false;
  p_ += 4;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(start, "unpaired surrogate escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
      return fail_at(start, "unpaired surrogate escape");
    }
    std::uint32_t low = 0;
    if (!parse_hex4(p_ + 2, low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail_at(start, "unpaired surrogate escape");
    p_ += 6;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, static_cast<char32_t>(cp));
  return true;
}

// p_ is at the opening quotation mark; on success it is just past the closing one.
bool Parser::parse_string(std::string& out) {
  ++p_;
  const auto* u_end = reinterpret_cast<const unsigned char*>(end_);
  for (;;) {
    // One run of bytes that are copied unchanged: plain ASCII and well-formed UTF-8.
    const char* run = p_;
    while (p_ < end_) {
      p_ = reinterpret_cast<const char*>(skip_plain(reinterpret_cast<const unsigned char*>(p_), u_end));
      if (p_ >= end_) break;
      const auto b = static_cast<unsigned char>(*p_);
      if (b >= 0x80) {
        const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_), u_end);
        if (n == 0) return fail_at(p_, "invalid UTF-8");
        p_ += n;
      } else {
        break;
      }
    }
    out.append(run, static_cast<std::size_t>(p_ - run));
    if (p_ >= end_) return fail_at(end_, "unterminated string");
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!parse_escape(out)) return false;
      continue;
    }
    return fail_at(p_, "control character in string");
  }
}

bool Parser::parse_number(Value& slot) {
  const char* start = p_;
  const char* q = p_;
  const bool negative = *q == '-';
  if (negative) ++q;
  if (q >= end_ || !is_digit(*q)) return fail_at(q, "invalid number");

  // The digits, integer and fraction part together. Up to 19 digits always fit 64 bits; longer
  // runs are accumulated again, checked, below.
  const char* digits = q;
  std::uint64_t magnitude = 0;
  if (*q == '0') {
    ++q;
    if (q < end_ && is_digit(*q)) return fail_at(start, "invalid number");
  } else {
    q = accumulate_digits(q, end_, magnitude);
  }
  std::ptrdiff_t count = q - digits;
  bool is_float = false;
  long long exponent = 0;  // of the last digit accumulated
  if (q < end_ && *q == '.') {
    ++q;
    if (q >= end_ || !is_digit(*q)) return fail_at(q, "invalid number");
    const char* fraction = q;
    q = accumulate_digits(q, end_, magnitude);
    exponent = -(q - fraction);
    count += q - fraction;
    is_float = true;
  }
  // Whether the digits do not fit 64 bits (magnitude then means nothing).
  bool overflow = false;
  if (count > 19) {
    magnitude = 0;
    for (const char* r = digits; r < q; ++r) {
      if (*r == '.') continue;
      const auto d = static_cast<std::uint64_t>(*r - '0');
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + d;
    }
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    ++q;
    const bool exp_negative = q < end_ && *q == '-';
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (q >= end_ || !is_digit(*q)) return fail_at(q, "invalid number");
    long long written = 0;
    for (; q < end_ && is_digit(*q); ++q) {
      if (written < 1'000'000'000) written = written * 10 + (*q - '0');
    }
    exponent += exp_negative ? -written : written;
    is_float = true;
  }
  p_ = q;

  if (!is_float && !overflow) {
    if (!negative) {
      slot = static_cast<Value::number_unsigned_t>(magnitude);
      return true;
    }
    constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (magnitude != 0 && magnitude <= kMinMagnitude) {
      slot = static_cast<Value::number_integer_t>(magnitude == kMinMagnitude
                                                      ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(magnitude));
      return true;
    }
    // "-0" and integers below the signed range are floating-point values.
  }

  if (!overflow) {
    double fast = 0.0;
    if (magnitude == 0 || nearest_double(magnitude, exponent, fast)) {
      slot = negative ? -fast : fast;
      return true;
    }
  }

  double d = 0.0;
  const auto [ptr, ec] = std::from_chars(start, q, d, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Either beyond the largest finite value (refused) or below half the smallest subnormal,
    // which rounds to zero. Tell them apart by the decimal exponent of the first non-zero digit.
    const char* r = negative ? start + 1 : start;
    long long position = 0;  // exponent of the first non-zero digit, before the written exponent
    bool found = false;
    long long int_digits = 0;
    for (; r < q && is_digit(*r); ++r) {
      if (*r != '0' && !found) found = true;
      if (found) ++int_digits;
    }
    if (found) {
      position = int_digits - 1;
    } else if (r < q && *r == '.') {
      ++r;
      long long k = 0;
      for (; r < q && is_digit(*r); ++r) {
        ++k;
        if (*r != '0') {
          found = true;
          break;
        }
      }
      position = -k;
    }
    while (r < q && *r != 'e' && *r != 'E') ++r;
    long long written = 0;
    if (r < q) {
      ++r;
      const bool exp_negative = *r == '-';
      if (*r == '+' || *r == '-') ++r;
      for (; r < q; ++r) {
        if (written < 1'000'000'000) written = written * 10 + (*r - '0');
      }
      if (exp_negative) written = -written;
    }
    if (found && position + written < 0) {
      slot = negative ? -0.0 : 0.0;
      return true;
    }
    return fail_at(start, "number out of range");
  }
  if (ec != std::errc() || ptr != q) return fail_at(start, "invalid number");
  slot = d;
  return true;
}

// Reads a scalar into slot, or opens a container (pushing its frame).
bool Parser::parse_scalar(Value& slot) {
  if (p_ >= end_) return fail_unexpected(p_);
  switch (*p_) {
    case '"':
      slot = Value::value_t::string;
      return parse_string(slot.get_ref<string_t&>());
    case 't':
      if (!parse_literal("true")) return false;
      slot = true;
      return true;
    case 'f':
      if (!parse_literal("false")) return false;
      slot = false;
      return true;
    case 'n':
      if (!parse_literal("null")) return false;
      slot = nullptr;
      return true;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return parse_number(slot);
    default:
      return fail_unexpected(p_);
  }
}

// Whether key a sorts before key b (byte order). Keys are short and mostly differ early: a loop
// in line decides most of them at the first byte.
inline bool key_less(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  const auto* x = reinterpret_cast<const unsigned char*>(a.data());
  const auto* y = reinterpret_cast<const unsigned char*>(b.data());
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i];
  }
  return a.size() < b.size();
}

// After "{" or ",": reads `"key" :` and gives the slot of the member's value. Members of the open
// objects are gathered one list per nesting level, with their order by key beside them: keys that
// arrive in order append, others are placed by binary search.
bool Parser::open_member(Value*& slot) {
  skip_space();
  if (p_ >= end_ || *p_ != '"') return fail_unexpected(p_);
  const char* key_at = p_;
  const std::size_t level = stack_.size() - 1;
  auto& members = members_[level];
  auto& order = order_[level];
  members.emplace_back();
  if (!parse_string(members.back().first)) return false;
  skip_space();
  if (p_ >= end_ || *p_ != ':') return fail_unexpected(p_);
  ++p_;
  const std::string& key = members.back().first;
  const auto index = static_cast<std::uint32_t>(members.size() - 1);
  if (order.empty() || key_less(members[order.back()].first, key)) {
    order.push_back(index);
    slot = &members.back().second;
    return true;
  }
  const auto it = std::lower_bound(order.begin(), order.end(), key,
                                   [&members](std::uint32_t m, const std::string& k) { return key_less(members[m].first, k); });
  if (members[*it].first == key) {
    if (options_.reject_duplicate_keys) return fail_at(key_at, "duplicate key");
    // The last one wins.
    members.pop_back();
    Value& earlier = members[*it].second;
    earlier = nullptr;
    slot = &earlier;
    return true;
  }
  order.insert(it, index);
  slot = &members.back().second;
  return true;
}

Result<Value> Parser::run() {
  const pool::ReadScope reading;
  Value root;
  Value* slot = &root;
  stack_.reserve(16);
  for (;;) {
    // A value goes into *slot.
    skip_space();
    if (p_ < end_ && (*p_ == '{' || *p_ == '[')) {
      const bool object = *p_ == '{';
      if (stack_.size() >= options_.max_depth) {
        fail_at(p_, ("nesting deeper than " + std::to_string(options_.max_depth)).c_str());
        return fail(std::move(error_));
      }
      ++p_;
      *slot = object ? Value::value_t::object : Value::value_t::array;
      skip_space();
      if (p_ < end_ && *p_ == (object ? '}' : ']')) {
        ++p_;  // empty container: complete
      } else {
        stack_.push_back({slot, object});
        if (object) {
          if (members_.size() < stack_.size()) {
            members_.resize(stack_.size());
            order_.resize(stack_.size());
          }
          if (!open_member(slot)) return fail(std::move(error_));
        } else {
          if (elements_.size() < stack_.size()) elements_.resize(stack_.size());
          slot = &elements_[stack_.size() - 1].emplace_back();
        }
        continue;
      }
    } else if (!parse_scalar(*slot)) {
      return fail(std::move(error_));
    }

    // A value is complete: close containers until one takes another element.
    for (;;) {
      if (stack_.empty()) {
        skip_space();
        if (p_ != end_) {
          fail_at(p_, "trailing characters");
          return fail(std::move(error_));
        }
        return root;
      }
      Frame& frame = stack_.back();
      skip_space();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        if (frame.object) {
          if (!open_member(slot)) return fail(std::move(error_));
        } else {
          slot = &elements_[stack_.size() - 1].emplace_back();
        }
        break;
      }
      if (p_ < end_ && *p_ == (frame.object ? '}' : ']')) {
        ++p_;
        if (frame.object) {
          auto& members = members_[stack_.size() - 1];
          auto& order = order_[stack_.size() - 1];
          auto& object = static_cast<object_t::Container&>(frame.container->get_ref<object_t&>());
          object.reserve(order.size());
          for (const std::uint32_t m : order) object.emplace_back(std::move(members[m]));
          members.clear();
          order.clear();
        } else {
          auto& elements = elements_[stack_.size() - 1];
          frame.container->get_ref<array_t&>().assign(std::make_move_iterator(elements.begin()),
                                                      std::make_move_iterator(elements.end()));
          elements.clear();
        }
        stack_.pop_back();
        continue;
      }
      fail_unexpected(p_);
      return fail(std::move(error_));
    }
  }
}

Status Parser::run_events(Events& events) {
  // Per open container: whether it is an object, and (only when duplicates are refused) its keys.
  struct Open {
    bool object;
    std::set<std::string, std::less<>> keys;
  };
  std::vector<Open> open;
  open.reserve(16);
  Value scalar;
  const auto stopped = [this](const char* at) {
    fail_at(at, "stopped");
    return fail(std::move(error_));
  };
  // After "{" or ",": reads `"key" :` and passes the key on.
  const auto member = [&](Open& frame) -> bool {
    skip_space();
    if (p_ >= end_ || *p_ != '"') return fail_unexpected(p_);
    const char* key_at = p_;
    key_.clear();
    if (!parse_string(key_)) return false;
    if (options_.reject_duplicate_keys && !frame.keys.insert(key_).second) return fail_at(key_at, "duplicate key");
    skip_space();
    if (p_ >= end_ || *p_ != ':') return fail_unexpected(p_);
    ++p_;
    if (!events.key(key_)) return fail_at(key_at, "stopped");
    return true;
  };
  for (;;) {
    skip_space();
    if (p_ < end_ && (*p_ == '{' || *p_ == '[')) {
      const bool object = *p_ == '{';
      if (open.size() >= options_.max_depth) {
        fail_at(p_, ("nesting deeper than " + std::to_string(options_.max_depth)).c_str());
        return fail(std::move(error_));
      }
      const char* at = p_;
      ++p_;
      if (!(object ? events.begin_object() : events.begin_array())) return stopped(at);
      skip_space();
      if (p_ < end_ && *p_ == (object ? '}' : ']')) {
        if (!(object ? events.end_object() : events.end_array())) return stopped(p_);
        ++p_;
      } else {
        open.push_back({object, {}});
        if (object && !member(open.back())) return fail(std::move(error_));
        continue;
      }
    } else {
      const char* at = p_;
      if (!parse_scalar(scalar)) return fail(std::move(error_));
      if (!events.scalar(scalar)) return stopped(at);
    }

    // A value is complete: close containers until one takes another element.
    for (;;) {
      if (open.empty()) {
        skip_space();
        if (p_ != end_) {
          fail_at(p_, "trailing characters");
          return fail(std::move(error_));
        }
        return ok();
      }
      Open& frame = open.back();
      skip_space();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        if (frame.object && !member(frame)) return fail(std::move(error_));
        break;
      }
      if (p_ < end_ && *p_ == (frame.object ? '}' : ']')) {
        if (!(frame.object ? events.end_object() : events.end_array())) return stopped(p_);
        ++p_;
        open.pop_back();
        continue;
      }
      fail_unexpected(p_);
      return fail(std::move(error_));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Writers

struct StringSink {
  std::string& s;
  void put(char c) { s.push_back(c); }
  void put(std::string_view v) { s.append(v); }
};

struct SecureSink {
  SecureBuffer& b;
  void put(char c) { b.push_back(c); }
  void put(std::string_view v) { b.append(v); }
};

// Runs `put(sink)` on the writer's target: the text when there is one, the secure buffer otherwise.
template <class Put>
void to_sink(std::string* text, SecureBuffer* secure, Put&& put) {
  if (text != nullptr) {
    StringSink sink{*text};
    put(sink);
  } else {
    SecureSink sink{*secure};
    put(sink);
  }
}

constexpr char kHex[] = "0123456789abcdef";

// Writes a string literal. Bytes that are not well-formed UTF-8 (possible only in values built
// by code, never in values read by the reader) are written as U+FFFD so the output stays JSON.
template <class Sink>
void put_string(std::string_view text, Sink& out) {
  out.put('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const auto* run = p;
    while (p < end) {
      p = skip_plain(p, end);
      if (p >= end) break;
      if (*p >= 0x80) {
        const std::size_t n = utf8_sequence(p, end);
        if (n == 0) break;
        p += n;
      } else {
        break;
      }
    }
    if (p != run) out.put(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)));
    if (p >= end) break;
    const unsigned char c = *p;
    switch (c) {
      case '"': out.put(std::string_view("\\\"")); break;
      case '\\': out.put(std::string_view("\\\\")); break;
      case '\b': out.put(std::string_view("\\b")); break;
      case '\t': out.put(std::string_view("\\t")); break;
      case '\n': out.put(std::string_view("\\n")); break;
      case '\f': out.put(std::string_view("\\f")); break;
      case '\r': out.put(std::string_view("\\r")); break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.put(std::string_view(esc, 6));
        } else {
          // Ill-formed UTF-8: one replacement character for the lead byte and the continuation
          // bytes that follow it.
          out.put(std::string_view("\xEF\xBF\xBD"));
          ++p;
          while (p < end && (*p & 0xC0) == 0x80) ++p;
          continue;
        }
    }
    ++p;
  }
  out.put('"');
}

// Formats a double by the number rule; returns the length written into buf (at least 32 bytes).
std::size_t format_double(double value, char* buf) {
  char* o = buf;
  if (!(value == value) || value == std::numeric_limits<double>::infinity() ||
      value == -std::numeric_limits<double>::infinity()) {
    // Not representable in JSON; values read by the reader never hold one.
    std::memcpy(o, "null", 4);
    return 4;
  }
  if (value == 0.0) {
    if (std::signbit(value)) *o++ = '-';
    std::memcpy(o, "0.0", 3);
    return static_cast<std::size_t>(o + 3 - buf);
  }
  if (value < 0) {
    *o++ = '-';
    value = -value;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  char digits[24];
  int n = 0;
  const char* s = sci;
  digits[n++] = *s++;
  if (*s == '.') {
    ++s;
    while (*s != 'e') digits[n++] = *s++;
  }
  ++s;  // 'e'
  const bool exp_negative = *s == '-';
  ++s;
  int e = 0;
  while (s < res.ptr) e = e * 10 + (*s++ - '0');
  if (exp_negative) e = -e;

  if (e < -5 || e > 15) {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<std::size_t>(n - 1));
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = e < 0 ? '-' : '+';
    o = std::to_chars(o, o + 4, e < 0 ? -e : e).ptr;
  } else if (e >= 0) {
    if (n <= e + 1) {
      std::memcpy(o, digits, static_cast<std::size_t>(n));
      o += n;
      for (int i = 0; i < e + 1 - n; ++i) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else {
      std::memcpy(o, digits, static_cast<std::size_t>(e + 1));
      o += e + 1;
      *o++ = '.';
      std::memcpy(o, digits + e + 1, static_cast<std::size_t>(n - e - 1));
      o += n - e - 1;
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -e - 1; ++i) *o++ = '0';
    std::memcpy(o, digits, static_cast<std::size_t>(n));
    o += n;
  }
  return static_cast<std::size_t>(o - buf);
}

// Number text formatted on the stack is wiped when it went into a secret-carrying buffer.
template <class Sink>
void wipe_scratch([[maybe_unused]] char* buf, [[maybe_unused]] std::size_t size) {
  if constexpr (std::is_same_v<Sink, SecureSink>) secure_wipe(buf, size);
}

template <class Sink>
void put_double(double value, Sink& out) {
  char buf[48];
  out.put(std::string_view(buf, format_double(value, buf)));
  wipe_scratch<Sink>(buf, sizeof buf);
}

template <class Sink, class Int>
void put_integer(Int value, Sink& out) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.put(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
  wipe_scratch<Sink>(buf, sizeof buf);
}

template <class Sink>
void put_newline(std::size_t depth, Sink& out) {
  static constexpr std::string_view kSpaces = "                                                                ";
  out.put('\n');
  std::size_t n = depth * 2;
  while (n > 0) {
    const std::size_t k = n < kSpaces.size() ? n : kSpaces.size();
    out.put(kSpaces.substr(0, k));
    n -= k;
  }
}

// Writes a value, compact or pretty; iterative so a deep value built by code cannot exhaust the
// machine stack.
template <bool Pretty, class Sink>
void put_value(const Value& root, Sink& out) {
  struct Frame {
    const object_t* object;
    const array_t* array;
    object_t::const_iterator it;
    std::size_t index;
  };
  std::vector<Frame> stack;
  const Value* v = &root;

  // Starts the child the frame points at: separator, indentation, key; returns the child.
  auto enter = [&](Frame& f) -> const Value* {
    if constexpr (Pretty) put_newline(stack.size(), out);
    if (f.object) {
      put_string(f.it->first, out);
      if constexpr (Pretty) {
        out.put(std::string_view(": "));
      } else {
        out.put(':');
      }
      return &f.it->second;
    }
    return &(*f.array)[f.index];
  };

  for (;;) {
    bool opened = false;
    switch (v->type()) {
      case Value::value_t::object: {
        const auto& o = v->get_ref<const object_t&>();
        if (o.empty()) {
          out.put(std::string_view("{}"));
        } else {
          out.put('{');
          stack.push_back({&o, nullptr, o.begin(), 0});
          opened = true;
        }
        break;
      }
      case Value::value_t::array: {
        const auto& a = v->get_ref<const array_t&>();
        if (a.empty()) {
          out.put(std::string_view("[]"));
        } else {
          out.put('[');
          stack.push_back({nullptr, &a, {}, 0});
          opened = true;
        }
        break;
      }
      case Value::value_t::string:
        put_string(v->get_ref<const string_t&>(), out);
        break;
      case Value::value_t::boolean:
        out.put(v->get<bool>() ? std::string_view("true") : std::string_view("false"));
        break;
      case Value::value_t::number_integer:
        put_integer(v->get<Value::number_integer_t>(), out);
        break;
      case Value::value_t::number_unsigned:
        put_integer(v->get<Value::number_unsigned_t>(), out);
        break;
      case Value::value_t::number_float:
        put_double(v->get<Value::number_float_t>(), out);
        break;
      case Value::value_t::null:
      case Value::value_t::binary:
      case Value::value_t::discarded:
        out.put(std::string_view("null"));
        break;
    }
    if (opened) {
      v = enter(stack.back());
      continue;
    }
    // A value is complete: move to the next sibling, closing finished containers.
    for (;;) {
      if (stack.empty()) return;
      Frame& f = stack.back();
      bool more;
      if (f.object) {
        ++f.it;
        more = f.it != f.object->end();
      } else {
        ++f.index;
        more = f.index < f.array->size();
      }
      if (more) {
        out.put(',');
        v = enter(f);
        break;
      }
      const char close = f.object ? '}' : ']';
      stack.pop_back();
      if constexpr (Pretty) put_newline(stack.size(), out);
      out.put(close);
    }
  }
}

}  // namespace

// -------------------------------------------------------------------------------------------------

Result<Value> parse(std::string_view text, ParseOptions options) {
  try {
    Parser parser(text, options);
    return parser.run();
  } catch (const std::bad_alloc&) {
    return fail("out of memory while reading JSON");
  } catch (const std::exception& e) {
    return fail(std::string("cannot read JSON: ") + e.what());
  }
}

Status parse_events(std::string_view text, Events& events, ParseOptions options) {
  try {
    Parser parser(text, options);
    return parser.run_events(events);
  } catch (const std::bad_alloc&) {
    return fail("out of memory while reading JSON");
  } catch (const std::exception& e) {
    return fail(std::string("cannot read JSON: ") + e.what());
  }
}

std::string to_compact(const Value& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

void write_compact(const Value& value, std::string& out) {
  StringSink sink{out};
  put_value<false>(value, sink);
}

void write_compact(const Value& value, SecureBuffer& out) {
  SecureSink sink{out};
  put_value<false>(value, sink);
}

std::string to_pretty(const Value& value) {
  std::string out;
  StringSink sink{out};
  put_value<true>(value, sink);
  return out;
}

void write_double(double value, std::string& out) {
  char buf[48];
  out.append(buf, format_double(value, buf));
}

void write_string(std::string_view text, std::string& out) {
  StringSink sink{out};
  put_string(text, sink);
}

// -------------------------------------------------------------------------------------------------
// Writer

Writer::Writer(std::string& out) : text_(&out) {}
Writer::Writer(SecureBuffer& out) : secure_(&out) {}

void Writer::raw(std::string_view text) {
  if (text_ != nullptr) {
    text_->append(text);
  } else {
    secure_->append(text);
  }
}

void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
  } else if (need_comma_) {
    raw(",");
  }
}

Writer& Writer::begin_object() {
  separate();
  raw("{");
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  raw("}");
  need_comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  raw("[");
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  raw("]");
  need_comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  to_sink(text_, secure_, [&](auto& sink) { put_string(name, sink); });
  raw(":");
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  separate();
  to_sink(text_, secure_, [&](auto& sink) { put_string(text, sink); });
  need_comma_ = true;
  return *this;
}

Writer& Writer::number(std::int64_t n) {
  separate();
  to_sink(text_, secure_, [&](auto& sink) { put_integer(n, sink); });
  need_comma_ = true;
  return *this;
}

Writer& Writer::number(std::uint64_t n) {
  separate();
  to_sink(text_, secure_, [&](auto& sink) { put_integer(n, sink); });
  need_comma_ = true;
  return *this;
}

Writer& Writer::number(double d) {
  separate();
  to_sink(text_, secure_, [&](auto& sink) { put_double(d, sink); });
  need_comma_ = true;
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  raw(b ? "true" : "false");
  need_comma_ = true;
  return *this;
}

Writer& Writer::null() {
  separate();
  raw("null");
  need_comma_ = true;
  return *this;
}

Writer& Writer::value(const Value& v) {
  separate();
  if (text_ != nullptr) {
    write_compact(v, *text_);
  } else {
    write_compact(v, *secure_);
  }
  need_comma_ = true;
  return *this;
}

Writer& Writer::encoded(std::string_view json_text) {
  separate();
  raw(json_text);
  need_comma_ = true;
  return *this;
}

// ---------------------------------------------------------------------------------------------
// Dropping values
//
// One walk over the tree, depth first, with the open containers on a stack of their own: each
// string and container is freed where it lies, and a container's storage is freed directly once
// its members are, without their destructors running again (each member's payload is already
// gone). The frees of pool blocks are applied by slab at the end of the walk.

namespace detail {

namespace {

struct Open {
  void* container;
  bool object;
  std::size_t next;  // the next member to drop
};

// The open containers: the first few in place, deeper ones on the heap.
class OpenStack {
 public:
  bool empty() const { return size_ == 0; }
  Open& top() { return size_ <= kInPlace ? in_place_[size_ - 1] : deeper_.back(); }
  void push(Open open) {
    if (size_ < kInPlace) {
      in_place_[size_] = open;
    } else {
      deeper_.push_back(open);
    }
    ++size_;
  }
  void pop() {
    if (size_ > kInPlace) deeper_.pop_back();
    --size_;
  }

 private:
  static constexpr std::size_t kInPlace = 32;
  std::array<Open, kInPlace> in_place_;
  std::vector<Open> deeper_;
  std::size_t size_ = 0;
};

void free_string(string_t* string) noexcept {
  std::destroy_at(string);
  PoolAllocator<string_t>{}.deallocate(string, 1);
}

// Frees a container whose members have been dropped: its storage, then the container itself.
template <class Container>
void free_emptied(Container* container) noexcept {
  if (container->capacity() != 0) {
    PoolAllocator<typename Container::value_type>{}.deallocate(container->data(), container->capacity());
  }
  PoolAllocator<Container>{}.deallocate(container, 1);
}

void drop_tree(void* root, bool object) noexcept {
  const pool::FreeBatch batch;
  OpenStack open;
  open.push({root, object, 0});
  while (!open.empty()) {
    Open& top = open.top();
    Value* member = nullptr;
    if (top.object) {
      auto& members = *static_cast<object_t*>(top.container);
      if (top.next < members.size()) {
        auto& m = members.data()[top.next++];
        std::destroy_at(&m.first);
        member = &m.second;
      } else {
        free_emptied(&members);
      }
    } else {
      auto& elements = *static_cast<array_t*>(top.container);
      if (top.next < elements.size()) {
        member = &elements[top.next++];
      } else {
        free_emptied(&elements);
      }
    }
    if (member == nullptr) {
      open.pop();
      continue;
    }
    switch (member->type()) {
      case Value::value_t::string:
        free_string(member->get_ptr<string_t*>());
        break;
      case Value::value_t::array:
        open.push({member->get_ptr<array_t*>(), false, 0});
        break;
      case Value::value_t::object:
        open.push({member->get_ptr<object_t*>(), true, 0});
        break;
      case Value::value_t::binary:
        std::destroy_at(member);
        break;
      default:
        break;
    }
  }
}

}  // namespace

void drop(object_t* object) noexcept { drop_tree(object, true); }
void drop(array_t* array) noexcept { drop_tree(array, false); }
void drop(string_t* string) noexcept { free_string(string); }

}  // namespace detail

}  // namespace kd::json
