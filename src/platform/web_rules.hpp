#pragma once
// Rules the shell applies to what pages ask for, kept apart from the GTK code so they can be tested.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::platform {

// The event names only the native side may send.
bool is_native_event(std::string_view name);
// A name a page may use for an event: 1..128 ASCII letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

// Makes a JSON text safe to paste into a script as a literal: U+2028 and U+2029 become escapes
// (the JSON writer leaves them raw). The text must already be valid JSON.
std::string json_as_script_literal(std::string_view json_text);

// The script that hands an event to the page's listeners; its value is how many there were.
std::string event_script(std::string_view event, std::string_view payload_json);

// Addresses the opener may hand to the system: http, https, mailto and tel only.
bool allowed_opener_url(std::string_view url);

// "scheme://host" of an absolute URL (lower-cased scheme and host, port kept), or nothing.
std::optional<std::string> url_origin(std::string_view url);

// A GLib language name ("zh_CN.UTF-8@latin") as a BCP 47 tag ("zh-CN"); nothing for "C"/"POSIX"
// or names that do not look like a language.
std::optional<std::string> locale_to_bcp47(std::string_view name);

}  // namespace kd::platform
