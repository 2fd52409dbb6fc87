// The reader takes quicker ways through long texts than through short ones: strings and numbers
// with room after them, objects whose keys come in an order it has seen before, scratch lists kept
// from one document to the next, and large arrays in pooled slabs. These check that every such way
// gives what the general one gives, faults included.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kd::json {
namespace {

// Room after a value: the quick ways look up to 64 bytes ahead.
const std::string kRoom = "\"" + std::string(100, 'r') + "\"";

// "<what> at offset N" with N moved by `by`.
std::string shifted(const std::string& error, std::size_t by) {
  const std::size_t at = error.rfind(" at offset ");
  if (at == std::string::npos) return error;
  const std::size_t offset = std::stoull(error.substr(at + 11));
  return error.substr(0, at) + " at offset " + std::to_string(offset + by);
}

TEST(JsonLongText, ScalarsReadAmidALongTextAsTheyReadAlone) {
  std::vector<std::string> texts = {
      "0", "-0", "7", "-7", "1.5", "-0.25", "0.0", "-0.0", "1.0", "100", "1e2", "1E-7", "-1.5e300", "2.5E+3",
      "0.30000000000000004", "1517.7689541215677", "-1760.038730507851", "0.4081852177530436",
      "123456789012345678", "1234567890123456789", "12345678901234567890", "9223372036854775807",
      "9223372036854775808", "-9223372036854775807", "-9223372036854775808", "-9223372036854775809",
      "-9999999999999999999", "18446744073709551615", "18446744073709551616", "0.1234567890123456789",
      "1.7976931348623157e308", "4.9e-324", "1e-400", "-1e-400", "true", "false", "null",
      "\"\"", "\"a\"", "\"fifteen bytes..\"", "\"sixteen bytes...\"", "\"seventeen bytes..\"",
      "\"\xc3\xa9t\xc3\xa9\"", "\"\xe5\x8f\x82\xe8\x80\x83\xe8\xbf\x99\xe5\xbc\xa0\xe5\x9b\xbe\"",
      "\"\xf0\x9f\x98\x80 and more text after the emoji\"", "\"line\\nbreak\"", "\"quote \\\" inside\"",
      "\"\\u00e9\\ud83d\\ude00\"", "\"" + std::string(200, 'z') + "\"",
  };
  // Integers and fractions of every length the quick way takes, and a little beyond.
  for (int whole = 1; whole <= 21; ++whole) {
    std::string digits;
    for (int i = 0; i < whole; ++i) digits += static_cast<char>('1' + i % 9);
    texts.push_back(digits);
    texts.push_back("-" + digits);
    for (int decimals = 1; decimals <= 26; decimals += 3) {
      std::string fraction;
      for (int i = 0; i < decimals; ++i) fraction += static_cast<char>('0' + (i * 7 + whole) % 10);
      texts.push_back(digits + "." + fraction);
      texts.push_back("-0." + fraction);
    }
  }
  // First in an array, as a member's value, and last in an array (little room after it).
  struct Place {
    std::string before;
    std::string after;
    std::function<const Value&(const Value&)> take;
  };
  const Place places[] = {
      {"[", "," + kRoom + "]", [](const Value& v) -> const Value& { return v[0]; }},
      {"{\"k\":", ",\"z\":" + kRoom + "}", [](const Value& v) -> const Value& { return v["k"]; }},
      {"[" + kRoom + ",", "]", [](const Value& v) -> const Value& { return v[1]; }},
  };
  for (const auto& text : texts) {
    auto alone = parse(text);
    ASSERT_TRUE(alone.has_value()) << text << ": " << alone.error();
    for (const auto& place : places) {
      auto read = parse(place.before + text + place.after);
      ASSERT_TRUE(read.has_value()) << place.before << text << ": " << read.error();
      const Value& value = place.take(*read);
      EXPECT_EQ(value.type(), alone->type()) << place.before << text;
      EXPECT_EQ(to_compact(value), to_compact(*alone)) << place.before << text;
    }
  }
}

TEST(JsonLongText, FaultsInALongTextAreTheOnesFoundAlone) {
  const std::vector<std::string> faults = {
      "01", "-01", "00.5", "1.", "1.e3", "1e", "1e+", "-", "-a", "--1", "1e400", "-1.7976931348623159e308",
      "\"a\\x\"", "\"\\u12g4\"", "\"\\ud800\"", "\"\\udc00 low\"", "\"\xc0\xaf overlong\"", "\"\xed\xa0\x80 surrogate\"",
      "\"truncated \xe2\x82 sequence\"", "\"\x80 continuation\"", "\"\xff\"", "\"tab\tinside\"", "\"nul\x01inside\"",
      "\"" + std::string(40, 'a') + "\xf4\x90\x80\x80\"",
  };
  for (const auto& text : faults) {
    auto alone = parse(text);
    ASSERT_FALSE(alone.has_value()) << text;
    auto amid = parse("[" + text + "," + kRoom + "]");
    ASSERT_FALSE(amid.has_value()) << text;
    EXPECT_EQ(amid.error(), shifted(alone.error(), 1)) << text;
  }
}

// Rebuilds a document from the event reader, which takes none of the quick ways.
class Rebuilt : public Events {
 public:
  bool begin_object() override { return open(Value::object()); }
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
  Value root;

 private:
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
    parent[key_] = std::move(value);  // the last of a repeated key wins, as in parse()
    return &parent[key_];
  }
  bool open(Value container) {
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  std::vector<Value*> stack_;
  std::string key_;
};

void expect_as_events_read(const std::string& text, ParseOptions options) {
  auto tree = parse(text, options);
  Rebuilt rebuilt;
  auto events = parse_events(text, rebuilt, options);
  ASSERT_EQ(tree.has_value(), events.has_value()) << (tree ? events.error() : tree.error());
  if (tree) {
    EXPECT_EQ(to_compact(*tree), to_compact(rebuilt.root));
  } else {
    EXPECT_EQ(tree.error(), events.error());
  }
}

// A long document of objects whose keys come from a small set in a few orders, so that most of them
// repeat an order seen before and some leave it part-way: keys that share their first eight
// bytes, keys of eight bytes or fewer that differ only in length, the empty key, an escaped key,
// non-ASCII keys, repeated keys, objects of more than two dozen members, nested objects.
std::string shapes_text(std::uint32_t seed, int objects = 600) {
  static const std::vector<std::string> keys = {
      "id", "type", "title", "x", "y", "width", "height", "createdAt", "assetId", "assetName", "mime",
      "position_x", "position_y", "position", "a", "ab", "", "\\u0061b", "\xc3\xa9", "\xe5\x8f\x82", "z\\\"q",
  };
  std::mt19937 rng(seed);
  std::vector<std::vector<int>> orders;
  for (int o = 0; o < 6; ++o) {
    std::vector<int> order;
    for (int k = 0; k < 8 + static_cast<int>(rng() % 6); ++k) order.push_back(static_cast<int>(rng() % 14));
    orders.push_back(order);
  }
  std::string out = "[";
  for (int i = 0; i < objects; ++i) {
    if (i > 0) out += ",";
    std::vector<int> order = orders[rng() % orders.size()];
    if (rng() % 4 == 0) order.insert(order.begin() + static_cast<long>(rng() % order.size()), static_cast<int>(rng() % keys.size()));
    if (rng() % 25 == 0) {
      for (int extra = 0; extra < 30; ++extra) order.push_back(static_cast<int>(rng() % keys.size()));
    }
    out += "{";
    for (std::size_t m = 0; m < order.size(); ++m) {
      if (m > 0) out += ",";
      out += "\"" + keys[static_cast<std::size_t>(order[m])] + "\":";
      switch (rng() % 5) {
        case 0: out += std::to_string(rng() % 100000) + "." + std::to_string(rng() % 1000); break;
        case 1: out += "\"value " + std::to_string(rng()) + "\""; break;
        case 2: out += "{\"x\":" + std::to_string(rng() % 10) + ",\"id\":\"n\",\"x\":" + std::to_string(i) + "}"; break;
        case 3: out += "[1,2," + std::to_string(i) + "]"; break;
        default: out += std::to_string(static_cast<int>(rng() % 2000) - 1000); break;
      }
    }
    out += "}";
  }
  out += "]";
  return out;
}

TEST(JsonLongText, ObjectsOfRepeatedShapesReadAsTheEventReaderReadsThem) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    const std::string text = shapes_text(seed);
    expect_as_events_read(text, {});
    expect_as_events_read(text, {.reject_duplicate_keys = true});
  }
}

TEST(JsonLongText, MangledLongTextsFailAtTheSameFirstFault) {
  const std::string sample = shapes_text(9, 90);
  std::mt19937 rng(3);
  const char noise[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', 'e', '.', ' ', '\x80', '\xe5', '\0'};
  for (int i = 0; i < 200; ++i) {
    std::string text = sample;
    const std::size_t at = rng() % text.size();
    switch (rng() % 3) {
      case 0: text[at] = noise[rng() % sizeof noise]; break;
      case 1: text.erase(at, 1); break;
      default: text.insert(at, 1, noise[rng() % sizeof noise]); break;
    }
    expect_as_events_read(text, {});
  }
}

TEST(JsonLongText, AFailedReadLeavesNothingForTheNextOne) {
  // Fail deep inside nested objects and arrays with many members read, then read another
  // document on the same thread.
  const std::string good = shapes_text(4);
  std::string broken = good.substr(0, good.size() * 2 / 3);
  broken += "\"unterminated";
  ASSERT_FALSE(parse(broken).has_value());
  std::string duplicated = good;
  duplicated.insert(duplicated.find("{\"") + 1, "\"dup\":1,\"dup\":2,");
  ASSERT_FALSE(parse(duplicated, {.reject_duplicate_keys = true}).has_value());
  expect_as_events_read(good, {});
  auto again = parse(good);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->size(), 600u);
}

TEST(JsonLongText, ArraysOfEverySizeKeepTheirElements) {
  // Arrays from a few bytes to beyond what a pooled slab holds, between strings and objects that
  // take the rest of the slabs.
  std::string text = "[";
  std::vector<std::size_t> sizes;
  for (std::size_t n = 1; n <= 2600; n = n * 5 / 4 + 7) sizes.push_back(n);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i > 0) text += ",";
    text += "{\"before\":\"" + std::string(20 + i, 'b') + "\",\"list\":[";
    for (std::size_t k = 0; k < sizes[i]; ++k) text += (k > 0 ? "," : "") + std::to_string(k * 3 + i);
    text += "],\"after\":[\"" + std::string(30, 'a') + "\"," + std::to_string(i) + "]}";
  }
  text += "]";
  auto read = parse(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const Value& item = (*read)[i];
    ASSERT_EQ(item["list"].size(), sizes[i]);
    for (std::size_t k = 0; k < sizes[i]; ++k) ASSERT_EQ(item["list"][k], k * 3 + i) << i << " " << k;
    EXPECT_EQ(item["before"], std::string(20 + i, 'b'));
    EXPECT_EQ(item["after"][1], i);
  }
}

}  // namespace
}  // namespace kd::json
