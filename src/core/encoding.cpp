/*
 * Converts bytes to base64 and hexadecimal, decodes base64 and percent-encoding, and checks and
 * writes UTF-8; the decoders refuse malformed text instead of repairing it. Both base64 forms
 * share one encoder and one decoder and differ in alphabet, reverse table and padding; the padded
 * decoder strips its equals signs first and then takes the common path. Percent-decoding collects
 * raw bytes and passes them through the UTF-8 check before returning them. The only shared data
 * are constant tables.
 */
#include "core/encoding.hpp"

#include <array>

namespace kd {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reverse table: 0..63 for a character of the alphabet, -1 otherwise.
using DecodeTable = std::array<std::int8_t, 256>;

// All 256 byte values have an entry, so any character cast to unsigned char is a valid index.
constexpr DecodeTable make_table(const char* alphabet) {
  DecodeTable table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

// Three bytes become four 6-bit indexes, highest bits first: 4D 61 6E gives 19, 22, 5, 46, which
// is TWFu in either alphabet. A lone 4D gives TQ, followed by == when padding is asked for.
std::string encode(const std::uint8_t* p, std::size_t n, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = n - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes `text` (no padding characters in it) whose length modulo 4 is 0, 2 or 3. The unused
// low bits of a final partial group must be zero, so only the canonical text is accepted.
std::optional<Bytes> decode_unpadded(std::string_view text, const DecodeTable& table) {
  std::size_t rest = text.size() % 4;
  // One leftover character carries six bits, too few for a byte.
  if (rest == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return table[static_cast<unsigned char>(text[k])]; };
  for (; i + 4 <= text.size(); i += 4) {
    int a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    // A -1 from the table has its sign bit set and makes the whole OR negative, so one test covers
    // four characters.
    if ((a | b | c | d) < 0) return std::nullopt;
    std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (rest == 2) {
    int a = at(i), b = at(i + 1);
    // Two characters carry 12 bits for one byte, so the low four must be zero: TQ (19, 16) passes,
    // while TR (19, 17) would give the same byte and is refused.
    if ((a | b) < 0 || (b & 0x0F) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
  } else if (rest == 3) {
    int a = at(i), b = at(i + 1), c = at(i + 2);
    // Three characters carry 18 bits for two bytes, which leaves two to check.
    if ((a | b | c) < 0 || (c & 0x03) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
    out.push_back(static_cast<std::uint8_t>(((b & 0x0F) << 4) | (c >> 2)));
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes.data(), bytes.size(), kStandard, true);
}

std::string base64_encode(std::string_view bytes) {
  return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), kStandard, true);
}

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // A non-empty text has at least four characters here, so looking two from the end stays inside
  // it. Empty text decodes to no bytes, not to a failure.
  if (!text.empty() && text.back() == '=') {
    padding = 1;
    if (text[text.size() - 2] == '=') padding = 2;
  }
  // Any other "=" is not in the alphabet and fails below.
  return decode_unpadded(text.substr(0, text.size() - padding), kStandardTable);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes.data(), bytes.size(), kUrlSafe, false);
}

std::optional<Bytes> base64url_decode(std::string_view text) { return decode_unpadded(text, kUrlSafeTable); }

bool is_credential_form(std::string_view text) {
  // 43 characters carry 258 bits: 32 bytes and two unused low bits in the last character. Checking
  // the characters is the same as decoding and encoding back, without a decoded copy of the secret.
  if (text.size() != 43) return false;
  for (char c : text) {
    if (kUrlSafeTable[static_cast<unsigned char>(c)] < 0) return false;
  }
  // Only a last character whose value is a multiple of four leaves the two unused bits zero.
  return (kUrlSafeTable[static_cast<unsigned char>(text.back())] & 0x03) == 0;
}

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Both digits must be present: %4 at the end of the text fails, while %41 gives A.
    if (i + 2 >= text.size()) return fail("Invalid encoded header");
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return fail("Invalid encoded header");
    out.push_back(static_cast<char>((hi << 4) | lo));
    // Skips the two digits, so decoded output is not scanned again: %2541 becomes %41.
    i += 2;
  }
  // Checked on the whole result because one character may be spread over several escapes, such as
  // %C3%A9.
  if (!is_valid_utf8(out)) return fail("Invalid encoded header");
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  // Tests the bound before reading, so a sequence cut off by the end of the text fails.
  auto cont = [&](std::size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(i + 1) || !cont(i + 2)) return false;
      unsigned char c1 = p[i + 1];
      // E0 A0 80 is U+0800, the first code point that needs three bytes.
      if (c == 0xE0 && c1 < 0xA0) return false;  // overlong
      if (c == 0xED && c1 > 0x9F) return false;  // surrogates
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      unsigned char c1 = p[i + 1];
      if (c == 0xF0 && c1 < 0x90) return false;  // overlong
      if (c == 0xF4 && c1 > 0x8F) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;  // continuation byte first, C0/C1, or F5..FF
    }
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 gives C3 A9: its upper bits, 3, go into the lead byte and its low six, hexadecimal
    // 29, into the continuation byte.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace kd
