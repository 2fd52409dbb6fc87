#pragma once
// Small text helpers shared by every module: joining, trimming by a set of ASCII characters or by
// Unicode white space, ASCII case folding, and the visible ASCII test. None of them looks at the
// locale.
#include <string>
#include <string_view>

namespace kd::text {

// Space and horizontal tab: the optional white space of HTTP fields.
inline constexpr std::string_view kBlank = " \t";
// The ASCII white space of C's isspace in the "C" locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";

// `s` without the characters of `chars` at its start, its end, or both.
std::string_view trim_left(std::string_view s, std::string_view chars = kAsciiSpace);
std::string_view trim_right(std::string_view s, std::string_view chars = kAsciiSpace);
std::string_view trim(std::string_view s, std::string_view chars = kAsciiSpace);

// An HTTP field's name or value as a received head line gives it: without blanks at its start, and
// without blanks and the line end at its end.
std::string_view trim_field(std::string_view s);

// `s` without Unicode white space (the White_Space property: U+0009–U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either end. Bytes
// that are not well-formed UTF-8 are never white space.
std::string_view trim_unicode_space(std::string_view s);

// `head` followed by `tail`, as one string.
std::string joined(std::string_view head, std::string_view tail);

// Whether every byte of `s` is visible ASCII or the space (0x20 to 0x7E).
bool visible_ascii(std::string_view s);
// The same with horizontal tabs allowed: the bytes of an HTTP field value that are taken as text.
bool visible_ascii_or_tab(std::string_view s);

char ascii_lower(char c);
std::string ascii_lower(std::string_view s);
// Equal when ASCII letters are compared without case; other bytes must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_case(std::string_view s, std::string_view prefix);

}  // namespace kd::text
