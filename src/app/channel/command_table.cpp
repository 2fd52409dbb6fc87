// The command table and argument reading with the shell's exact texts.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "app/channel/command.hpp"

namespace kd::app {

// Registering a name that is already in the table replaces the earlier command, because the insert
// assigns over an existing key.
void CommandTable::add(std::string name, Threading threading, Handler handler, std::size_t body_limit,
                       JsonBody json_body) {
  // The name is copied here because the next step moves it into the map as the key; moving it in
  // both places would leave one of them empty.
  Command command{name, threading, std::move(handler), body_limit, json_body};
  commands_.insert_or_assign(std::move(name), std::move(command));
}

// Registers a handler that takes its call over. The command gets both forms: the owning one, which
// run_guarded in the dispatcher prefers and feeds with a moved call, and a plain one for callers
// that hold only a const call.
void CommandTable::add_owning(std::string name, Threading threading, OwningHandler handler, std::size_t body_limit,
                              JsonBody json_body) {
  // The capture is a copy, since the original handler is moved into the command just below.
  // Passing the const call on copies it, so this path pays for a full copy of the arguments on
  // each run.
  Handler copying = [handler](const Context& context, const Call& call) { return handler(context, call); };
  Command command{name, threading, std::move(copying), body_limit, json_body, std::move(handler)};
  commands_.insert_or_assign(std::move(name), std::move(command));
}

// Gives null for an unknown name; the match is exact. The pointer leads into the table itself, and
// the dispatcher keeps it in held calls and pool tasks, so the table must stay unchanged and alive
// while any of those are pending.
const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(std::string(name));
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, command] : commands_) out.push_back(name);
  // Sorted so that the result does not depend on the order in which the map is walked.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// A float as the JSON decoder writes it in its messages: shortest round-trip digits, fixed
// notation for exponents -5..15 with ".0" on whole numbers, otherwise "1e20" / "1.5e-7".
std::string decoder_float(double v) {
  // NaN is the only value unequal to itself, and it has to be told apart before the sign test, as
  // every ordering comparison with it is false.
  if (!std::isfinite(v)) return v != v ? "NaN" : (v < 0 ? "-inf" : "inf");
  char buf[64];
  // Without a precision argument to_chars writes the fewest digits that read back to the same
  // double, such as "1.5e-07". The rest of the function only rearranges those digits.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto e_pos = sci.find('e');
  std::string mantissa = sci.substr(0, e_pos);
  // stoi accepts the sign and the leading zero that to_chars writes, so "-07" becomes -7 and "+20"
  // becomes 20.
  int exponent = std::stoi(sci.substr(e_pos + 1));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Zero returns early and keeps its sign, so negative zero reads "-0.0".
  if (digits == "0") return negative ? "-0.0" : "0.0";
  // The value equals 0.DIGITS times ten to the power of point. For 1500 the digits are "15" and
  // point is 4; for 0.00015 they are "15" and point is -3.
  int point = exponent + 1;  // digits before the decimal point
  std::string out = negative ? "-" : "";
  int n = static_cast<int>(digits.size());
  if (point > 0 && point <= 16) {
    // With no digits left for a fraction, zeros fill up to the point: "15" with point 4 gives
    // "1500.0". Otherwise the digits are split, so "125" with point 2 gives "12.5".
    if (n <= point) {
      out += digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
  } else if (point <= 0 && point > -5) {
    // Here -point is the number of zeros after "0.", so "15" with point -3 gives "0.00015".
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    // Undoes the shift made for point, giving back the scientific exponent: 1e20 has point 21 and
    // prints "1e20".
    out += "e" + std::to_string(point - 1);
  }
  return out;
}

// A text as the decoder quotes it: double quotes, with backslash escapes for quotes, backslashes
// and control characters.
std::string decoder_string(std::string_view s) {
  std::string out = "\"";
  // The bytes are read as unsigned so that those of multi-byte UTF-8 characters, 0x80 and up, are
  // not taken for negative values below 0x20 and escaped; they pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

// The name of what was found, in either naming.
std::string unexpected(const json::Value& v, Naming naming) {
  const bool compact = naming == Naming::compact;
  switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::Value::value_t::number_unsigned:
      if (compact) return "number " + json::to_compact(v);
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::Value::value_t::number_integer:
      if (compact) return "number " + json::to_compact(v);
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::Value::value_t::number_float:
      if (compact) return "number " + json::to_compact(v);
      return "floating point `" + decoder_float(v.get<double>()) + "`";
    case json::Value::value_t::string: {
      if (!compact) return "string " + decoder_string(v.get_ref<const json::String&>());
      std::string out = "string ";
      json::write_string(v.get_ref<const json::String&>(), out);
      return out;
    }
    case json::Value::value_t::array: return "sequence";
    case json::Value::value_t::object: return "map";
    default: return "unit value";
  }
}

std::string invalid_type(const json::Value& v, std::string_view expected) { return invalid_type_text(v, expected); }

std::string invalid_value(const json::Value& v, std::string_view expected) { return invalid_value_text(v, expected); }

Result<std::string> decode_string(const json::Value& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> decode_bool(const json::Value& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// The name is both the type's label and the expected part of the error text. A number of the wrong
// size or sign gives an "invalid value" text, while a float or a non-number gives "invalid type".
// For u32, 4294967295 passes and 4294967296 is refused.
template <class T>
Result<T> decode_unsigned(const json::Value& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return fail(invalid_value(v, name));
    return static_cast<T>(n);
  }
  // A value stored as a signed integer is refused without looking at its number.
  if (v.is_number_integer()) return fail(invalid_value(v, name));
  return fail(invalid_type(v, name));
}

Result<std::int64_t> decode_i64(const json::Value& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // The limit is cast to unsigned so that both sides compare as 64-bit unsigned;
    // 9223372036854775808 is refused here instead of wrapping to a negative number in the cast
    // below.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail(invalid_value(v, "i64"));
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return fail(invalid_type(v, "i64"));
}

// Integers are accepted too, but above 2^53 they can lose their last digits: 9007199254740993
// becomes 9007199254740992.
Result<double> decode_f64(const json::Value& v) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return fail(invalid_type(v, "f64"));
}

}  // namespace

std::string invalid_type_text(const json::Value& found, std::string_view expected, Naming naming) {
  return "invalid type: " + unexpected(found, naming) + ", expected " + std::string(expected);
}

std::string invalid_value_text(const json::Value& found, std::string_view expected, Naming naming) {
  return "invalid value: " + unexpected(found, naming) + ", expected " + std::string(expected);
}

// Null stands alike for a call without arguments, arguments that are not an object, and an absent
// key. A key holding JSON null gives a pointer to that null, which required and optional treat
// differently. The pointer leads into the call's own arguments.
const json::Value* Args::find(std::string_view key) const {
  if (!call_.args || !call_.args->is_object()) return nullptr;
  auto it = call_.args->find(std::string(key));
  return it == call_.args->end() ? nullptr : &*it;
}

// The reason goes through invalid_text, so the command and the key each appear twice in the final
// text.
std::string Args::missing_key_text(std::string_view key) const {
  if (!call_.args && call_.raw_body) {
    return invalid_text(key, "command " + call_.name + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload");
  }
  return invalid_text(key, "command " + call_.name + " missing required key " + std::string(key));
}

std::string Args::invalid_text(std::string_view key, std::string_view reason) const {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += call_.name;
  out += "`: ";
  out += reason;
  return out;
}

namespace {

// Shared path of the mandatory readers. An explicit null is not missing: it reaches the decoder,
// so a string reader reports an invalid type, while Args::value accepts it.
template <class T, class Decode>
Result<T> required(const Args& args, const json::Value* v, std::string_view key, Decode decode) {
  if (!v) return fail(args.missing_key_text(key));
  auto r = decode(*v);
  if (!r) return fail(args.invalid_text(key, r.error()));
  return std::move(*r);
}

template <class T, class Decode>
Result<std::optional<T>> optional(const Args& args, const json::Value* v, std::string_view key, Decode decode) {
  // Absent and null both count as not given and succeed with an empty optional; a present value of
  // the wrong type is still an error.
  if (!v || v->is_null()) return std::optional<T>();
  auto r = decode(*v);
  if (!r) return fail(args.invalid_text(key, r.error()));
  return std::optional<T>(std::move(*r));
}

}  // namespace

Result<std::string> Args::string(std::string_view key) const {
  return required<std::string>(*this, find(key), key, decode_string);
}

Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  return optional<std::string>(*this, find(key), key, decode_string);
}

Result<bool> Args::boolean(std::string_view key) const { return required<bool>(*this, find(key), key, decode_bool); }

Result<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  return optional<bool>(*this, find(key), key, decode_bool);
}

Result<std::uint64_t> Args::u64(std::string_view key) const {
  return required<std::uint64_t>(*this, find(key), key,
                                 [](const json::Value& v) { return decode_unsigned<std::uint64_t>(v, "u64"); });
}

Result<std::optional<std::uint64_t>> Args::optional_u64(std::string_view key) const {
  return optional<std::uint64_t>(*this, find(key), key,
                                 [](const json::Value& v) { return decode_unsigned<std::uint64_t>(v, "u64"); });
}

Result<std::uint32_t> Args::u32(std::string_view key) const {
  return required<std::uint32_t>(*this, find(key), key,
                                 [](const json::Value& v) { return decode_unsigned<std::uint32_t>(v, "u32"); });
}

Result<std::int64_t> Args::i64(std::string_view key) const {
  return required<std::int64_t>(*this, find(key), key, decode_i64);
}

Result<double> Args::f64(std::string_view key) const { return required<double>(*this, find(key), key, decode_f64); }

Result<std::optional<double>> Args::optional_f64(std::string_view key) const {
  return optional<double>(*this, find(key), key, decode_f64);
}

Result<std::vector<std::string>> Args::string_array(std::string_view key) const {
  return required<std::vector<std::string>>(
      *this, find(key), key, [](const json::Value& v) -> Result<std::vector<std::string>> {
        if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
        std::vector<std::string> out;
        out.reserve(v.size());
        // The first item that is not a string fails the whole array, and the text does not say
        // which item it was. An empty array gives an empty vector.
        for (const auto& item : v) out.push_back(KD_TRY(decode_string(item)));
        return out;
      });
}

Result<json::Value> Args::value(std::string_view key) const {
  return required<json::Value>(*this, find(key), key, [](const json::Value& v) -> Result<json::Value> { return v; });
}

// Avoids the copy that value makes. The reference points into the call's arguments, so it must not
// be used after the call is moved or destroyed. An explicit null is a valid result.
Result<std::reference_wrapper<const json::Value>> Args::value_ref(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return fail(missing_key_text(key));
  return std::cref(*v);
}

Result<std::optional<json::Value>> Args::optional_value(std::string_view key) const {
  return optional<json::Value>(*this, find(key), key, [](const json::Value& v) -> Result<json::Value> { return v; });
}

// Accepts a variant either as a plain string, "files", or as an object with that one key and a
// null value, {"files": null}. Both give the bare name, matched exactly against names.
Result<std::string> Args::variant(std::string_view key, std::span<const std::string_view> names) const {
  return required<std::string>(*this, find(key), key, [&](const json::Value& v) -> Result<std::string> {
    auto known = [&](const std::string& name) -> Result<std::string> {
      for (std::string_view n : names) {
        if (n == name) return name;
      }
      std::string expected;
      // Two names read "a or b", any other count "one of a, b, c", with each name in backticks.
      if (names.size() == 2) {
        expected = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
      } else {
        expected = "one of ";
        bool first = true;
        for (std::string_view n : names) {
          if (!first) expected += ", ";
          first = false;
          expected += "`" + std::string(n) + "`";
        }
      }
      return fail("unknown variant `" + name + "`, expected " + expected);
    };
    if (v.is_string()) return known(v.get<std::string>());
    if (v.is_object()) {
      if (v.size() != 1) return fail(invalid_value(v, "map with a single key"));
      // The name is checked before its payload, so {"other": 1} reports the unknown variant and
      // not the payload.
      auto name = KD_TRY(known(std::string(v.begin().key())));
      if (!v.begin().value().is_null()) return fail(invalid_type(v.begin().value(), "unit variant"));
      return name;
    }
    return fail(invalid_type(v, "string or map"));
  });
}

}  // namespace kd::app
