#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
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

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), options_(options) {}
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Result<Value> run();
  Status run_events(Events& events);

 private:
  // Objects of up to this many members find a duplicate key by looking at each earlier one and
  // are put in key order when they close; larger ones keep an index in key order as they grow.
  static constexpr std::size_t kSmallObject = 24;

  struct Member {
    explicit Member(const Key& k) : key(k) {}
    Key key;
    Value value;
  };

  // The key sequences of the objects read so far, as a tree: a node stands for the keys on its
  // path from the root, all different. Objects of one shape (the items of one kind, say) follow
  // the same path, so a member whose key continues it needs no search for a duplicate, and the
  // object's key order, worked out once per node, is looked up when it closes.
  static constexpr std::uint32_t kNoNode = 0xFFFFFFFF;
  static constexpr std::size_t kMaxNodes = 2048;
  static constexpr std::size_t kMaxChildren = 8;
  struct Node {
    Key key;
    std::uint32_t first_child = kNoNode;
    std::uint32_t next_sibling = kNoNode;
    std::uint32_t children = 0;
    std::uint32_t order = kNoNode;  // where the path's key order starts in orders_, once known
  };

  // One nesting level. The lists are reused by every container opened at this depth: an array's
  // vector and an object's member list are each built once, at their exact size, when the
  // container closes, and each element is moved once, into its place. Members are kept in the
  // order they arrive: while `node` is not kNoNode their keys are its path; otherwise `in_order`
  // says whether they arrived in key order, and `order` (for large objects only) holds their
  // indexes in key order.
  struct Level {
    Value* container = nullptr;
    bool object = false;
    bool in_order = true;
    bool indexed = false;
    std::uint32_t node = kNoNode;
    Stage<Value> elements;
    Stage<Member> members;
    std::vector<std::uint32_t> order;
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

  // Compact text has no white space: one comparison tells most bytes apart from it.
  void skip_space() {
    if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return;
    while (p_ < end_ && is_space(*p_)) ++p_;
  }

  bool parse_scalar(Value& slot);
  bool read_string(std::string_view& out);
  bool read_escaped(const char* start, std::string_view& out);
  bool read_key(Key& key, const char*& at);
  bool parse_escape(std::string& out);
  bool parse_hex4(const char* at, std::uint32_t& cp);
  bool parse_number(Value& slot);
  bool parse_literal(std::string_view word);
  Value* add_member(Level& level, const Key& key, const char* at);
  Value* add_member_off_path(Level& level, const Key& key, const char* at);
  Value* add_member_aside(Level& level, const Key& key, const char* at, Member* same);
  const std::uint8_t* node_order(std::uint32_t node, const Stage<Member>& members);
  void close_object(Level& level);
  void close_array(Level& level);

  // What the document reader keeps for the next document its thread reads: the tree of key
  // sequences (nodes[0] is the root, the empty sequence) with the key orders of its paths, and the
  // levels (levels[0, depth_) are the open containers, deeper ones wait to be reused; a level moved
  // when the list grows keeps its lists' storage, so slots inside them stay where they are). All
  // are emptied when a document is done, their storage kept up to kKeptScratch bytes in all: a
  // thread that reads document after document allocates none of it again.
  struct Scratch {
    std::vector<Node> nodes;
    std::vector<std::uint8_t> orders;
    std::vector<Level> levels;
  };
  static constexpr std::size_t kKeptScratch = 256 * 1024;
  static_assert(kMaxNodes * sizeof(Node) + kMaxNodes * kSmallObject < kKeptScratch);
  // run() reads to the end of the document without calling out, so one document at a time uses
  // its thread's.
  static Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
  }
  void give_back_scratch();

  const char* begin_;
  const char* p_;
  const char* end_;
  const ParseOptions& options_;
  Scratch& scratch_ = thread_scratch();
  std::vector<Node>& nodes_ = scratch_.nodes;
  std::vector<std::uint8_t>& orders_ = scratch_.orders;
  std::vector<Level>& levels_ = scratch_.levels;
  std::size_t depth_ = 0;
  // Keys that had an escape, kept until the parse ends.
  std::deque<std::string> escaped_keys_;
  // The bytes of the last string read that had an escape.
  std::string unescaped_;
  std::string error_;
};

// Empties the scratch (a failed read may leave values in it), keeping at most kKeptScratch bytes of
// its lists' storage, the shallowest levels' first.
void Parser::give_back_scratch() {
  std::size_t kept = nodes_.capacity() * sizeof(Node) + orders_.capacity();
  const auto trim = [&kept](auto& list, std::size_t bytes) {
    if (kept + bytes > kKeptScratch) {
      if constexpr (requires { list.release(); }) {
        list.release();
      } else {
        std::decay_t<decltype(list)>().swap(list);
      }
    } else {
      list.clear();
      kept += bytes;
    }
  };
  for (Level& level : levels_) {
    trim(level.elements, level.elements.capacity_bytes());
    trim(level.members, level.members.capacity_bytes());
    level.order.clear();
    trim(level.order, level.order.capacity() * sizeof(std::uint32_t));
    level.in_order = true;
    level.indexed = false;
    level.node = kNoNode;
  }
  while (!levels_.empty() && levels_.back().elements.capacity_bytes() == 0 && levels_.back().members.capacity_bytes() == 0) {
    levels_.pop_back();
  }
  nodes_.clear();
  orders_.clear();
}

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

// p_ is at the opening quotation mark; on success it is just past the closing one and `out` holds
// the string's bytes: a view of the text when the string has no escape (most have none), else of
// unescaped_, valid until the next string with an escape is read.
bool Parser::read_string(std::string_view& out) {
  const char* start = ++p_;
  const auto* u_end = reinterpret_cast<const unsigned char*>(end_);
  for (;;) {
    // Plain ASCII and well-formed UTF-8 stand for themselves.
    p_ = reinterpret_cast<const char*>(skip_plain(reinterpret_cast<const unsigned char*>(p_), u_end));
    if (p_ >= end_) return fail_at(end_, "unterminated string");
    const auto b = static_cast<unsigned char>(*p_);
    if (b == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    if (b >= 0x80) {
      const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_), u_end);
      if (n == 0) return fail_at(p_, "invalid UTF-8");
      p_ += n;
      continue;
    }
    if (b == '\\') return read_escaped(start, out);
    return fail_at(p_, "control character in string");
  }
}

// read_string's way for a string with an escape: p_ is at the first backslash, `start` at the
// string's first byte. The bytes go to unescaped_.
bool Parser::read_escaped(const char* start, std::string_view& out) {
  unescaped_.assign(start, static_cast<std::size_t>(p_ - start));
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
    unescaped_.append(run, static_cast<std::size_t>(p_ - run));
    if (p_ >= end_) return fail_at(end_, "unterminated string");
    const char c = *p_;
    if (c == '"') {
      ++p_;
      out = unescaped_;
      return true;
    }
    if (c == '\\') {
      if (!parse_escape(unescaped_)) return false;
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
      ::new (&slot) Value(static_cast<Value::number_unsigned_t>(magnitude));
      return true;
    }
    constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (magnitude != 0 && magnitude <= kMinMagnitude) {
      ::new (&slot) Value(static_cast<Value::number_integer_t>(magnitude == kMinMagnitude
                                                                   ? std::numeric_limits<std::int64_t>::min()
                                                                   : -static_cast<std::int64_t>(magnitude)));
      return true;
    }
    // "-0" and integers below the signed range are floating-point values.
  }

  if (!overflow) {
    double fast = 0.0;
    if (magnitude == 0 || nearest_double(magnitude, exponent, fast)) {
      ::new (&slot) Value(negative ? -fast : fast);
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
      ::new (&slot) Value(negative ? -0.0 : 0.0);
      return true;
    }
    return fail_at(start, "number out of range");
  }
  if (ec != std::errc() || ptr != q) return fail_at(start, "invalid number");
  ::new (&slot) Value(d);
  return true;
}

// Reads a scalar into slot, which holds null (and is overwritten without being dropped).
bool Parser::parse_scalar(Value& slot) {
  if (p_ >= end_) return fail_unexpected(p_);
  switch (*p_) {
    case '"': {
      std::string_view text;
      if (!read_string(text)) return false;
      ::new (&slot) Value(text);
      return true;
    }
    case 't':
      if (!parse_literal("true")) return false;
      ::new (&slot) Value(true);
      return true;
    case 'f':
      if (!parse_literal("false")) return false;
      ::new (&slot) Value(false);
      return true;
    case 'n':
      return parse_literal("null");
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return parse_number(slot);
    default:
      return fail_unexpected(p_);
  }
}

// Reads `"key"`, p_ at the quotation mark; `at` is where the key starts.
bool Parser::read_key(Key& key, const char*& at) {
  if (p_ >= end_ || *p_ != '"') return fail_unexpected(p_);
  at = p_;
  if (!read_string(key.text)) return false;
  if (key.text.data() == unescaped_.data()) {
    key = make_key(escaped_keys_.emplace_back(key.text), key.text.size());
  } else {
    key = make_key(key.text, static_cast<std::size_t>(end_ - key.text.data()));
  }
  return true;
}

// The slot of a new member of the open object, or of the earlier member with the same key (the
// last one wins), or nullptr when duplicate keys are refused and this is one. A key that continues
// the object's path in the tree is new to the object: the common case, in line.
[[gnu::always_inline]] inline Value* Parser::add_member(Level& level, const Key& key, const char* at) {
  if (level.node != kNoNode) {
    std::uint32_t child = nodes_[level.node].first_child;
    while (child != kNoNode && !nodes_[child].key.same(key)) child = nodes_[child].next_sibling;
    if (child != kNoNode) {
      level.node = child;
      return &level.members.push(key).value;
    }
  }
  return add_member_off_path(level, key, at);
}

// add_member for a key that leaves the object's path in the tree, or of an object off the tree.
Value* Parser::add_member_off_path(Level& level, const Key& key, const char* at) {
  auto& members = level.members;
  if (level.node != kNoNode) {
    Member* same = nullptr;
    for (auto& m : members) {
      if (m.key.same(key)) {
        same = &m;
        break;
      }
    }
    Node& node = nodes_[level.node];
    if (same == nullptr && members.size() < kSmallObject && nodes_.size() < kMaxNodes && node.children < kMaxChildren) {
      const auto added = static_cast<std::uint32_t>(nodes_.size());
      Node fresh;
      fresh.key = key;
      fresh.next_sibling = node.first_child;
      node.first_child = added;
      ++node.children;
      nodes_.push_back(fresh);
      level.node = added;
      return &members.push(key).value;
    }
    // The object goes its own way from here.
    level.node = kNoNode;
    level.in_order = true;
    for (std::size_t i = 1; i < members.size() && level.in_order; ++i) {
      level.in_order = members[i - 1].key.before(members[i].key);
    }
    if (same != nullptr) level.in_order = false;
    return add_member_aside(level, key, at, same);
  }
  return add_member_aside(level, key, at, nullptr);
}

// add_member for an object off the tree; `same` is the member with this key when the caller
// already knows it.
Value* Parser::add_member_aside(Level& level, const Key& key, const char* at, Member* same) {
  auto& members = level.members;
  const std::size_t count = members.size();
  if (same == nullptr) {
    if (level.in_order) {
      if (count == 0 || members.back().key.before(key)) return &members.push(key).value;
      level.in_order = false;
    }
    if (!level.indexed && count < kSmallObject) {
      for (auto& m : members) {
        if (m.key.same(key)) {
          same = &m;
          break;
        }
      }
    } else {
      auto& order = level.order;
      if (!level.indexed) {
        // The object outgrew the small ones: its members so far, all different, in key order.
        order.resize(count);
        for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
        std::sort(order.begin(), order.end(),
                  [&members](std::uint32_t a, std::uint32_t b) { return members[a].key.before(members[b].key); });
        level.indexed = true;
      }
      const auto it = std::lower_bound(order.begin(), order.end(), key,
                                       [&members](std::uint32_t m, const Key& k) { return members[m].key.before(k); });
      if (it != order.end() && members[*it].key.same(key)) {
        same = &members[*it];
      } else {
        order.insert(it, static_cast<std::uint32_t>(count));
      }
    }
  }
  if (same != nullptr) {
    if (options_.reject_duplicate_keys) {
      fail_at(at, "duplicate key");
      return nullptr;
    }
    same->value = nullptr;
    return &same->value;
  }
  return &members.push(key).value;
}

// The key order of the path to `node`, whose keys are those of `members` in arrival order: the
// indexes of the members sorted by key, worked out the first time it is asked for.
const std::uint8_t* Parser::node_order(std::uint32_t node, const Stage<Member>& members) {
  if (nodes_[node].order == kNoNode) {
    const auto start = static_cast<std::uint32_t>(orders_.size());
    const std::size_t count = members.size();
    orders_.resize(orders_.size() + count);
    std::uint8_t* order = orders_.data() + start;
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t j = i;
      while (j > 0 && members[i].key.before(members[order[j - 1]].key)) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = static_cast<std::uint8_t>(i);
    }
    nodes_[node].order = start;
  }
  return orders_.data() + nodes_[node].order;
}

// The members of a closing object in the order `Order` gives (position -> index of the member),
// each seen as its key and its value to move: the object's storage is filled by one assign, made
// at its exact size, each member built in its place.
template <class Member, class Order>
class MemberSource {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::pair<std::string_view, Value&&>;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = value_type;

  MemberSource(Member* members, Order order, std::size_t at) : members_(members), order_(order), at_(at) {}
  value_type operator*() const {
    Member& m = members_[order_(at_)];
    return {m.key.text, std::move(m.value)};
  }
  MemberSource& operator++() {
    ++at_;
    return *this;
  }
  MemberSource operator++(int) {
    MemberSource before = *this;
    ++at_;
    return before;
  }
  bool operator==(const MemberSource& other) const { return at_ == other.at_; }
  bool operator!=(const MemberSource& other) const { return at_ != other.at_; }

 private:
  Member* members_;
  Order order_;
  std::size_t at_;
};

// Moves the members into the object in key order.
void Parser::close_object(Level& level) {
  auto& members = level.members;
  auto& object = static_cast<object_t::Container&>(level.container->get_ref<object_t&>());
  const std::size_t count = members.size();
  const auto fill = [&](auto order) {
    using Source = MemberSource<Member, decltype(order)>;
    object.assign(Source(members.begin(), order, 0), Source(members.begin(), order, count));
  };
  if (level.node != kNoNode) {
    const std::uint8_t* order = node_order(level.node, members);
    fill([order](std::size_t i) -> std::size_t { return order[i]; });
  } else if (level.in_order) {
    fill([](std::size_t i) { return i; });
  } else if (level.indexed) {
    const std::uint32_t* order = level.order.data();
    fill([order](std::size_t i) -> std::size_t { return order[i]; });
  } else {
    // A small object: its indexes sorted by insertion.
    std::array<std::uint8_t, kSmallObject> order;
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t j = i;
      while (j > 0 && members[i].key.before(members[order[j - 1]].key)) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = static_cast<std::uint8_t>(i);
    }
    const std::uint8_t* sorted = order.data();
    fill([sorted](std::size_t i) -> std::size_t { return sorted[i]; });
  }
  members.forget();  // every member was moved into the object
  level.order.clear();
  level.in_order = true;
  level.indexed = false;
}

void Parser::close_array(Level& level) {
  auto& elements = level.elements;
  level.container->get_ref<array_t&>().assign(std::make_move_iterator(elements.begin()),
                                              std::make_move_iterator(elements.end()));
  elements.forget();  // every element was moved into the array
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

Result<Value> Parser::run() {
  const pool::ReadScope reading;
  struct GiveBack {
    Parser& parser;
    ~GiveBack() { parser.give_back_scratch(); }
  } const give_back{*this};
  nodes_.emplace_back();
  Value root;
  Value* slot = &root;
  Level* top = nullptr;
  // The position, kept here and handed to the general readers through p_ when they are needed.
  const char* p = p_;
  const char* const end = end_;
  const auto failed = [this] { return fail(std::move(error_)); };
  // After "{" or ",": `"key" :`, then slot is the member's.
  const auto member = [&]() __attribute__((always_inline)) -> bool {
    const char first = next_byte(p, end);
    Key key;
    const char* at = p;
    if (first != '"' || !plain_key(p, end, key)) {
      p_ = p;
      if (!read_key(key, at)) return false;
      p = p_;
    }
    if (next_byte(p, end) != ':') return fail_unexpected(p);
    ++p;
    slot = add_member(*top, key, at);
    return slot != nullptr;
  };
  for (;;) {
    // A value goes into *slot, which holds null.
    const char c = next_byte(p, end);
    std::string_view text;
    if (c == '"' && plain_string(p, end, text)) {
      ::new (slot) Value(text);
    } else if ((c == '-' || is_digit(c)) && plain_number(p, end, *slot)) {
      // read
    } else if (c == '{' || c == '[') {
      const bool object = c == '{';
      if (depth_ >= options_.max_depth) {
        fail_at(p, ("nesting deeper than " + std::to_string(options_.max_depth)).c_str());
        return failed();
      }
      ++p;
      ::new (slot) Value(object ? Value::value_t::object : Value::value_t::array);
      if (next_byte(p, end) == (object ? '}' : ']')) {
        ++p;  // empty container: complete
      } else {
        if (depth_ == levels_.size()) levels_.emplace_back();
        top = &levels_[depth_++];
        top->container = slot;
        top->object = object;
        if (object) {
          top->node = 0;
          if (!member()) return failed();
        } else {
          slot = &top->elements.push();
        }
        continue;
      }
    } else {
      p_ = p;
      if (!parse_scalar(*slot)) return failed();
      p = p_;
    }

    // A value is complete: close containers until one takes another element.
    for (;;) {
      if (top == nullptr) {
        p = skip_white(p, end);
        if (p != end) {
          fail_at(p, "trailing characters");
          return failed();
        }
        return root;
      }
      const char next = next_byte(p, end);
      if (next == ',') {
        ++p;
        if (top->object) {
          if (!member()) return failed();
        } else {
          slot = &top->elements.push();
        }
        break;
      }
      if (next == (top->object ? '}' : ']')) {
        ++p;
        if (top->object) {
          close_object(*top);
        } else {
          close_array(*top);
        }
        --depth_;
        top = depth_ == 0 ? nullptr : &levels_[depth_ - 1];
        continue;
      }
      fail_unexpected(p);
      return failed();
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
    std::string_view key;
    if (!read_string(key)) return false;
    if (options_.reject_duplicate_keys && !frame.keys.emplace(key).second) return fail_at(key_at, "duplicate key");
    skip_space();
    if (p_ >= end_ || *p_ != ':') return fail_unexpected(p_);
    ++p_;
    if (!events.key(key)) return fail_at(key_at, "stopped");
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
      scalar = nullptr;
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
void drop(Value::binary_t* binary) noexcept {
  std::destroy_at(binary);
  PoolAllocator<Value::binary_t>{}.deallocate(binary, 1);
}

}  // namespace detail

}  // namespace kd::json
