#pragma once
// The secrets of a browser sign-in and the one callback request the listener accepts.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/secure_buffer.hpp"

namespace kd::browser_login {

// 64 lower-case hexadecimal characters: two random version-4 UUIDs written without hyphens (the
// fixed version and variant digits at their usual places).
SecureBuffer random_hex();

// The challenge of a verifier: SHA-256 of its ASCII characters as 64 lower-case hex digits.
std::string challenge_of(std::string_view verifier);

// The code of a valid callback request, or nothing. Valid means: valid UTF-8, ending exactly with
// the CR LF CR LF that closes the headers; the request line (before the first CR LF) is exactly
// "GET " + callback_path + "?code=" + 64 characters of 0-9 and a-f + " HTTP/1.1"; and exactly one
// header line is named "host" (any ASCII case, the name being what stands before the first colon)
// and its trimmed value is "127.0.0.1:" followed by `port`.
std::optional<SecureBuffer> callback_code(std::string_view request, std::string_view callback_path, std::uint16_t port);

}  // namespace kd::browser_login
