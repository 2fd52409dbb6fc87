/*
 * Turns JSON values into text by appending to a target, either an ordinary string or a
 * SecureBuffer, through two small sink types with the same two put overloads. Whole values go
 * through put_value, which walks the tree with its own stack and hands strings and numbers to the
 * helpers above it. Writer instead builds text call by call: it holds a pointer to one target and
 * two flags that decide where commas go, and it shares the same helpers. It keeps no record of
 * nesting, so callers must balance begin and end calls and put a key before each object member's
 * value.
 */
#include "core/json.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json_chars.hpp"
#include "core/json_numbers.hpp"

// The writers: compact and pretty text of a value, and json::Writer's records.

namespace kd::json {

namespace {

using object_t = Value::object_t;
using array_t = Value::array_t;
using string_t = Value::string_t;

using detail::format_double;
using detail::skip_plain;
using detail::utf8_sequence;

// Holds a reference, so the target must outlive the sink; output is added after whatever the
// string already contains.
struct StringSink {
  std::string& s;
  void put(char c) { s.push_back(c); }
  void put(std::string_view v) { s.append(v); }
};

// A distinct type with the same interface, because wipe_scratch tells secret-carrying output apart
// by the sink's type at compile time.
struct SecureSink {
  SecureBuffer& b;
  void put(char c) { b.push_back(c); }
  void put(std::string_view v) { b.append(v); }
};

// Runs `put(sink)` on the writer's target: the text when there is one, the secure buffer otherwise.
template <class Put>
void to_sink(std::string* text, SecureBuffer* secure, Put&& put) {
  // The secure pointer is dereferenced without a test, which relies on each Writer constructor
  // setting exactly one of the two targets.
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
    // Bytes that need no change are gathered into one run and appended together. Well-formed
    // multi-byte sequences stay inside the run, so only a character to escape or an ill-formed
    // byte ends it.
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
          // The lead byte is stepped over unconditionally, so a stray continuation byte also makes
          // progress. For the bytes 61 E2 82 62 the output is "a", one U+FFFD for E2 82, then "b".
          ++p;
          while (p < end && (*p & 0xC0) == 0x80) ++p;
          // Skips the shared increment at the bottom of the loop, since p already stands on the
          // next unread byte and one more step would drop it.
          continue;
        }
    }
    ++p;
  }
  out.put('"');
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
  // The longest 64-bit integers, such as -9223372036854775808, take 20 characters, so to_chars
  // always has room and its error code needs no check.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.put(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
  wipe_scratch<Sink>(buf, sizeof buf);
}

template <class Sink>
void put_newline(std::size_t depth, Sink& out) {
  static constexpr std::string_view kSpaces = "                                                                ";
  out.put('\n');
  // Two spaces per level, written in pieces when the indentation is longer than kSpaces. Depth 0
  // gives the line break alone.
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
  // One open container. Exactly one of object and array is non-null and says which position
  // counts: it for an object, index for an array.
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
    // The container's frame is already on the stack here, so its size is the child's depth: a
    // direct child of the root is indented by one level.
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
        // An empty container is finished at once and gets no frame, because enter would otherwise
        // dereference the end iterator.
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
      // Binary and discarded values have no JSON form here and come out as null, which keeps the
      // surrounding text valid.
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
      // An empty stack after a complete value means that value was the root, which is also how a
      // scalar root ends.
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
      // The bracket is chosen before the pop, because f refers to the frame being removed.
      const char close = f.object ? '}' : ']';
      stack.pop_back();
      // After the pop the stack size is the closed container's own depth, so its bracket lines up
      // with the line that opened it. Pretty text for {"a":[1]} puts 1 at four spaces, ] at two
      // and } at none.
      if constexpr (Pretty) put_newline(stack.size(), out);
      out.put(close);
    }
  }
}

}  // namespace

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
  // A value right after its key takes no comma even though need_comma_ may still be true from the
  // member before. In {"a":1,"b":2} the comma is written by key("b"), and the 2 only clears
  // after_key_.
  if (after_key_) {
    after_key_ = false;
  } else if (need_comma_) {
    raw(",");
  }
}

Writer& Writer::begin_object() {
  separate();
  raw("{");
  // The first element of the new container must not be preceded by a comma.
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  raw("}");
  // The closed container is itself an element of its parent, so one flag serves all levels:
  // whatever follows a closing bracket at the parent's level needs a comma.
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
  // need_comma_ is left alone here; the value that follows sets it.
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
  // The value is always written compact, and its inner commas come from put_value, so the flags
  // here treat it as a single element.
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
  // The text goes out verbatim, with no parsing or escaping, so it must be exactly one complete
  // JSON value for the commas around it to be right.
  raw(json_text);
  need_comma_ = true;
  return *this;
}

}  // namespace kd::json
