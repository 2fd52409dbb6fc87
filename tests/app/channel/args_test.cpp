/*
 * Checks how a command's arguments are read from a Call and the exact error texts a failed read
 * gives. One group wraps a Call in Args and reads single keys; the ReadArgs group declares
 * arguments as constants and reads them together through read_args, which stops at the first
 * failure. Error texts are compared whole, so a changed word in a reason, key or command name
 * fails here. The two wordings for a found value, the decoder's and the compact one, are compared
 * side by side.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "app/channel/command.hpp"
#include "core/json.hpp"

namespace kd::app {
namespace {

// The text must be valid JSON, since the parse result is dereferenced unchecked. The default name
// turns up in the expected errors of tests that give no command name of their own.
Call call_with(std::string_view args_json, std::string name = "read_asset_bytes") {
  Call c;
  c.name = std::move(name);
  c.args = *json::parse(args_json);
  return c;
}

TEST(Args, MissingRequiredKeyNamesCommandAndKey) {
  Call c = call_with("{}");
  Args args(c);
  auto r = args.string("id");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `id` for command `read_asset_bytes`: command read_asset_bytes missing required key id");
}

// These bodies are valid JSON, so the call is built without trouble; having no keys at all, they
// fail with the same text as an object that lacks the key, not with a type mismatch.
TEST(Args, NonObjectBodyReadsAsMissingKeys) {
  for (auto body : {"[]", "null", "\"x\"", "5"}) {
    Call c = call_with(body, "desktop_reopen_after_update");
    auto r = Args(c).boolean("pending");
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(),
              "invalid args `pending` for command `desktop_reopen_after_update`: command "
              "desktop_reopen_after_update missing required key pending");
  }
}

// Here args stays unset and raw_body is filled, as for a binary request. The reason differs from
// that of a missing key, because such a call has no place for named arguments.
TEST(Args, RawBodyCallNamesTheBytesPayload) {
  Call c;
  c.name = "import_bytes";
  c.raw_body = "abc";
  auto r = Args(c).string("name");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `name` for command `import_bytes`: command import_bytes expected a value for key name "
            "but the IPC call used a bytes payload");
}

struct MismatchCase {
  const char* args;
  const char* kind;  // which reader
  const char* reason;
};

// The reasons separate a wrong kind ("invalid type") from an integer out of range ("invalid
// value"): 4294967296 is 2^32, one past the u32 maximum, and 9223372036854775808 is 2^63, one past
// the i64 maximum. How a number is written counts too: 2.0 and -0 are floating point and refused
// as integers, although their values are whole. In a list the offending element is named, so
// ["a",2] reports the integer 2 and not a sequence.
TEST(Args, TypeMismatchReasonsFollowTheDecoder) {
  const MismatchCase cases[] = {
      {R"({"k":"x"})", "bool", "invalid type: string \"x\", expected a boolean"},
      {R"({"k":null})", "bool", "invalid type: null, expected a boolean"},
      {R"({"k":1})", "bool", "invalid type: integer `1`, expected a boolean"},
      {R"({"k":true})", "string", "invalid type: boolean `true`, expected a string"},
      {R"({"k":[1]})", "string", "invalid type: sequence, expected a string"},
      {R"({"k":{}})", "string", "invalid type: map, expected a string"},
      {R"({"k":null})", "string", "invalid type: null, expected a string"},
      {R"({"k":"a\"b\\c\nd"})", "bool", R"(invalid type: string "a\"b\\c\nd", expected a boolean)"},
      {R"({"k":-1})", "u64", "invalid value: integer `-1`, expected u64"},
      {R"({"k":1.5})", "u64", "invalid type: floating point `1.5`, expected u64"},
      {R"({"k":2.0})", "u64", "invalid type: floating point `2.0`, expected u64"},
      {R"({"k":-0})", "u64", "invalid type: floating point `-0.0`, expected u64"},
      {R"({"k":"7"})", "u64", "invalid type: string \"7\", expected u64"},
      {R"({"k":4294967296})", "u32", "invalid value: integer `4294967296`, expected u32"},
      {R"({"k":"x"})", "f64", "invalid type: string \"x\", expected f64"},
      {R"({"k":1e300})", "u64", "invalid type: floating point `1e300`, expected u64"},
      {R"({"k":0.00001})", "u64", "invalid type: floating point `0.00001`, expected u64"},
      {R"({"k":"x"})", "array", "invalid type: string \"x\", expected a sequence"},
      {R"({"k":["a",2]})", "array", "invalid type: integer `2`, expected a string"},
      {R"({"k":9223372036854775808})", "i64", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"k":-0})", "i64", "invalid type: floating point `-0.0`, expected i64"},
      {R"({"k":null})", "i64", "invalid type: null, expected i64"},
      {R"({"k":[]})", "i64", "invalid type: sequence, expected i64"},
  };
  for (const auto& tc : cases) {
    Call c = call_with(tc.args, "cmd");
    Args args(c);
    // Stays empty when a row's kind matches no reader below, and an empty text equals no expected
    // error, so a mistyped kind fails the row.
    std::string error;
    std::string kind = tc.kind;
    if (kind == "bool") error = args.boolean("k").error();
    if (kind == "string") error = args.string("k").error();
    if (kind == "u64") error = args.u64("k").error();
    if (kind == "u32") error = args.u32("k").error();
    if (kind == "i64") error = args.i64("k").error();
    if (kind == "f64") error = args.f64("k").error();
    if (kind == "array") error = args.string_array("k").error();
    EXPECT_EQ(error, std::string("invalid args `k` for command `cmd`: ") + tc.reason) << tc.args << " as " << kind;
  }
}

// A null and a missing key both mean "not given", but a value of the wrong type is still an error:
// an optional argument must not hide a caller's mistake.
TEST(Args, OptionalAbsentOrNullIsAbsentButWrongTypeFails) {
  Call c = call_with(R"({"a":null,"b":"yes","c":true})", "desktop_autostart");
  Args args(c);
  EXPECT_EQ(args.optional_boolean("a").value(), std::nullopt);
  EXPECT_EQ(args.optional_boolean("missing").value(), std::nullopt);
  EXPECT_EQ(args.optional_boolean("c").value(), std::optional<bool>(true));
  auto bad = args.optional_boolean("b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "invalid args `b` for command `desktop_autostart`: invalid type: string \"yes\", expected a boolean");
}

TEST(Args, ValuesDecode) {
  // The value of g is 2^64 - 1, which a detour through a double or a signed integer would damage.
  // The f value is written as an integer and must still read as a floating-point number.
  Call c = call_with(R"({"g":18446744073709551615,"n":7,"f":3,"s":"t","l":["x","y"],"v":null,"o":{"z":1}})");
  Args args(c);
  EXPECT_EQ(args.u64("g").value(), 18446744073709551615ull);
  EXPECT_EQ(args.u32("n").value(), 7u);
  EXPECT_EQ(args.f64("f").value(), 3.0);
  EXPECT_EQ(args.string("s").value(), "t");
  EXPECT_EQ(args.string_array("l").value(), (std::vector<std::string>{"x", "y"}));
  // A required value may be null as long as its key is present; the optional reader below turns
  // the same null into an absent value.
  EXPECT_TRUE(args.value("v").value().is_null());
  EXPECT_EQ(args.value("o").value()["z"], 1);
  EXPECT_FALSE(args.value("absent"));
  EXPECT_EQ(args.optional_value("v").value(), std::nullopt);
}

// The least value has a magnitude of 9223372036854775808, one more than the greatest, so a reader
// that took the digits as a signed number and negated them afterwards would overflow.
TEST(Args, SignedIntegersCoverTheWholeRange) {
  Call c = call_with(R"({"min":-9223372036854775808,"max":9223372036854775807,"zero":0})");
  Args args(c);
  EXPECT_EQ(args.i64("min").value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(args.i64("max").value(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(args.i64("zero").value(), 0);
  EXPECT_EQ(
      args.i64("absent").error(),
      "invalid args `absent` for command `read_asset_bytes`: command read_asset_bytes missing required key absent");
}

// One JSON value with its name in both namings; the texts around the name are put together in the
// loop.
struct NamingCase {
  const char* value;
  const char* decoder;
  const char* compact;
};

// The namings part where a number or control character is written out: 1e300 stays 1e300 for the
// decoder and becomes 1e+300 in the compact form. For the bytes 01, 00 and 7F the decoder's form
// escapes all three, while the compact form uses JSON escapes for the first two and leaves 7F as
// it is.
TEST(Args, MismatchTextsNameTheFoundValueInEitherNaming) {
  // Numbers and strings differ between the namings; every other kind reads the same.
  const NamingCase cases[] = {
      {"5", "integer `5`", "number 5"},
      {"-5", "integer `-5`", "number -5"},
      {"1.5", "floating point `1.5`", "number 1.5"},
      {"1e300", "floating point `1e300`", "number 1e+300"},
      {"-0", "floating point `-0.0`", "number -0.0"},
      {R"("a\"b")", R"(string "a\"b")", R"(string "a\"b")"},
      {R"("\u0001\u0000\u007f")", R"(string "\u{1}\0\u{7f}")", "string \"\\u0001\\u0000\x7f\""},
      {"null", "null", "null"},
      {"false", "boolean `false`", "boolean `false`"},
      {"[1]", "sequence", "sequence"},
      {"{}", "map", "map"},
  };
  for (const auto& tc : cases) {
    const json::Value found = *json::parse(tc.value);
    // Without a third argument the decoder's naming is used; the compact one has to be asked for.
    EXPECT_EQ(invalid_type_text(found, "a string"), std::string("invalid type: ") + tc.decoder + ", expected a string")
        << tc.value;
    EXPECT_EQ(invalid_type_text(found, "a string", Naming::compact),
              std::string("invalid type: ") + tc.compact + ", expected a string")
        << tc.value;
    EXPECT_EQ(invalid_value_text(found, "u8", Naming::compact),
              std::string("invalid value: ") + tc.compact + ", expected u8")
        << tc.value;
  }
}

// Declared arguments, as a command family declares them.
namespace key {
// The number of choices decides the wording of a refusal: two give "expected `left` or `right`",
// three give "expected one of" and a list.
constexpr std::string_view kSides[] = {"left", "right"};
constexpr std::string_view kSizes[] = {"small", "medium", "large"};
// The quoted text is the key looked up in the call and named in errors; the constant's own name
// matters only to C++.
constexpr arg::U64 generation{"expectedGeneration"};
constexpr arg::Text canvas_id{"canvasId"};
constexpr arg::OptionalText note{"note"};
constexpr arg::JsonRef project{"project"};
constexpr arg::Choice side{"side", kSides};
constexpr arg::Choice size{"size", kSizes};
}  // namespace key

// A shape of its own: an even number.
struct Even {
  using type = std::uint64_t;
  std::string_view key;
  // The number is read as a u64 first, so a missing or mistyped key fails with that reader's own
  // reason; the rule for even numbers is reached by real integers alone. With 3 the remainder is 1
  // and the read fails, with 4 it is 0 and the value is returned.
  Result<type> read(const Args& args) const {
    const auto n = KD_TRY(args.u64(key));
    if (n % 2 != 0) return fail(args.invalid_text(key, "expected an even number"));
    return n;
  }
};

TEST(ReadArgs, ReadsTheDeclaredArgumentsInTheirOrder) {
  // The keys stand in another order than the one they are read in. A choice may also be written as
  // an object with the variant as its key, so {"right":null} reads as "right", and the missing
  // note is no error.
  Call c = call_with(R"({"project":{"id":"p"},"canvasId":"c1","expectedGeneration":4,"side":{"right":null}})",
                     "cloud_outbox_adopt");
  auto read = read_args(c, key::generation, key::canvas_id, key::note, key::project, key::side);
  ASSERT_TRUE(read) << read.error();
  const auto& [generation, canvas_id, note, project, side] = *read;
  EXPECT_EQ(generation, 4u);
  EXPECT_EQ(canvas_id, "c1");
  EXPECT_EQ(note, std::nullopt);
  // Comparing addresses shows that no copy was made, so the call must outlive the result that
  // refers into it.
  EXPECT_EQ(&project.get(), &c.args->at("project")) << "a referenced value stays where it lies in the call";
  EXPECT_EQ(side, "right");
}

// The reading order is expectedGeneration, canvasId, note, side, size, count. In the first row
// both expectedGeneration and canvasId are wrong, and the missing generation is reported because
// it is read first. Each later row repairs the argument that failed before, or brings it closer,
// so the error moves down the order.
TEST(ReadArgs, TheFirstArgumentInTheDeclaredOrderThatCannotBeReadEndsTheReading) {
  struct Case {
    const char* args;
    const char* error;
  };
  // The keys of the call come in another order than the arguments are read; the text is always
  // that of the first argument read that fails.
  const Case cases[] = {
      {R"({"canvasId":5})",
       "invalid args `expectedGeneration` for command `cmd`: command cmd missing required key expectedGeneration"},
      {R"({"canvasId":5,"expectedGeneration":"1"})",
       "invalid args `expectedGeneration` for command `cmd`: invalid type: string \"1\", expected u64"},
      {R"({"side":"up","canvasId":5,"expectedGeneration":1})",
       "invalid args `canvasId` for command `cmd`: invalid type: integer `5`, expected a string"},
      {R"({"side":"up","canvasId":"c","expectedGeneration":1,"note":false})",
       "invalid args `note` for command `cmd`: invalid type: boolean `false`, expected a string"},
      {R"({"side":"up","canvasId":"c","expectedGeneration":1})",
       "invalid args `side` for command `cmd`: unknown variant `up`, expected `left` or `right`"},
      {R"({"size":"huge","side":"left","canvasId":"c","expectedGeneration":1})",
       "invalid args `size` for command `cmd`: unknown variant `huge`, expected one of `small`, `medium`, `large`"},
      {R"({"size":"large","side":"left","canvasId":"c","expectedGeneration":1})",
       "invalid args `count` for command `cmd`: command cmd missing required key count"},
      {R"({"count":3,"size":"large","side":"left","canvasId":"c","expectedGeneration":1})",
       "invalid args `count` for command `cmd`: expected an even number"},
  };
  for (const auto& tc : cases) {
    Call c = call_with(tc.args, "cmd");
    // Even stands beside the built-in kinds: a type, a key and a read method are enough for
    // read_args to take it.
    auto read = read_args(c, key::generation, key::canvas_id, key::note, key::side, key::size, Even{"count"});
    ASSERT_FALSE(read) << tc.args;
    EXPECT_EQ(read.error(), tc.error) << tc.args;
  }
  Call whole =
      call_with(R"({"count":4,"size":"large","side":"left","canvasId":"c","expectedGeneration":1,"note":"n"})");
  auto read = read_args(whole, key::generation, key::canvas_id, key::note, key::side, key::size, Even{"count"});
  ASSERT_TRUE(read) << read.error();
  // Positions in the result follow the declared order, so note is element 2 and count is element
  // 5.
  EXPECT_EQ(std::get<2>(*read), std::optional<std::string>("n"));
  EXPECT_EQ(std::get<5>(*read), 4u);
}

}  // namespace
}  // namespace kd::app
