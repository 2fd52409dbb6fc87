/*
 * Makes the random secrets of a sign-in and judges whether one raw request is its callback. The
 * checks run from the framing of the whole request to the request line and then the headers, and
 * the first mismatch ends them with nothing returned. Each step relies on the ones before it: the
 * framing guarantees a line end to split at, and the fixed line length keeps the later cuts in
 * range. The functions share no state.
 */
#include "browser_login/callback.hpp"

#include <string>

#include "core/digest.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/random.hpp"

namespace kd::browser_login {

namespace {

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::size_t kCodeLength = 64;

// Compares without stopping at the first difference (the path is the listener's secret).
bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Gathers the differing bits of each pair, so one mismatch anywhere leaves `diff` non-zero: 'a'
  // ^ 'b' gives 3.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// True for empty text as well, so the caller has to check the length itself.
bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Two rounds of 16 bytes, two digits each, give the 64 characters; reserving them first spares the
// appends from growing the buffer.
SecureBuffer random_hex() {
  SecureBuffer out;
  out.reserve(64);
  for (int uuid = 0; uuid < 2; ++uuid) {
    unsigned char bytes[16];
    random_fill(bytes, sizeof bytes);
    // Keeps the low half of the byte: 0xAB becomes 0x4B, so the 13th digit of each half is "4".
    // The next line turns 0xFF into 0xBF, so the 17th is 8, 9, a or b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    for (unsigned char b : bytes) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
    // The raw bytes are the secret in another form, so they must not stay on the stack.
    secure_wipe(bytes, sizeof bytes);
  }
  return out;
}

std::string challenge_of(std::string_view verifier) { return sha256_hex(verifier); }

// The minimum size matters: for 3 bytes, size() - 4 would wrap to npos and equal the result of a
// failed search.
std::optional<SecureBuffer> callback_code(std::string_view request, std::string_view callback_path, std::uint16_t port) {
  // The first empty line closes the headers, and nothing may follow it.
  if (request.size() < 4 || request.find("\r\n\r\n") != request.size() - 4 || !is_valid_utf8(request)) {
    return std::nullopt;
  }

  const std::size_t line_end = request.find("\r\n");
  std::string_view line = request.substr(0, line_end);
  constexpr std::string_view kMethod = "GET ";
  constexpr std::string_view kQuery = "?code=";
  constexpr std::string_view kVersion = " HTTP/1.1";
  // With a 74-character path this is 4 + 74 + 6 + 64 + 9 = 157. An additional query parameter
  // already fails here.
  if (line.size() != kMethod.size() + callback_path.size() + kQuery.size() + kCodeLength + kVersion.size()) {
    return std::nullopt;
  }
  if (!line.starts_with(kMethod) || !line.ends_with(kVersion)) return std::nullopt;
  line.remove_prefix(kMethod.size());
  line.remove_suffix(kVersion.size());
  if (!same_bytes(line.substr(0, callback_path.size()), callback_path)) return std::nullopt;
  line.remove_prefix(callback_path.size());
  if (!line.starts_with(kQuery)) return std::nullopt;
  const std::string_view code = line.substr(kQuery.size());
  if (code.size() != kCodeLength || !lower_hex(code)) return std::nullopt;

  // The header lines: everything between the request line and the closing empty line.
  const std::string expected_host = "127.0.0.1:" + std::to_string(port);
  // Leaves out the final CR LF. A request without headers gives length 0, not a wrapped one,
  // because line_end is then size() - 4.
  std::string_view headers = request.substr(line_end + 2, request.size() - (line_end + 2) - 2);
  int hosts = 0;
  bool host_ok = false;
  while (!headers.empty()) {
    std::size_t end = headers.find("\r\n");
    std::string_view header = headers.substr(0, end);
    headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 2);
    std::size_t colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = header.substr(0, colon);
    if (text::equals_ignoring_case(name, "host")) {
      ++hosts;
      // A later host line overwrites this result, which is harmless because a count other than one
      // is refused below.
      host_ok = text::trim(header.substr(colon + 1)) == expected_host;
    }
  }
  if (hosts != 1 || !host_ok) return std::nullopt;
  return SecureBuffer(code);
}

}  // namespace kd::browser_login
