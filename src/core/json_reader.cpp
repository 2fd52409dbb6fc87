#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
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
#include "core/json_reader_parts.hpp"

// The reader: parse() builds the document, parse_events() passes its parts on as it reads them.
// Iterative: open containers live on an explicit stack bounded by max_depth, so the depth of the
// input never reaches the machine stack.

namespace kd::json {

namespace {

using object_t = Value::object_t;
using array_t = Value::array_t;

using detail::accumulate_digits;
using detail::is_digit;
using detail::is_space;
using detail::Key;
using detail::make_key;
using detail::nearest_double;
using detail::next_byte;
using detail::plain_key;
using detail::plain_number;
using detail::plain_string;
using detail::skip_plain;
using detail::skip_white;
using detail::Stage;
using detail::utf8_sequence;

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
  static void sort_by_key(const Stage<Member>& members, std::uint8_t* order);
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

// Writes the indexes of `members` in key order into `order`, sorting by insertion: objects on the
// tree and small objects have at most kSmallObject members.
void Parser::sort_by_key(const Stage<Member>& members, std::uint8_t* order) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::size_t j = i;
    while (j > 0 && members[i].key.before(members[order[j - 1]].key)) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = static_cast<std::uint8_t>(i);
  }
}

// The key order of the path to `node`, whose keys are those of `members` in arrival order: the
// indexes of the members sorted by key, worked out the first time it is asked for.
const std::uint8_t* Parser::node_order(std::uint32_t node, const Stage<Member>& members) {
  if (nodes_[node].order == kNoNode) {
    const auto start = static_cast<std::uint32_t>(orders_.size());
    const std::size_t count = members.size();
    orders_.resize(orders_.size() + count);
    sort_by_key(members, orders_.data() + start);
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
    // A small object.
    std::array<std::uint8_t, kSmallObject> order;
    sort_by_key(members, order.data());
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

}  // namespace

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

}  // namespace kd::json
