/*
 * Works on raw bytes: trims, joins, folds ASCII case and tests for printable ASCII. The trimmers
 * return views into the caller's storage, so a result is usable only as long as the text it came
 * from, while joining and lower-casing a whole text build new strings. Unicode trimming compares
 * against the UTF-8 encodings of white space through two helpers, the one for the end being built
 * on the one for the start.
 */
#include "core/text.hpp"

namespace kd::text {

namespace {

// Length of the Unicode white space character that `s` starts with, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.starts_with("\xC2\x85") || s.starts_with("\xC2\xA0")) return 2;
  if (s.starts_with("\xE1\x9A\x80") || s.starts_with("\xE2\x80\xA8") || s.starts_with("\xE2\x80\xA9") ||
      s.starts_with("\xE2\x80\xAF") || s.starts_with("\xE2\x81\x9F") || s.starts_with("\xE3\x80\x80")) {
    return 3;
  }
  // U+2000..U+200A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 && static_cast<unsigned char>(s[2]) >= 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

// Length of the Unicode white space character that `s` ends with, or 0.
std::size_t trailing_space(std::string_view s) {
  for (std::size_t length = 1; length <= 3 && length <= s.size(); ++length) {
    // The white space must fill the whole suffix: for "a b" the suffix " b" starts with a space of
    // length 1, not 2, so nothing is cut.
    if (leading_space(s.substr(s.size() - length)) == length) return length;
  }
  return 0;
}

}  // namespace

std::string_view trim_left(std::string_view s, std::string_view chars) {
  const std::size_t first = s.find_first_not_of(chars);
  // substr(npos) would throw, so a text made up only of `chars` has to be caught here.
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view trim_right(std::string_view s, std::string_view chars) {
  const std::size_t last = s.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

std::string_view trim(std::string_view s, std::string_view chars) { return trim_right(trim_left(s, chars), chars); }

// The two sides use different sets: a line end is cut after the text but kept before it.
std::string_view trim_field(std::string_view s) { return trim_right(trim_left(s, kBlank), " \t\r\n"); }

std::string_view trim_unicode_space(std::string_view s) {
  while (const std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (const std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

std::string joined(std::string_view head, std::string_view tail) {
  std::string out;
  out.reserve(head.size() + tail.size());
  out += head;
  out += tail;
  return out;
}

bool visible_ascii(std::string_view s) {
  for (const char c : s) {
    // Holds whether char is signed or not: a byte above 0x7F is either negative, so below 0x20, or
    // greater than 0x7E.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool visible_ascii_or_tab(std::string_view s) {
  for (const char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equals_ignoring_case(s.substr(0, prefix.size()), prefix);
}

}  // namespace kd::text
