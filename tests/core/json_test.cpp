/*
 * Pins the JSON module's behaviour from outside: number and string text, the reader's refusals
 * with their offsets, key order in objects, the event reader and the writers. Most tests walk a
 * table of cases through parse() or a writer and compare the exact bytes or the exact error text,
 * so a change of layout or wording shows up here. Others feed random numbers or damaged documents
 * from fixed seeds and check a property: a bit-for-bit round trip, agreement with std::from_chars,
 * or a clean refusal without an exception. The event reader is held to parse() by rebuilding a
 * tree from its events and comparing the two results.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace kd::json {
namespace {

// Calls write_double directly, so that the layout table can hold it against the path through Value
// and to_compact.
std::string number_text(double d) {
  std::string out;
  write_double(d, out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Number rule

TEST(JsonNumbers, FloatLayoutGolden) {
  struct Case {
    double value;
    const char* text;
  };
  // The rows sit on both sides of each change of layout: 1e-5 is written out as "0.00001" while
  // 1.23e-6 keeps its exponent, and 1e15 is written out while 1e16 becomes "1e+16". A whole value
  // keeps ".0", because without it the reader would take the text for an integer. Exponents carry
  // their sign and no padding zeros.
  const Case cases[] = {
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {0.000123, "0.000123"},
      {1.23e-6, "1.23e-6"},
      {0.5, "0.5"},
      {12.5, "12.5"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {1.0, "1.0"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1000000000000000.5, "1000000000000000.5"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::lowest(), "-1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number_text(c.value), c.text) << c.text;
    EXPECT_EQ(to_compact(Value(c.value)), c.text) << c.text;
  }
}

TEST(JsonNumbers, IntegersGolden) {
  // The largest unsigned value fits neither a signed 64-bit integer nor a double exactly, so this
  // row fails if integers pass through either on their way out.
  EXPECT_EQ(to_compact(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(to_compact(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(to_compact(Value(std::numeric_limits<std::int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(to_compact(Value(0u)), "0");
  EXPECT_EQ(to_compact(Value(-1)), "-1");
}

TEST(JsonNumbers, ReaderKeepsIntegerKinds) {
  using T = Value::value_t;
  struct Case {
    const char* text;
    T type;
    const char* written;
  };
  // A number without point or exponent stays an integer as long as it fits 64 bits:
  // 18446744073709551615 is unsigned, and one more turns it into a float. "-0" is a float because
  // an integer has no negative zero to keep. Values too small for a double become zero with their
  // sign, unlike values too large, which are refused. 2.4703282292062328e-324 lies just above half
  // the smallest subnormal, so it rounds up to 5e-324 and not down to zero.
  const Case cases[] = {
      {"1", T::number_unsigned, "1"},
      {"0", T::number_unsigned, "0"},
      {"1.0", T::number_float, "1.0"},
      {"1e2", T::number_float, "100.0"},
      {"1E-7", T::number_float, "1e-7"},
      {"0.1", T::number_float, "0.1"},
      {"-0", T::number_float, "-0.0"},
      {"-0.0", T::number_float, "-0.0"},
      {"-1", T::number_integer, "-1"},
      {"18446744073709551615", T::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", T::number_float, "1.8446744073709552e+19"},
      {"-9223372036854775808", T::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", T::number_float, "-9.223372036854776e+18"},
      {"123456789012345678901234567890", T::number_float, "1.2345678901234568e+29"},
      {"1e-400", T::number_float, "0.0"},
      {"-1e-400", T::number_float, "-0.0"},
      {"2.4703282292062328e-324", T::number_float, "5e-324"},
      {"1.7976931348623157e308", T::number_float, "1.7976931348623157e+308"},
      {"0.30000000000000004", T::number_float, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    EXPECT_EQ(v->type(), c.type) << c.text;
    EXPECT_EQ(to_compact(*v), c.written) << c.text;
  }
  auto neg_zero = parse("-0");
  ASSERT_TRUE(neg_zero.has_value());
  // The sign bit is read because -0.0 == 0.0 holds, so an ordinary comparison could not tell a
  // lost sign.
  EXPECT_TRUE(std::signbit(neg_zero->get<double>()));
}

TEST(JsonNumbers, FloatsRoundTripBitForBit) {
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> unit(-1e6, 1e6);
  int checked = 0;
  for (int i = 0; i < 200000; ++i) {
    // Half arbitrary bit patterns (every exponent, subnormals included), half ordinary values.
    const double x = (i % 2 == 0) ? std::bit_cast<double>(rng()) : unit(rng);
    // Infinities and NaN have no JSON text. They are the bit patterns whose exponent bits are all
    // set, about one in 2048 of the arbitrary half, so roughly 50 of the 200000 values drop out
    // here.
    if (!std::isfinite(x)) continue;
    const std::string text = to_compact(Value(x));
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    ASSERT_TRUE(back->is_number_float()) << text;
    // The bits are compared as integers, so that 0.0 in place of -0.0 counts as a failure.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back->get<double>()), std::bit_cast<std::uint64_t>(x)) << text;
    ++checked;
  }
  // Guards the test itself: if the skip above ever swallowed most values, the loop would pass with
  // little checked.
  EXPECT_GT(checked, 190000);
}

// Float texts that are not the writer's shortest digits: random digit strings of every length up
// to 20 digits with the point anywhere and exponents around the range the reader converts itself,
// and texts within 1e-19 of the point halfway between two neighbouring doubles, where rounding
// twice goes wrong. Each must give the double the library's own conversion gives, bit for bit.
TEST(JsonNumbers, FloatTextsRoundToTheNearestDouble) {
  std::mt19937_64 rng(715);
  // Several of these are exact ties between neighbouring doubles, which go to the even one:
  // 9007199254740993 lies midway between ...992 and ...994 and gives ...992, while
  // 9007199254740995 gives ...996. Each text has a point or an exponent or is too large for 64
  // bits, since the loop at the end requires every one to read as a float.
  std::vector<std::string> texts = {
      "9007199254740993.0",  "9007199254740993e0",  "9007199254740995.0", "18014398509481986.0",
      "18014398509481990.0", "4503599627370496.5",  "4503599627370497.5", "0.1e1",
      "1e27",                "1e-27",               "1e28",               "1e-28",
      "18446744073709551615.0", "18446744073709551616.0", "9999999999999999999e27", "1.9999999999999999999",
      "-0.0e-5",             "0.000e400",           "-9223372036854775809", "123456789012345678e-27"};
  const auto digits = [&](int n) {
    std::string d;
    for (int i = 0; i < n; ++i) d.push_back(static_cast<char>('0' + rng() % 10));
    // JSON refuses a leading zero before other digits, so "0123" would fail to parse instead of
    // testing the rounding.
    if (d[0] == '0') d[0] = '1';
    return d;
  };
  for (int i = 0; i < 100000; ++i) {
    std::string d = digits(1 + static_cast<int>(rng() % 20));
    // The point may fall before the first digit, between two, or after the last. With the digits
    // 4071, a point of 0 gives "0.4071", 2 gives "40.71" and 4 gives "4071" with no fraction.
    const std::size_t point = rng() % (d.size() + 1);
    std::string text = rng() % 2 == 0 ? "-" : "";
    text += point == 0 ? std::string("0") : d.substr(0, point);
    if (point < d.size()) text += "." + d.substr(point);
    // Digits without a fraction must get an exponent, or a text such as "4071" would read as an
    // integer and fail the float check below. The exponent runs from -30 to 30.
    if (point == d.size() || rng() % 2 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
    texts.push_back(std::move(text));
  }
  // Halfway points between neighbouring doubles are exact in long double; their decimal digits,
  // cut to 19 significant digits, and the texts one unit in the last digit either side.
  std::uniform_real_distribution<double> spread(-60.0, 60.0);
  for (int i = 0; i < 20000; ++i) {
    const double x = std::pow(2.0, spread(rng)) * (1.0 + static_cast<double>(rng() % 1000) / 1000.0);
    // x is positive, so stepping towards 2 * x yields the next larger double, and the mean of the
    // two is the tie point. The sum is formed in long double because a double cannot hold the
    // value between two neighbours.
    const long double half = (static_cast<long double>(x) + std::nextafter(x, 2 * x)) / 2;
    char exact[80];
    std::snprintf(exact, sizeof exact, "%.18Le", half);
    const std::string text(exact);
    const std::size_t e = text.find('e');
    // Takes the digit before the point and the 18 after it, leaving the point out.
    // "1.500000000000000000e+00" becomes 1500000000000000000.
    std::string mantissa = text.substr(0, 1) + text.substr(2, e - 2);  // 19 digits
    // The 19 digits are now read as a whole number, which is 10^18 times the printed mantissa, so
    // the exponent drops by 18 to make up for it.
    const int exponent = std::stoi(text.substr(e + 1)) - 18;
    for (int step = -1; step <= 1; ++step) {
      // For step -1 the cast gives 2^64 - 1, and the unsigned sum wraps round to one less than the
      // mantissa. Nineteen digits plus one still fit in 64 bits.
      std::uint64_t m = std::stoull(mantissa) + static_cast<std::uint64_t>(step);
      texts.push_back(std::to_string(m) + "e" + std::to_string(exponent));
    }
  }
  for (const auto& text : texts) {
    double expected = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), expected);
    ASSERT_EQ(ec, std::errc()) << text;
    // Ensures that the library used the whole text; had it stopped early, the expected value would
    // belong to a shorter number.
    ASSERT_EQ(end, text.data() + text.size()) << text;
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error();
    ASSERT_TRUE(v->is_number_float()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(v->get<double>()), std::bit_cast<std::uint64_t>(expected)) << text;
  }
}

// ---------------------------------------------------------------------------------------------
// Strings

TEST(JsonStrings, MinimalEscaping) {
  struct Case {
    // A std::string rather than a char pointer, so that the case holding a zero byte keeps its
    // length.
    std::string text;
    const char* literal;
  };
  // Only the quote, the backslash and the control characters below 0x20 are escaped, with the
  // short form where JSON has one and four lower-case hex digits otherwise. 0x7f, "/" and valid
  // UTF-8 go out as they are. The literals of the broken-text cases are split before "b" because
  // it is a hex digit and would otherwise be taken into the escape. A truncated sequence of two
  // bytes gives one replacement character, not two.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"\x1f", "\"\\u001f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x0b", "\"\\u000b\""},
      {"\x7f", "\"\x7f\""},
      {"a/b", "\"a/b\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},                 // é
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},         // U+2028
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""}, // U+1F600
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"", "\"\""},
      // Text built by code that is not UTF-8 still gives valid JSON.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_string(c.text, out);
    EXPECT_EQ(out, c.literal);
    // Only acceptance is checked here: text that was not UTF-8 has had bytes replaced, so it
    // cannot come back equal to the original.
    auto back = parse(out);
    ASSERT_TRUE(back.has_value()) << out << ": " << back.error();
  }
}

TEST(JsonStrings, ReaderDecodesEscapes) {
  struct Case {
    const char* json;
    std::string text;
  };
  const Case cases[] = {
      {R"("\u00e9")", "\xc3\xa9"},
      {R"("\u00E9")", "\xc3\xa9"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\/\"\\\b\f\n\r\t")", "/\"\\\b\f\n\r\t"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\u20ac")", "\xe2\x82\xac"},
      {"\"\xe2\x82\xac raw\"", "\xe2\x82\xac raw"},
      {"\"\xf4\x8f\xbf\xbf\"", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
  };
  for (const auto& c : cases) {
    auto v = parse(c.json);
    ASSERT_TRUE(v.has_value()) << c.json << ": " << v.error();
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(v->get<std::string>(), c.text) << c.json;
  }
}

TEST(JsonStrings, ReaderKeepsTheExactTextOfEveryLength) {
  // Keys and values of every length around the sizes strings keep in place or on the heap, plain
  // or with an escape part-way, each followed by more of the document.
  for (std::size_t length = 0; length <= 70; ++length) {
    std::string plain;
    for (std::size_t i = 0; i < length; ++i) plain += static_cast<char>('a' + i % 26);
    std::string escaped = plain;
    // The raw literal inserts two characters, a backslash and an n, which the reader must turn
    // into the single newline put in below. For length 5 the text is ab\ncde and the decoded
    // string has six characters.
    escaped.insert(length / 2, R"(\n)");
    std::string unescaped = plain;
    unescaped.insert(length / 2, "\n");
    const std::string text = "{\"" + plain + "\":\"" + plain + "\",\"" + escaped + "x\":[\"" + escaped + "\",\"" +
                             plain + "\"],\"z\":\"after\"}";
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error();
    EXPECT_EQ(v->at(plain), plain) << text;
    EXPECT_EQ(v->at(unescaped + "x"), Value::array({unescaped, plain})) << text;
    // The last member shows that the reader went on at the right place after the strings before
    // it.
    EXPECT_EQ(v->at("z"), "after") << text;
    // The three keys stay distinct at every length: the plain one is empty or starts with "a", the
    // second holds a newline, and the last is "z".
    EXPECT_EQ(v->size(), 3u) << text;
  }
}

TEST(JsonStrings, ReadTextComparesAndCopiesAsAnyText) {
  // Keys and strings of a read document (short ones and ones longer than a string keeps in place,
  // bytes beyond ASCII included) are looked up by, compare with and copy into every text type.
  const std::string long_key = "a-key-longer-than-sixteen-bytes";
  const std::string long_text = "2026-12-16T18:42:53.123456789Z";
  const std::string text = R"({"z":"short",")" + long_key + R"(":")" + long_text + R"(","\u00e9t\u00e9":"\u00e9"})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value()) << v.error();
  const std::string ete = "\xC3\xA9t\xC3\xA9";
  // Bytes beyond ASCII order after it, as unsigned bytes.
  EXPECT_EQ(to_compact(*v),
            R"({")" + long_key + R"(":")" + long_text + R"(","z":"short",")" + ete + R"(":")" + "\xC3\xA9" + R"("})");
  const std::string_view view = long_key;
  const String pooled(long_key);
  // Lookups by std::string, string_view, C string and String must all reach the same member.
  for (const Value* found : {&v->at(long_key), &v->at(view), &v->at(long_key.c_str()), &v->at(pooled)}) {
    EXPECT_EQ(*found, long_text);
    const auto& s = found->get_ref<const String&>();
    EXPECT_TRUE(s == long_text && long_text == s && s == std::string_view(long_text) && s == long_text.c_str());
    // The text starts with "2", so it sorts between "1" and "3" whichever side of the operator it
    // stands on.
    EXPECT_TRUE(s != "short" && s < std::string("3") && std::string("1") < s);
    EXPECT_EQ(found->get<std::string>(), long_text);
    std::string assigned = "x";
    // The target already holds text, so this checks that assignment replaces it and does not
    // append.
    assigned = s;
    EXPECT_EQ(assigned, long_text);
  }
  EXPECT_TRUE(v->contains(ete));
  EXPECT_EQ(v->find(std::string_view("z"))->get_ref<const String&>(), "short");
  std::vector<std::string> keys;
  for (const auto& [key, value] : v->items()) keys.emplace_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{long_key, "z", ete}));
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST(JsonReader, RefusesWithDescriptionAndOffset) {
  struct Case {
    std::string text;
    const char* error;
  };
  // The offset depends on the kind of fault. A number missing a digit is reported where the digit
  // should be ("1." at 2), but a leading zero or a value out of range at the number's start
  // ("[-1e400]" at 1). An unknown escape or unpaired surrogate is reported at its backslash, a bad
  // hex digit at the digit itself, and broken UTF-8 at the first byte of the sequence, so "ab"
  // followed by a truncated one gives 3 with the opening quote counted.
  const Case cases[] = {
      {"", "unexpected end of input at offset 0"},
      {"   ", "unexpected end of input at offset 3"},
      {"[1] x", "trailing characters at offset 4"},
      {"{\"a\":1}}", "trailing characters at offset 7"},
      {"1 2", "trailing characters at offset 2"},
      {"01", "invalid number at offset 0"},
      {"-01", "invalid number at offset 0"},
      {"+1", "unexpected character at offset 0"},
      {".5", "unexpected character at offset 0"},
      {"1.", "invalid number at offset 2"},
      {"1.e3", "invalid number at offset 2"},
      {"1e", "invalid number at offset 2"},
      {"1e+", "invalid number at offset 3"},
      {"-", "invalid number at offset 1"},
      {"-a", "invalid number at offset 1"},
      {"1e400", "number out of range at offset 0"},
      {"[-1e400]", "number out of range at offset 1"},
      {"1.7976931348623159e308", "number out of range at offset 0"},
      {"NaN", "unexpected character at offset 0"},
      {"Infinity", "unexpected character at offset 0"},
      {"tru", "unexpected end of input at offset 3"},
      {"nul1", "unexpected character at offset 3"},
      {"[1,]", "unexpected character at offset 3"},
      {"[1 2]", "unexpected character at offset 3"},
      {"[1", "unexpected end of input at offset 2"},
      {"{\"a\" 1}", "unexpected character at offset 5"},
      {"{1:2}", "unexpected character at offset 1"},
      {"{\"a\":1,}", "unexpected character at offset 7"},
      {"{'a':1}", "unexpected character at offset 1"},
      {"\"abc", "unterminated string at offset 4"},
      {"\"a\x01\"", "control character in string at offset 2"},
      {"\"a\tb\"", "control character in string at offset 2"},
      {"\"\\x\"", "invalid escape at offset 1"},
      {"\"\\u12g4\"", "invalid escape at offset 5"},
      {"\"\\u12", "unexpected end of input at offset 5"},
      {"\"\\ud800\"", "unpaired surrogate escape at offset 1"},
      {"\"\\udc00\"", "unpaired surrogate escape at offset 1"},
      {"\"\\ud800\\u0041\"", "unpaired surrogate escape at offset 1"},
      {"\"\\ud83d\\ud83d\"", "unpaired surrogate escape at offset 1"},
      {"\"\xc0\xaf\"", "invalid UTF-8 at offset 1"},          // overlong "/"
      {"\"\xe0\x80\xaf\"", "invalid UTF-8 at offset 1"},      // overlong, 3 bytes
      {"\"\xf0\x80\x80\xaf\"", "invalid UTF-8 at offset 1"},  // overlong, 4 bytes
      {"\"\xed\xa0\x80\"", "invalid UTF-8 at offset 1"},      // encoded surrogate
      {"\"ab\xe2\x82\"", "invalid UTF-8 at offset 3"},        // truncated sequence
      {"\"\xe2\x82", "invalid UTF-8 at offset 1"},            // truncated at end of input
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 at offset 1"},  // above U+10FFFF
      {"\"\x80\"", "invalid UTF-8 at offset 1"},              // lone continuation byte
      {"\"\xff\"", "invalid UTF-8 at offset 1"},
      {"\xef\xbb\xbf{}", "unexpected character at offset 0"},  // byte order mark
      {"\xc3\xa9", "unexpected character at offset 0"},
      {std::string("[\0]", 3), "unexpected character at offset 1"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.has_value()) << "accepted: " << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}

TEST(JsonReader, DuplicateKeys) {
  const std::string text = R"({"a":1,"b":{"x":[1],"x":{"y":2}},"a":3})";
  auto refused = parse(text, {.reject_duplicate_keys = true});
  ASSERT_FALSE(refused.has_value());
  // Offset 20 is the opening quote of the second "x". The inner repeat is met before the outer
  // "a", so it is the one reported.
  EXPECT_EQ(refused.error(), "duplicate key at offset 20");

  auto last_wins = parse(text);
  ASSERT_TRUE(last_wins.has_value()) << last_wins.error();
  // The later value replaces the earlier one whole: the array under "x" is gone, not merged with
  // the object.
  EXPECT_EQ(to_compact(*last_wins), R"({"a":3,"b":{"x":{"y":2}}})");

  // Equal keys written with different escapes are the same key.
  auto escaped = parse(R"({"é":1,"\u00e9":2})", {.reject_duplicate_keys = true});
  EXPECT_FALSE(escaped.has_value());
  // Distinct keys are fine when duplicates are refused.
  EXPECT_TRUE(parse(R"({"a":1,"A":2,"a ":3})", {.reject_duplicate_keys = true}).has_value());
}

TEST(JsonReader, MembersArrivingOutOfOrderTakeTheirPlaceByKey) {
  struct Case {
    const char* text;
    const char* read;       // compact text of the value read (the last duplicate wins)
    const char* refused;    // error when duplicates are refused, "" when none
  };
  const Case cases[] = {
      {R"({"c":1,"a":2,"b":3})", R"({"a":2,"b":3,"c":1})", ""},
      {R"({"c":1,"a":2,"b":3,"a":4})", R"({"a":4,"b":3,"c":1})", "duplicate key at offset 19"},
      {R"({"b":1,"a":2,"b":{"z":[1]}})", R"({"a":2,"b":{"z":[1]}})", "duplicate key at offset 13"},
      {R"({"b":{"y":1,"x":2},"a":[{"d":1,"c":2}]})", R"({"a":[{"c":2,"d":1}],"b":{"x":2,"y":1}})", ""},
      // Byte order of the UTF-8 keys: upper case, lower case, then non-ASCII.
      {"{\"\\u00e9\":1,\"z\":2,\"Z\":3,\"\":4}", "{\"\":4,\"Z\":3,\"z\":2,\"\xc3\xa9\":1}", ""},
  };
  for (const auto& c : cases) {
    auto read = parse(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
    EXPECT_EQ(to_compact(*read), c.read) << c.text;
    auto strict = parse(c.text, {.reject_duplicate_keys = true});
    if (*c.refused == '\0') {
      ASSERT_TRUE(strict.has_value()) << c.text << ": " << strict.error();
      // Refusing duplicates must not alter a document that has none, so both modes have to give
      // equal values.
      EXPECT_EQ(*strict, *read) << c.text;
    } else {
      ASSERT_FALSE(strict.has_value()) << c.text;
      EXPECT_EQ(strict.error(), c.refused) << c.text;
    }
  }

  // Many members in falling order.
  std::string text = "{";
  // Adding 1000 gives every key four digits, so that byte order and number order agree; without it
  // "k10" would sort before "k2". The keys arrive from k1999 down to k1000, each belonging in
  // front of all those already read.
  for (int i = 999; i >= 0; --i) text += "\"k" + std::to_string(1000 + i) + "\":" + std::to_string(i) + (i > 0 ? "," : "}");
  auto many = parse(text, {.reject_duplicate_keys = true});
  ASSERT_TRUE(many.has_value()) << many.error();
  ASSERT_EQ(many->size(), 1000u);
  int expected = 0;
  for (const auto& [key, value] : many->items()) {
    EXPECT_EQ(key, "k" + std::to_string(1000 + expected));
    EXPECT_EQ(value, expected);
    ++expected;
  }
}

TEST(JsonObjects, MembersStayInKeyOrderThroughEveryChange) {
  Value v = Value::object();
  for (int i = 99; i >= 0; --i) v["m" + std::to_string(100 + i)] = i;
  v.emplace("m150", "kept?");  // present: not replaced
  // Reading the member as an int also shows that emplace left the number 50 alone; the new value,
  // 500, is checked below.
  v["m150"] = v["m150"].get<int>() * 10;
  EXPECT_EQ(v.erase("m101"), 1u);
  EXPECT_EQ(v.erase("absent"), 0u);
  v.erase(v.find("m199"));
  v.erase(v.begin());  // m100
  // Adds m000 and zz and replaces the m160 already there with null.
  v.update(Value{{"m000", true}, {"m160", nullptr}, {"zz", "last"}});

  // 100 members, less m101, m199 and the first one, m100, makes 97; update brings two new keys,
  // and m160 was present before.
  ASSERT_EQ(v.size(), 99u);
  std::string previous;
  for (const auto& [key, value] : v.items()) {
    // The comparison is strict, so it catches a repeated key as well as one out of order. The
    // empty starting string sorts before every key here.
    EXPECT_LT(previous, key);
    previous = key;
  }
  EXPECT_EQ(v.begin().key(), "m000");
  EXPECT_EQ(v.count("m101"), 0u);
  EXPECT_FALSE(v.contains("m199"));
  EXPECT_EQ(v.at("m150"), 500);
  EXPECT_TRUE(v.at("m160").is_null());
  EXPECT_EQ(v.value("m102", -1), 2);
  // m100 was erased through begin(), so the fallback comes back, whereas m102 above still yields
  // its own value.
  EXPECT_EQ(v.value("m100", -1), -1);
  EXPECT_THROW((void)v.at("absent"), Value::out_of_range);
  EXPECT_EQ(std::prev(v.end()).key(), "zz");

  // Built from a list with a repeated key, the first one stays (as a map's insertion does); from
  // another map, the keys land in order whatever order that map keeps.
  EXPECT_EQ(to_compact(Value{{"b", 1}, {"a", 2}, {"b", 3}}), R"({"a":2,"b":1})");
  const std::unordered_map<std::string, int> unordered = {{"q", 1}, {"c", 2}, {"x", 3}, {"a", 4}};
  EXPECT_EQ(to_compact(Value(unordered)), R"({"a":4,"c":2,"q":1,"x":3})");
  // Equal whatever order the members were added in.
  Value forward = Value::object();
  Value backward = Value::object();
  for (int i = 0; i < 10; ++i) forward[std::to_string(i)] = i;
  for (int i = 9; i >= 0; --i) backward[std::to_string(i)] = i;
  EXPECT_EQ(forward, backward);
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Builds depth - 1 openers of five characters each, then an innermost {} and the closers; depth 3
// gives {"a":{"a":{}}}. The depth must be at least 1, since depth - 1 is unsigned and would wrap
// at 0.
std::string nested_objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i + 1 < depth; ++i) s += "{\"a\":";
  s += "{}";
  s += std::string(depth - 1, '}');
  return s;
}

TEST(JsonReader, DepthLimit) {
  EXPECT_TRUE(parse(nested_arrays(128)).has_value());
  EXPECT_TRUE(parse(nested_objects(128)).has_value());

  auto arrays = parse(nested_arrays(129));
  ASSERT_FALSE(arrays.has_value());
  // The limit counts the innermost container, so 128 levels pass and the 129th bracket, at offset
  // 128, is the one refused.
  EXPECT_EQ(arrays.error(), "nesting deeper than 128 at offset 128");
  auto objects = parse(nested_objects(129));
  ASSERT_FALSE(objects.has_value());
  // Each opener takes five characters, so the 129th brace stands at 128 * 5 = 640.
  EXPECT_EQ(objects.error(), "nesting deeper than 128 at offset 640");

  // A hostile input far deeper than any stack.
  auto deep = parse(std::string(100000, '['));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "nesting deeper than 128 at offset 128");

  auto limited = parse("[[[1]]]", {.max_depth = 2});
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error(), "nesting deeper than 2 at offset 2");
}

TEST(JsonReader, VeryDeepValueWhenAllowedReadsAndWritesWithoutRecursion) {
  const std::string text = nested_arrays(100000);
  // The limit is raised above the text's depth so that nothing but the reader's and writer's own
  // working can fail. The value is also destroyed when the test ends, so dropping it has to cope
  // with 100000 levels too.
  auto v = parse(text, {.max_depth = 200000});
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(to_compact(*v), text);
}

TEST(JsonReader, WhiteSpaceAndStructure) {
  // All four JSON white-space characters appear, also inside empty containers and after the last
  // brace, where they must not count as trailing characters.
  auto v = parse(" \t\r\n{ \"b\" : [ 1 , -2 , 3.5 , true , false , null , \"s\" , { } , [ ] ] ,\n \"a\" : { \"z\" : 0 } } \n");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(to_compact(*v), R"({"a":{"z":0},"b":[1,-2,3.5,true,false,null,"s",{},[]]})");
  for (const char* scalar : {"true", "false", "null", "\"x\"", "7"}) {
    EXPECT_TRUE(parse(scalar).has_value()) << scalar;
  }
}

TEST(JsonReader, MangledInputIsRefusedWithoutException) {
  const std::string sample =
      R"({"items":[{"id":"a","x":1.5,"y":-2,"t":"caf\u00e9 \ud83d\ude00","ok":true,"n":null}],"v":[1e5,0.25]})";
  std::mt19937 rng(7);
  const char noise[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', 'e', '.', 'u', '\x80', '\xed', '\0'};
  for (int i = 0; i < 5000; ++i) {
    std::string s = sample;
    const int edits = 1 + static_cast<int>(rng() % 3);
    // A cut at position 0 can leave nothing, and the next edit would then take a remainder by a
    // size of zero.
    for (int k = 0; k < edits && !s.empty(); ++k) {
      const std::size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = noise[rng() % sizeof noise]; break;
        case 1: s.erase(at, 1); break;
        default: s.resize(at); break;
      }
    }
    EXPECT_NO_THROW({
      auto v = parse(s, {.reject_duplicate_keys = true});
      if (v.has_value()) {
        // Some edits leave valid JSON, for example one digit changed to another. What was accepted
        // must then be written as text the reader accepts again.
        auto again = parse(to_compact(*v));
        EXPECT_TRUE(again.has_value()) << s;
      } else {
        EXPECT_NE(v.error().find(" at offset "), std::string::npos) << v.error();
      }
    });
  }
}

// ---------------------------------------------------------------------------------------------
// Event mode

// Rebuilds the document from the events, so the event reader can be compared with parse().
class TreeBuilder : public Events {
 public:
  bool begin_object() override { return open(Value::object()); }
  // The name is copied into key_ because the value it belongs to arrives in a later call.
  // Returning true, here and in the other handlers, lets the reading go on.
  bool key(std::string_view name) override {
    key_ = std::string(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool begin_array() override { return open(Value::array()); }
  bool end_array() override { return close(); }
  bool scalar(const Value& value) override {
    place(value);
    return true;
  }
  // Filled while events arrive, so after a refused or stopped reading it holds the part built up
  // to that point.
  Value root;

 private:
  // Stores the value where the next one belongs: as the root when no container is open, at the end
  // of an open array, or under the last key of an open object. Returns the address of the stored
  // value, not of the argument, so that open() can go on filling it in place.
  Value* place(Value value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    parent[key_] = std::move(value);  // a repeated key: the last one wins, as in parse()
    return &parent[key_];
  }
  bool open(Value container) {
    // The address stays good while the container is open, because place() inserts only into the
    // innermost one; its parents do not grow, and so do not move it, until close() has popped it.
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    // Pops the container that the latest open() pushed, so each end event needs its begin event
    // before it; popping an empty vector is undefined.
    stack_.pop_back();
    return true;
  }
  std::vector<Value*> stack_;
  // One name is enough even for nested objects: a container is placed under its key as soon as it
  // opens, before any inner key overwrites this.
  std::string key_;
};

// The event reader accepts exactly what parse() accepts, with the same first fault.
void expect_same_as_parse(const std::string& text, ParseOptions options = {}) {
  auto tree = parse(text, options);
  TreeBuilder builder;
  auto events = parse_events(text, builder, options);
  // A failed ASSERT leaves only this helper, so the calling test goes on with its next text.
  ASSERT_EQ(tree.has_value(), events.has_value()) << text;
  if (tree) {
    // Comparing the written text also compares number kinds, since 1 and 1.0 are written
    // differently.
    EXPECT_EQ(to_compact(builder.root), to_compact(*tree)) << text;
  } else {
    EXPECT_EQ(events.error(), tree.error()) << text;
  }
}

TEST(JsonEvents, AgreeWithTheDocumentReader) {
  const std::string texts[] = {
      "", "[1] x", "01", "1e400", "[1,]", "{\"a\" 1}", "\"\xc0\xaf\"", "\"\\ud800\"", "tru",
      "null", "[]", "{}", "[[],{}]", "-0", "18446744073709551615", "-9223372036854775808", "1e-400",
      R"({"a":[1,2.5,"x",true,null,{"b":[]}],"c":{"d":-3}})", R"({"a":1,"a":2})",
  };
  for (const auto& text : texts) expect_same_as_parse(text);
  expect_same_as_parse(R"({"a":1,"b":{"x":[1],"x":{"y":2}},"a":3})", {.reject_duplicate_keys = true});
  // Here "x" repeats across sibling objects and not within one, so both readers must agree on how
  // far a name reaches.
  expect_same_as_parse(R"([{"x":1},{"x":2}])", {.reject_duplicate_keys = true});
  expect_same_as_parse(std::string(129, '[') + std::string(129, ']'));
  expect_same_as_parse(std::string(128, '[') + std::string(128, ']'));

  // Mangled texts: the same verdict and the same first fault, every time.
  const std::string sample =
      R"({"items":[{"id":"a","x":1.5,"y":-2,"t":"caf\u00e9 \ud83d\ude00","ok":true,"n":null}],"v":[1e5,0.25]})";
  std::mt19937 rng(11);
  const char noise[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', 'e', '.', 'u', '\x80', '\0'};
  for (int i = 0; i < 2000; ++i) {
    std::string s = sample;
    const std::size_t at = rng() % s.size();
    // Every round starts from the full sample and makes one edit, either an overwritten byte or a
    // cut, which may leave the text empty. The loop's parity below switches duplicate checking on
    // and off.
    if (rng() % 2 == 0) s[at] = noise[rng() % sizeof noise]; else s.resize(at);
    expect_same_as_parse(s, {.reject_duplicate_keys = (i % 2) == 0});
  }
}

TEST(JsonEvents, AReceiverStopsTheReading) {
  // Stops at the first string.
  class StopAtString : public TreeBuilder {
   public:
    // Returns false before the base class sees the string, so "three" is not placed in the tree.
    bool scalar(const Value& value) override { return !value.is_string() && TreeBuilder::scalar(value); }
  } stop;
  auto stopped = parse_events(R"([1, 2, "three", 4])", stop);
  ASSERT_FALSE(stopped.has_value());
  // Offset 7 is the opening quote of "three": the stop is reported at the start of the refused
  // value.
  EXPECT_EQ(stopped.error(), "stopped at offset 7");
  EXPECT_EQ(to_compact(stop.root), "[1,2]");
}

// ---------------------------------------------------------------------------------------------
// Writers

TEST(JsonCompact, KeysInByteOrderAndNoWhiteSpace) {
  Value v = Value::object();
  v["b"] = 1;
  v["B.png"] = 2;
  v["a"] = Value::array({Value::object(), Value::array(), "x y"});
  v["Z.jpg"] = nullptr;
  v["ab"] = true;
  v["\xc3\xa9"] = 0.5;
  // Upper case sorts before lower case, a key before any longer key that starts with it ("a"
  // before "ab"), and the bytes of é come after all of ASCII.
  EXPECT_EQ(to_compact(v), "{\"B.png\":2,\"Z.jpg\":null,\"a\":[{},[],\"x y\"],\"ab\":true,\"b\":1,\"\xc3\xa9\":0.5}");

  std::string appended = "prefix:";
  write_compact(Value::array({1, 2}), appended);
  // The writer adds to the string it is given and does not clear it first.
  EXPECT_EQ(appended, "prefix:[1,2]");

  SecureBuffer secure;
  write_compact(v, secure);
  EXPECT_EQ(secure.view(), to_compact(v));
}

TEST(JsonCompact, ReadWriteIsStable) {
  const std::string text =
      R"({"a":[1,-1,1.0,-0.0,1e-7,0.00001,1e+16,"\u001f\"\\/"],"b":{"":{},"c":[]},"d":18446744073709551615})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value()) << v.error();
  // The text is already in the writer's form, with sorted keys, its own exponent style and
  // lower-case hex, so any difference comes from the reader or the writer.
  EXPECT_EQ(to_compact(*v), text);
}

TEST(JsonPretty, Layout) {
  auto v = parse(R"({"version":4,"format":"kelpdawn-canvas","project":{"items":[{"id":"i1","x":1.5,"pts":[[0,0.25],[]]}],"empty":{},"name":"a\"b/\u00e9","n":null,"ok":false}})");
  ASSERT_TRUE(v.has_value()) << v.error();
  // Each level indents by two spaces and empty containers stay on one line. Keys come out sorted
  // although the input has "version" first, the escape for é becomes its raw bytes, and no newline
  // follows the last brace.
  const std::string expected =
      "{\n"
      "  \"format\": \"kelpdawn-canvas\",\n"
      "  \"project\": {\n"
      "    \"empty\": {},\n"
      "    \"items\": [\n"
      "      {\n"
      "        \"id\": \"i1\",\n"
      "        \"pts\": [\n"
      "          [\n"
      "            0,\n"
      "            0.25\n"
      "          ],\n"
      "          []\n"
      "        ],\n"
      "        \"x\": 1.5\n"
      "      }\n"
      "    ],\n"
      "    \"n\": null,\n"
      "    \"name\": \"a\\\"b/\xc3\xa9\",\n"
      "    \"ok\": false\n"
      "  },\n"
      "  \"version\": 4\n"
      "}";
  EXPECT_EQ(to_pretty(*v), expected);
  EXPECT_EQ(to_pretty(Value::object()), "{}");
  EXPECT_EQ(to_pretty(Value::array()), "[]");
  EXPECT_EQ(to_pretty(Value(1.0)), "1.0");
  auto back = parse(expected);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *v);
}

TEST(JsonWriter, KeepsCallerOrder) {
  std::string out;
  Writer w(out);
  // Members given straight to the writer keep the order of the calls, "z" before "a", while a
  // Value passed in brings its own key order, so {"y", "x"} comes out as x, y. The explicit
  // integer types carry a negative number and the largest unsigned one.
  w.begin_object()
      .member("z", "last first")
      .member("a", std::int64_t{-3})
      .member("n", std::uint64_t{18446744073709551615u})
      .member("f", 100.0)
      .member("b", true)
      .key("list")
      .begin_array()
      .number(1)
      .string("\x01")
      .null()
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .value(Value::object({{"y", 1}, {"x", 2}}))
      .end_array()
      .key("obj")
      .begin_object()
      .member("k", std::string("v"))
      .end_object()
      .member("v", Value::array({1.5}))
      .end_object();
  EXPECT_EQ(out,
            R"({"z":"last first","a":-3,"n":18446744073709551615,"f":100.0,"b":true,)"
            R"("list":[1,"\u0001",null,{},[],{"x":2,"y":1}],"obj":{"k":"v"},"v":[1.5]})");
  // Parsing the result shows that the commas and colons are right by the reader's own rules as
  // well as against the literal above.
  EXPECT_TRUE(parse(out, {.reject_duplicate_keys = true}).has_value());
}

TEST(JsonWriter, EncodedValuesTakeTheirPlaceLikeAnyOther) {
  // Records that write their own text sit in arrays and members with the writer's separators.
  std::string out;
  Writer w(out);
  // The encoded text goes out as given, and the calls around it must still get their commas:
  // between two encoded records, before the plain number 2, and after the member whose value is
  // the encoded null.
  w.begin_object()
      .key("records")
      .begin_array()
      .encoded(R"({"id":"a","size":1})")
      .encoded("[]")
      .number(2)
      .encoded(R"("x")")
      .end_array()
      .key("one")
      .encoded("null")
      .member("after", true)
      .end_object();
  EXPECT_EQ(out, R"({"records":[{"id":"a","size":1},[],2,"x"],"one":null,"after":true})");
  EXPECT_TRUE(parse(out, {.reject_duplicate_keys = true}).has_value());

  std::string single;
  // Outside any container an encoded value stands alone as the whole document, with no separator
  // around it.
  Writer(single).encoded(R"({"k":[1,2]})");
  EXPECT_EQ(single, R"({"k":[1,2]})");
}

TEST(JsonWriter, SecureBufferGetsTheSameBytes) {
  // Taking the Writer by reference lets the same calls run once on a string and once on a
  // SecureBuffer, so a difference can only come from where the bytes go.
  auto write = [](Writer& w) {
    w.begin_object()
        .member("password", "p\"w\xc3\xa9")
        .member("code", 123456)
        .key("extra")
        .value(Value::object({{"b", 0.1}, {"a", Value::array({nullptr})}}))
        .end_object();
  };
  std::string text;
  Writer to_text(text);
  write(to_text);
  SecureBuffer secure;
  Writer to_secure(secure);
  write(to_secure);
  EXPECT_EQ(secure.view(), text);
  // Two equal but wrong outputs would pass the comparison above, so the text itself is pinned too:
  // the quote is escaped, é stays raw and the keys inside "extra" are sorted.
  EXPECT_EQ(text, R"({"password":"p\"wé","code":123456,"extra":{"a":[null],"b":0.1}})");
}

}  // namespace
}  // namespace kd::json
