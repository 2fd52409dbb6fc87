/*
 * Holds text checks and conversions between web pages, the system and scripts, each a function of
 * its arguments alone. Event names are tested against a fixed list and a character set, and
 * event_script builds the script that delivers an event, passing name and payload through
 * json_as_script_literal. The rest judges addresses for the opener, reduces a URL to its origin
 * and turns locale names into language tags.
 */
#include "platform/web_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/json.hpp"
#include "core/text.hpp"

namespace kd::platform {

namespace {

// The count is written out: adding a name without raising it does not compile, and removing one
// without lowering it leaves an empty entry that would match an empty name.
constexpr std::array<std::string_view, 9> kNativeEvents = {
    "desktop-open-canvas",   "desktop-quit-request",  "desktop-close-request", "desktop-file-drop",
    "collector-action",      "collector-canvas",      "collector-native-move", "collector-hover",
    "updater-download-progress",
};

}  // namespace

bool is_native_event(std::string_view name) {
  return std::find(kNativeEvents.begin(), kNativeEvents.end(), name) != kNativeEvents.end();
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// Changes nothing but the two separators, which can occur in valid JSON only inside strings, where
// an escape means the same character.
std::string json_as_script_literal(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    // In UTF-8 the two characters are E2 80 A8 and E2 80 A9. The bound on `i + 2` keeps a sequence
    // cut off at the end from being read past the text.
    if (i + 2 < json_text.size() && static_cast<unsigned char>(json_text[i]) == 0xE2 &&
        static_cast<unsigned char>(json_text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(json_text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(json_text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(json_text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += json_text[i];
  }
  return out;
}

// The name is written as a JSON string first, so quotes in it cannot end the literal.
// `payload_json` is inserted as code and must already be valid JSON. A page without the internal
// object yields 0.
std::string event_script(std::string_view event, std::string_view payload_json) {
  std::string name;
  json::write_string(event, name);
  std::string script = "(function(){var k=window.__KELPDAWN_INTERNAL__;return k?k.dispatch(";
  script += json_as_script_literal(name);
  script += ",";
  script += json_as_script_literal(payload_json);
  script += "):0;})();";
  return script;
}

bool allowed_opener_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme = text::ascii_lower(url.substr(0, colon));
  // Control characters and spaces never belong in an address handed to the system.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  if (scheme == "http" || scheme == "https") {
    return url.size() > colon + 3 && url.substr(colon + 1, 2) == "//" && url[colon + 3] != '/';
  }
  if (scheme == "mailto" || scheme == "tel") return url.size() > colon + 1;
  return false;
}

std::optional<std::string> url_origin(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme = text::ascii_lower(url.substr(0, colon));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  if (url.substr(colon + 1, 2) != "//") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // User information ends at the last "@" of the authority, so it never shows up as part of the
  // host.
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  return scheme + "://" + text::ascii_lower(authority);
}

std::optional<std::string> locale_to_bcp47(std::string_view name) {
  // Cuts the encoding and the modifier, whichever comes first: "de_DE.UTF-8" and "de_DE@euro" both
  // become "de-DE".
  auto cut = name.find_first_of(".@");
  std::string_view base = name.substr(0, cut);
  if (base.empty() || base == "C" || base == "POSIX") return std::nullopt;
  std::string out;
  for (char c : base) {
    if (c == '_') {
      out += '-';
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  // The language part: 2 or 3 letters.
  auto dash = out.find('-');
  // `lang` is a view into `out`, or all of it when there is no hyphen. "en" and "en-US" pass,
  // "english" is refused for its length.
  std::string_view lang = std::string_view(out).substr(0, dash);
  if (lang.size() < 2 || lang.size() > 3) return std::nullopt;
  if (!std::all_of(lang.begin(), lang.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  return out;
}

}  // namespace kd::platform
