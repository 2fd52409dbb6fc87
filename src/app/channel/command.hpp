#pragma once
// The command surface: a call is (name, JSON arguments or raw bytes + headers, calling window);
// a reply is a JSON text, raw bytes, or one error text. Knows nothing about WebKit: the desktop
// program, kdcall and the test host all drive the same table.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/headers.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kd::app {

struct AppState;
class Services;  // the shell's own inputs: windows, events, platform services (app/state/services.hpp)

struct Call {
  std::string name;
  // The JSON body: an object keyed by argument name (or, for raw-body commands called with a JSON
  // body, whatever JSON was sent). Absent for a raw body.
  std::optional<json::Value> args;
  // The raw body of a raw-body command.
  std::optional<std::string> raw_body;
  // Request headers, names in lower case, in the order received.
  Headers headers;
  // Label of the calling window, taken from the web view that sent the call.
  std::string window;
};

struct Reply {
  enum class Kind { json, bytes, error };
  Kind kind = Kind::json;
  // kind json: the compact JSON text; bytes: the raw bytes; error: the error text.
  std::string data;

  static Reply null() { return {Kind::json, "null"}; }
  static Reply json_text(std::string text) { return {Kind::json, std::move(text)}; }
  static Reply json(const json::Value& value) { return {Kind::json, json::to_compact(value)}; }
  static Reply bytes(std::string raw) { return {Kind::bytes, std::move(raw)}; }
  static Reply error(std::string text) { return {Kind::error, std::move(text)}; }
  bool is_error() const { return kind == Kind::error; }
};

// Turns a body's result into the reply: the value as JSON, or its error text unchanged.
inline Reply from_result(const Result<json::Value>& r) {
  return r ? Reply::json(*r) : Reply::error(r.error());
}
inline Reply from_result(const Status& r) { return r ? Reply::null() : Reply::error(r.error()); }
// A JSON array of records, each written as its own JSON text (`record.to_json()`).
template <class Records>
std::string records_json(const Records& records) {
  std::string out;
  json::Writer writer(out);
  writer.begin_array();
  for (const auto& record : records) writer.encoded(record.to_json());
  writer.end_array();
  return out;
}

// The same for a body whose value is JSON text already.
inline Reply from_json_text(Result<std::string>&& r) {
  return r ? Reply::json_text(std::move(*r)) : Reply::error(std::move(r.error()));
}

// KD_TRY (core/result.hpp) for a command body: a failed `Result` or `Status` ends the body with its
// error text unchanged; a success is its value.
//   auto [expected, canvas_id] = KD_TRY_REPLY(read_args(call, key::generation, key::canvas_id));
#define KD_TRY_REPLY(expr) KD_TRY_ELSE(expr, ::kd::app::Reply::error)

// What a body gets besides its call. `state` is null until the setup hook has registered it.
struct Context {
  AppState* state = nullptr;
  Services* services = nullptr;
};

using Handler = std::function<Reply(const Context&, const Call&)>;
// A body that takes its call over, so that it can let go of what it has read (a large raw body)
// before its work is done.
using OwningHandler = std::function<Reply(const Context&, Call)>;

enum class Threading {
  main_thread,  // runs to completion inside the dispatcher, on the main thread
  task,         // started as one task on the command pool; the dispatcher returns at once
};

// The largest request body a command accepts unless it registers another limit: a workspace at its
// largest (32 MiB of compact JSON) with room for the page's escaping.
inline constexpr std::size_t kDefaultBodyLimit = 64ull * 1024 * 1024;
// The body limit of a name that is no command (its call only fails) and of shell services that
// take no large argument.
inline constexpr std::size_t kUnknownCommandBodyLimit = 64 * 1024;

// What the channel does with a JSON request body.
enum class JsonBody {
  parsed,  // parsed into Call::args; a body that does not parse is refused before the command runs
  own,     // handed over unread as Call::raw_body (the command reads it, with the same failure text)
};

struct Command {
  std::string name;
  Threading threading = Threading::task;
  Handler handler;
  // Request bodies above this many bytes are refused before the command runs.
  std::size_t body_limit = kDefaultBodyLimit;
  JsonBody json_body = JsonBody::parsed;
  // Set for a command added by add_owning: the dispatcher hands it the call itself. `handler`
  // then gives it a copy of the call.
  OwningHandler owning = {};
};

// Exact-name lookup, byte for byte.
class CommandTable {
 public:
  void add(std::string name, Threading threading, Handler handler, std::size_t body_limit = kDefaultBodyLimit,
           JsonBody json_body = JsonBody::parsed);
  // The same for a body that takes its call over.
  void add_owning(std::string name, Threading threading, OwningHandler handler, std::size_t body_limit = kDefaultBodyLimit,
                  JsonBody json_body = JsonBody::parsed);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::unordered_map<std::string, Command> commands_;
};

// How a mismatch text names the value it found. `decoder`, the shell's own: integer `5`,
// floating point `1.5`, string "a\u{1}". `compact`, the value's compact JSON for numbers and
// strings: number 5, number 1.5, string "a\u0001" (export_originals' entry texts). Other kinds
// read the same in both: null, boolean `true`, sequence, map.
enum class Naming { decoder, compact };

// "invalid type: <found>, expected <expected>" and "invalid value: …" for a value that is not the
// expected one.
std::string invalid_type_text(const json::Value& found, std::string_view expected, Naming naming = Naming::decoder);
std::string invalid_value_text(const json::Value& found, std::string_view expected, Naming naming = Naming::decoder);

// Reads arguments with the shell's exact failure texts:
//   invalid args `key` for command `name`: command name missing required key key
//   invalid args `key` for command `name`: <the decoder's description of the mismatch>
class Args {
 public:
  explicit Args(const Call& call) : call_(call) {}

  Result<std::string> string(std::string_view key) const;
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key) const;
  Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::int64_t> i64(std::string_view key) const;
  Result<double> f64(std::string_view key) const;
  Result<std::optional<double>> optional_f64(std::string_view key) const;
  Result<std::vector<std::string>> string_array(std::string_view key) const;
  // Any JSON value (required: absent is the missing-key text; null is a value like any other).
  Result<json::Value> value(std::string_view key) const;
  // The same value where it lies in the call, without a copy (valid as long as the call).
  Result<std::reference_wrapper<const json::Value>> value_ref(std::string_view key) const;
  Result<std::optional<json::Value>> optional_value(std::string_view key) const;
  // One name of a fixed set (an enumeration of unit variants), written either as the string or as
  // an object with exactly one member of that name whose value is null.
  Result<std::string> variant(std::string_view key, std::span<const std::string_view> names) const;
  Result<std::string> variant(std::string_view key, std::initializer_list<std::string_view> names) const {
    return variant(key, std::span<const std::string_view>(names.begin(), names.size()));
  }

  // The shell's texts, for bodies that decode a shape of their own.
  std::string missing_key_text(std::string_view key) const;
  std::string invalid_text(std::string_view key, std::string_view reason) const;

 private:
  const json::Value* find(std::string_view key) const;
  const Call& call_;
};

// Declared arguments: a command family declares each argument its commands take once, as its key
// and how it is read; each command then reads the ones it takes with read_args, in its order.
namespace arg {

// An argument read by one of Args' readers.
template <class T, Result<T> (Args::*Reader)(std::string_view) const>
struct Read {
  using type = T;
  std::string_view key;
  Result<T> read(const Args& args) const { return (args.*Reader)(key); }
};

using Text = Read<std::string, &Args::string>;
using OptionalText = Read<std::optional<std::string>, &Args::optional_string>;
using Flag = Read<bool, &Args::boolean>;
using OptionalFlag = Read<std::optional<bool>, &Args::optional_boolean>;
using U64 = Read<std::uint64_t, &Args::u64>;
using OptionalU64 = Read<std::optional<std::uint64_t>, &Args::optional_u64>;
using U32 = Read<std::uint32_t, &Args::u32>;
using I64 = Read<std::int64_t, &Args::i64>;
using OptionalF64 = Read<std::optional<double>, &Args::optional_f64>;
using Texts = Read<std::vector<std::string>, &Args::string_array>;
using Json = Read<json::Value, &Args::value>;
using JsonRef = Read<std::reference_wrapper<const json::Value>, &Args::value_ref>;
using OptionalJson = Read<std::optional<json::Value>, &Args::optional_value>;

// One name of a fixed set (Args::variant).
struct Choice {
  using type = std::string;
  std::string_view key;
  std::span<const std::string_view> names;
  Result<std::string> read(const Args& args) const { return args.variant(key, names); }
};

namespace detail {
template <class A, class... Rest>
Result<std::tuple<typename A::type, typename Rest::type...>> read_each(const Args& args, const A& first,
                                                                       const Rest&... rest) {
  auto value = KD_TRY(first.read(args));
  if constexpr (sizeof...(Rest) == 0) {
    return std::tuple<typename A::type>(std::move(value));
  } else {
    auto others = KD_TRY(read_each(args, rest...));
    return std::tuple_cat(std::tuple<typename A::type>(std::move(value)), std::move(others));
  }
}
}  // namespace detail

}  // namespace arg

// The values of the arguments `args` of the call, read in the order given (not the order of the
// call's keys): the first that cannot be read ends the reading with its text, and the arguments
// after it are not looked at. Any type with a `type` and a `Result<type> read(const Args&) const`
// serves as an argument, for a shape of its own.
template <class... A>
Result<std::tuple<typename A::type...>> read_args(const Call& call, const A&... args) {
  return arg::detail::read_each(Args(call), args...);
}

// Registration: each module adds its commands; the shell builds one table at start-up.
void register_desktop_commands(CommandTable& table);
void register_session_commands(CommandTable& table);
void register_library_commands(CommandTable& table);
void register_media_commands(CommandTable& table);
void register_cloud_commands(CommandTable& table);
void register_package_commands(CommandTable& table);
void register_remote_commands(CommandTable& table);
void register_browser_login_commands(CommandTable& table);
void register_clipboard_commands(CommandTable& table);
void register_outbox_commands(CommandTable& table);
void register_transfer_commands(CommandTable& table);
CommandTable build_command_table();

}  // namespace kd::app
