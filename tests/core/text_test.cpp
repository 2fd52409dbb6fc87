/*
 * Checks the helpers of kd::text that trim strings, fold ASCII case and test for visible ASCII.
 * Three of the five tests run a table of inputs with expected results, and a failed check there
 * prints its input. The tests share no state, so each can run alone or in any order.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kd::text {
namespace {

TEST(Text, TrimBySet) {
  struct Case {
    std::string in;
    std::string_view chars;
    // For " \t a b \t " the left result keeps the trailing " \t", and the right result keeps the
    // leading one.
    std::string both, left, right;
  };
  // kBlank stops at line ends, so "\n x \n" comes back whole, while kAsciiSpace also takes \r, \n,
  // \v and \f.
  const Case cases[] = {
      {" \t a b \t ", kBlank, "a b", "a b \t ", " \t a b"},
      {"\r\n x \n\v\f", kAsciiSpace, "x", "x \n\v\f", "\r\n x"},
      {"\n x \n", kBlank, "\n x \n", "\n x \n", "\n x \n"},
      {"   ", kBlank, "", "", ""},
      {"", kAsciiSpace, "", "", ""},
      {"\xC2\xA0x\xC2\xA0", kAsciiSpace, "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in, c.chars), c.both) << c.in;
    EXPECT_EQ(trim_left(c.in, c.chars), c.left) << c.in;
    EXPECT_EQ(trim_right(c.in, c.chars), c.right) << c.in;
  }
}

TEST(Text, TrimField) {
  EXPECT_EQ(trim_field(" \tvalue \t\r\n"), "value");
  // A line end before the value is not the field's optional white space.
  EXPECT_EQ(trim_field("\r\nvalue"), "\r\nvalue");
  // A line end is trimmed from the back even when no value stands before it.
  EXPECT_EQ(trim_field("\r\n"), "");
}

TEST(Text, TrimUnicodeSpace) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\xE3\x80\x80 zh-TW\xC2\xA0\n", "zh-TW"},                     // ideographic space, no-break space
      {"\xE2\x80\x80\xE2\x80\x8A" "a\xE2\x80\xAF", "a"},            // U+2000, U+200A, U+202F
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},                     // U+200B is not white space
      {"\xC2\x85\xE1\x9A\x80\xE2\x80\xA8\xE2\x80\xA9\xE2\x81\x9F", ""},
      {"a\x80", "a\x80"},                                          // a stray byte is kept
      {"\xE2\x80", "\xE2\x80"},                                    // a cut sequence is kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

TEST(Text, AsciiCase) {
  EXPECT_EQ(ascii_lower("Content-TYPE: Ä"), "content-type: Ä");
  EXPECT_TRUE(equals_ignoring_case("Accept-Language", "accept-LANGUAGE"));
  EXPECT_FALSE(equals_ignoring_case("host", "hosts"));
  EXPECT_FALSE(equals_ignoring_case("\xC3\x84", "\xC3\xA4"));  // only ASCII letters fold
  EXPECT_TRUE(starts_with_ignoring_case("BYTES=0-1", "bytes="));
  // A text shorter than the prefix must give false, not a match on the part that is there.
  EXPECT_FALSE(starts_with_ignoring_case("byte", "bytes="));
}

TEST(Text, VisibleAscii) {
  struct Case {
    // A std::string with an explicit length is needed for "a\0b": a plain char pointer would end
    // at the NUL.
    std::string text;
    bool visible;
    bool visible_or_tab;
  };
  // The rows sit on the limits: space and ~ pass, 0x1F and 0x7F just outside them fail, and a tab
  // separates the two checks.
  const Case cases[] = {
      {"", true, true},           {" !~bytes=0-1", true, true},
      {"a\tb", false, true},      {std::string("a\0b", 3), false, false},
      {"a\x1F", false, false},    {"a\x7F", false, false},
      {"\xC3\xA4", false, false}, {"line\r\n", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visible_ascii(c.text), c.visible) << c.text;
    EXPECT_EQ(visible_ascii_or_tab(c.text), c.visible_or_tab) << c.text;
  }
}

}  // namespace
}  // namespace kd::text
