#pragma once
// Byte and text encodings with strict decoders. Each decoder refuses anything that would not
// encode back to exactly the same text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/secure_buffer.hpp"

namespace kd {

using Bytes = std::vector<std::uint8_t>;

// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Canonical padding required, no stray bits in the last character, no white space.
std::optional<Bytes> base64_decode(std::string_view text);

// URL-safe base64 ("-" and "_") without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Strict: no padding, unused low bits of the last character must be zero.
std::optional<Bytes> base64url_decode(std::string_view text);
// The 43-character credential form: exactly 43 URL-safe characters that decode to exactly
// 32 bytes and encode back to the same text (checked without making a decoded copy).
bool is_credential_form(std::string_view text);

// Percent-decoding: "%" + two hex digits (either case) becomes that byte, other bytes are kept,
// "+" stays "+"; a lone "%" or a result that is not UTF-8 gives "Invalid encoded header".
Result<std::string> percent_decode(std::string_view text);

// Lower-case hexadecimal.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of one code point (the caller passes a scalar value, at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace kd
