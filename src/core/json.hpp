#pragma once
// The native side's one JSON module.
//
// Values are nlohmann::basic_json over SortedMembers: an object is one vector of members in byte
// order of their keys, so adding a member to an object may move its other members (see
// json_members.hpp). A document the reader builds keeps its blocks in pooled slabs
// (json_pool.hpp). Reading and writing are ours:
// - the reader is strict: UTF-8 validated, nesting capped, integer kinds kept apart (unsigned 64-bit,
//   signed 64-bit, binary64; "-0" is a float), non-finite numbers refused, duplicate keys refused
//   when asked (otherwise the last one wins), nothing but white space after the value;
// - the compact writer writes no white space, escapes minimally and follows one number rule:
//   integers in decimal; floats as their shortest round-trip digits, in fixed notation for decimal
//   exponents -5..15 (".0" on whole numbers) and otherwise as d.ddde±x;
// - the pretty writer uses the same rules with a 2-space indent and ": ".
// Records with fixed fields are written in their declared order with json::Writer.
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_members.hpp"
#include "core/json_pool.hpp"
#include "core/result.hpp"
#include "core/secure_buffer.hpp"

namespace kd::json {

// The text of a string value and of an object's key. Its bytes come from PoolAllocator, so in a
// document the reader built they sit in the document's slabs with its containers (json_pool.hpp);
// text built by code is in operator-new memory as ever. It reads as a std::string_view and
// compares with any text; std::string(text) or get<std::string>() copies it out.
using String = std::basic_string<char, std::char_traits<char>, PoolAllocator<char>>;

// A String compares with a std::string, a view or a literal by its bytes (std::basic_string's own
// operators only compare strings of one allocator). The String side is deduced, so that no other
// type (a Value among them) converts to it for these.
template <class S>
  requires std::same_as<S, String>
bool operator==(const S& a, std::string_view b) noexcept {
  return std::string_view(a) == b;
}
template <class S>
  requires std::same_as<S, String>
std::strong_ordering operator<=>(const S& a, std::string_view b) noexcept {
  return std::string_view(a) <=> b;
}

using Value =
    nlohmann::basic_json<SortedMembers, std::vector, String, bool, std::int64_t, std::uint64_t, double, PoolAllocator>;

namespace detail {
// How a Value drops what it holds (see the destructor below).
void drop(Value::object_t* object) noexcept;
void drop(Value::array_t* array) noexcept;
void drop(Value::string_t* string) noexcept;
void drop(Value::binary_t* binary) noexcept;
}  // namespace detail

struct ParseOptions {
  bool reject_duplicate_keys = false;
  std::size_t max_depth = 128;
};

// The value, or a description of the first fault (with its byte offset).
Result<Value> parse(std::string_view text, ParseOptions options = {});

// Receives a JSON text as events, in document order, without a document being built. Any call may
// return false to stop reading; parse_events then fails with "stopped at offset N".
class Events {
 public:
  virtual ~Events() = default;
  virtual bool begin_object() = 0;
  virtual bool key(std::string_view name) = 0;
  virtual bool end_object() = 0;
  virtual bool begin_array() = 0;
  virtual bool end_array() = 0;
  // A string, number, boolean or null, with its kind as the reader gives it to parse().
  virtual bool scalar(const Value& value) = 0;
};

// Reads `text` with the same rules as parse() (UTF-8, nesting cap, number kinds, duplicate keys
// when asked, trailing characters), passing each part to `events` as it is read. The first fault
// is reported as parse() reports it; events already passed stay passed.
Status parse_events(std::string_view text, Events& events, ParseOptions options = {});

// Compact text of a value (object keys in byte order). The write_ forms append to `out`.
std::string to_compact(const Value& value);
void write_compact(const Value& value, std::string& out);
void write_compact(const Value& value, SecureBuffer& out);
// Pretty text: 2-space indent, ": " between key and value, "{}"/"[]" when empty, no final newline.
std::string to_pretty(const Value& value);

// The number rule alone (appends). A non-finite value, which the reader never produces, is
// written as null.
void write_double(double value, std::string& out);
// A JSON string literal with minimal escaping (appends). Bytes that are not well-formed UTF-8
// (only possible in text built by code) are written as U+FFFD.
void write_string(std::string_view text, std::string& out);

// Streams a JSON text member by member, keeping the order the caller writes. Writes into a
// std::string or a SecureBuffer (for bodies that carry secrets, with no intermediate value).
class Writer {
 public:
  explicit Writer(std::string& out);
  explicit Writer(SecureBuffer& out);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& number(std::int64_t n);
  Writer& number(std::uint64_t n);
  Writer& number(int n) { return number(static_cast<std::int64_t>(n)); }
  Writer& number(double d);
  Writer& boolean(bool b);
  Writer& null();
  Writer& value(const Value& v);  // compact, keys in byte order
  // A value that is already compact JSON text (a record's own to_json()), copied as it is; only
  // the separators around it are the writer's.
  Writer& encoded(std::string_view json_text);
  // A member: key then value.
  template <class T>
  Writer& member(std::string_view name, const T& v) {
    key(name);
    return write_value(v);
  }

 private:
  Writer& write_value(std::string_view v) { return string(v); }
  Writer& write_value(const std::string& v) { return string(v); }
  Writer& write_value(const String& v) { return string(v); }
  Writer& write_value(const char* v) { return string(v); }
  Writer& write_value(bool v) { return boolean(v); }
  Writer& write_value(std::int64_t v) { return number(v); }
  Writer& write_value(std::uint64_t v) { return number(v); }
  Writer& write_value(int v) { return number(v); }
  Writer& write_value(double v) { return number(v); }
  Writer& write_value(const Value& v) { return value(v); }
  void raw(std::string_view text);
  void separate();

  std::string* text_ = nullptr;
  SecureBuffer* secure_ = nullptr;
  bool need_comma_ = false;
  bool after_key_ = false;
};

}  // namespace kd::json

// A Value's drop: a container's whole tree is freed in one walk, each member's storage freed where
// it lies (nothing moved out first), and the pool's blocks given back by slab (json_drop.cpp). Declared
// here, before any use of Value, so that every Value drops this way. Small enough to be inlined:
// most values dropped (numbers, booleans, nulls, the moved-from) hold nothing.
template <>
inline void kd::json::Value::json_value::destroy(nlohmann::detail::value_t t) {
  switch (t) {
    case nlohmann::detail::value_t::object:
      kd::json::detail::drop(object);
      break;
    case nlohmann::detail::value_t::array:
      kd::json::detail::drop(array);
      break;
    case nlohmann::detail::value_t::string:
      kd::json::detail::drop(string);
      break;
    case nlohmann::detail::value_t::binary:
      kd::json::detail::drop(binary);
      break;
    default:
      break;
  }
}
