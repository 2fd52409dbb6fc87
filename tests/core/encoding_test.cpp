/*
 * Checks the text encodings in both directions: Base64, its URL-safe form, the 43-character
 * credential form, percent escapes, hex and UTF-8. Encoders are compared with fixed strings and
 * decoders are also given malformed input. A recurring rule is that one byte string has one
 * accepted Base64 text, so unused bits and padding matter as much as the alphabet. Most checks are
 * tables run through a loop, with the input printed on failure.
 */
#include "core/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kd {
namespace {

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, EncodesRfc4648Vectors) {
  // Lengths 0 to 6 go through each padding case twice. The last pair reaches the two symbols where
  // the alphabets differ: fb ff splits into 62, 63 and 60, which is "+/8".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(as_text(*back), plain);
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths are 0, 7, 14 up to 252. As 7 leaves 1 when divided by 3, they cycle through no
  // padding, two "=" and one "=".
  for (std::size_t n = 0; n <= all.size(); n += 7) {
    std::string part = all.substr(0, n);
    auto back = base64_decode(base64_encode(part));
    ASSERT_TRUE(back);
    EXPECT_EQ(as_text(*back), part);
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  // Stray bits are the ones that fall outside the last whole byte. "Zg" holds 25 and 32, and the
  // low four bits of 32 are zero; "h" is 33, so "Zh==" would be a second spelling of "f" and is
  // refused.
  const char* refused[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zh==",      // stray bits in the last character
      "Zm9=",      // stray bits with one "="
      "Zm8",       // unpadded
      "Zm9v\n",    // white space
      " Zm9v",     // leading space
      "Zm 9v",     // inner space
      "Zg==Zg==",  // padding in the middle
      "Z===",      // three "="
      "====",      // nothing but padding
      "Zm9v====",  // padding group after a full one
      "Zm-v",      // URL-safe character
      "Zm_v",      // URL-safe character
      "Zm9",       // length not a multiple of four
      "Zm9vY",     // length not a multiple of four
      "Zm9\xc3\xa9",  // non-ASCII
  };
  for (const char* text : refused) EXPECT_FALSE(base64_decode(text)) << text;
}

TEST(Base64Url, EncodesWithoutPaddingAndDecodesStrictly) {
  EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "-_8");
  EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>{}), "");
  auto b = base64url_decode("-_8");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (Bytes{0xfb, 0xff}));
  // Empty text decodes successfully to no bytes; it is not an error.
  EXPECT_TRUE(base64url_decode(""));

  // The URL form refuses padding and the standard alphabet. A lone "Z" has 6 bits, too few for a
  // byte, and "Zm9vY" ends in such a lone character. "Zm9" fails on its bits: "9" is 61 and its
  // low two bits are 01, while "8" is 60 and passes.
  const char* refused[] = {"-_8=", "Zg==", "+/8", "Z", "Zh", "Zm9", "Zm 9", "Zm9vY"};
  for (const char* text : refused) EXPECT_FALSE(base64url_decode(text)) << text;
  EXPECT_TRUE(base64url_decode("Zg"));
  EXPECT_TRUE(base64url_decode("Zm8"));
}

// A key of 32 bytes is 256 bits. 42 characters carry 252 of them and the 43rd carries the last 4,
// so the form has one fixed length and limits its final character.
TEST(CredentialForm, AcceptsOnlyTheCanonical43CharacterForm) {
  Bytes key(32);
  // The sum wraps at 256, giving 250, 31, 68 and so on.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 250);
  const std::string good = base64url_encode(key);
  ASSERT_EQ(good.size(), 43u);
  EXPECT_TRUE(is_credential_form(good));
  EXPECT_TRUE(is_credential_form(std::string(43, 'A')));

  // The last character carries 4 data bits and 2 unused bits, which must be zero.
  std::string stray = std::string(42, 'A') + "B";
  std::string padded = good + "=";
  std::string long44 = good + "A";
  std::string short42 = good.substr(0, 42);
  // Length and final character are right here, so the refusal has to come from the "+" characters.
  std::string standard_alphabet = std::string(42, '+') + "A";
  std::string with_space = std::string(42, 'A') + " ";
  for (const std::string& text : {stray, padded, long44, short42, standard_alphabet, with_space, std::string()}) {
    EXPECT_FALSE(is_credential_form(text)) << text;
  }
  // Accepted endings have a value divisible by 4: A is 0, E is 4, Q is 16 and "8" is 60. The
  // refused list below holds values such as B, 1, and "_", 63.
  for (char last : std::string("AEQgw048")) EXPECT_TRUE(is_credential_form(std::string(42, 'x') + last));
  for (char last : std::string("BRhxz_-9")) EXPECT_FALSE(is_credential_form(std::string(42, 'x') + last));

  // Same verdict as decoding to 32 bytes and encoding back, for every last character.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_+/=.";
  for (char last : alphabet) {
    std::string text = good.substr(0, 42) + last;
    auto bytes = base64url_decode(text);
    // The first operand guards the others, since a failed decode has no bytes to look at. Encoding
    // back catches a text that differs from the canonical spelling.
    bool round_trips = bytes && bytes->size() == 32 && base64url_encode(*bytes) == text;
    EXPECT_EQ(is_credential_form(text), round_trips) << text;
  }
}

TEST(PercentDecode, DecodesHexEscapesAndRefusesBadOnes) {
  struct Case {
    std::string in;
    // No value means that decoding must fail.
    std::optional<std::string> out;
  };
  // "+" stays a plus sign and does not become a space. UTF-8 is judged on the decoded result, so
  // three escapes may form one character, while "%C3" has valid hex digits and still fails.
  const Case cases[] = {
      {"%41%42", "AB"},
      {"%4a%4A", "JJ"},
      {"", ""},
      {"a+b", "a+b"},
      {"plain text/ok", "plain text/ok"},
      {"%E5%B2%9A", "\xe5\xb2\x9a"},      // 岚
      {"caf\xc3\xa9", "caf\xc3\xa9"},     // raw UTF-8 is kept
      {"100%25", "100%"},
      {"%4", std::nullopt},
      {"ab%", std::nullopt},
      {"%zz", std::nullopt},
      {"%4g", std::nullopt},
      {"%FF", std::nullopt},              // not UTF-8 on its own
      {"%C3", std::nullopt},              // truncated sequence
      {"%ED%A0%80", std::nullopt},        // surrogate
      {"\xff", std::nullopt},             // raw byte that is not UTF-8
      {"%%41", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = percent_decode(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(*r, *c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      // Bad hex digits and bad UTF-8 share one message, so a caller cannot tell them apart by the
      // text.
      EXPECT_EQ(r.error(), "Invalid encoded header");
    }
  }
}

TEST(Hex, LowerCase) {
  // The explicit length is needed because the first byte is NUL, where a plain literal would end.
  EXPECT_EQ(hex_lower(std::string_view("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(hex_lower(std::string_view()), "");
}

TEST(Utf8, StrictValidation) {
  // The entries sit on the limits of each sequence length: c2 80 is the smallest two-byte form,
  // and c1 bf just below it is overlong. The same is done around the surrogates and U+10FFFF.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"ascii", true},
      {"\xc2\x80", true},                 // U+0080
      {"\xdf\xbf", true},                 // U+07FF
      {"\xe0\xa0\x80", true},             // U+0800
      {"\xef\xbf\xbf", true},             // U+FFFF
      {"\xf0\x90\x80\x80", true},         // U+10000
      {"\xf4\x8f\xbf\xbf", true},         // U+10FFFF
      {std::string("a\0b", 3), true},     // NUL is a valid character
      {"\xc0\x80", false},                // overlong NUL
      {"\xc1\xbf", false},                // overlong
      {"\xe0\x9f\xbf", false},            // overlong
      {"\xf0\x8f\xbf\xbf", false},        // overlong
      {"\xed\xa0\x80", false},            // U+D800
      {"\xed\xbf\xbf", false},            // U+DFFF
      {"\xf4\x90\x80\x80", false},        // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},                    // lone continuation
      {"\xc2", false},                    // truncated
      {"\xe2\x82", false},                // truncated
      {"\xe2\x28\xa1", false},            // bad continuation
      {"\xff", false},
  };
  // Printed as hex because many of these texts are not printable.
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << hex_lower(text);
}

TEST(Utf8, AppendsEachCodePointInItsShortestForm) {
  // Pairs on both sides of each change in length: 7F and 80, 7FF and 800, FFFF and 10000.
  const std::pair<char32_t, std::string> cases[] = {
      {U'\0', std::string("\0", 1)}, {0x7F, "\x7f"},          {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},           {0x800, "\xe0\xa0\x80"}, {0xFFFD, "\xef\xbf\xbd"},
      {0xFFFF, "\xef\xbf\xbf"},      {0x10000, "\xf0\x90\x80\x80"}, {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [cp, expected] : cases) {
    // Starting with "x" shows that the function appends and keeps what is there.
    std::string out = "x";
    append_utf8(out, cp);
    EXPECT_EQ(out, "x" + expected) << static_cast<unsigned>(cp);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

}  // namespace
}  // namespace kd
