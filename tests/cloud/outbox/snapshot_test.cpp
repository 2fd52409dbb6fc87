// Canvas descriptions: the canonical text, fingerprints and the capture rules.
#include "cloud/outbox/snapshot.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "cloud/outbox/records.hpp"
#include "core/digest.hpp"
#include "fixture.hpp"

namespace kd::outbox {
namespace {

using namespace testing;

// Folds both outcomes of a capture into one string, so a refused canvas shows its error in a
// failed comparison instead of being dereferenced.
std::string fingerprint(const Value& canvas) {
  auto s = DescriptionSnapshot::capture(canvas);
  if (!s) return "error:" + text(s.error());
  return s->content_fingerprint;
}

// The result is dereferenced unchecked, so the text given must be valid JSON. Tests go through
// text where the kind of a number matters: "1" and "1.0" give values that differ in kind.
Value parsed(std::string_view t) { return *json::parse(t); }

TEST(OutboxSnapshot, GoldenCanonicalTextAndFingerprint) {
  // The input gathers the forms whose spelling could drift: members out of order, a control
  // character beside a plain slash and a non-ASCII letter, small and large exponents, and a whole
  // number written as a float.
  Value c = parsed(R"({"viewport":{"zoom":1.5,"x":-3,"y":0.00001},"updatedAt":"u","name":"B\u001f/é","id":"00000000-0000-4000-8000-000000000001","createdAt":"c","meta":1e16,"items":[{"y":0.5,"x":1e-7,"width":100.0,"height":12.5,"type":"text","title":"t","id":"a","createdAt":"c"}]})");
  // Members are sorted at every level, 100.0 keeps its decimal part, 1e16 becomes 1e+16, and the
  // control character stays escaped while the slash and the accented letter stand as they are.
  const std::string without =
      R"({"createdAt":"c","id":"00000000-0000-4000-8000-000000000001","items":[{"createdAt":"c","height":12.5,"id":"a","title":"t","type":"text","width":100.0,"x":1e-7,"y":0.5}],"meta":1e+16,"name":"B\u001f/é"})";
  std::string canonical_text;
  Value copy = c;
  // canonical() is handed a copy already stripped of these two members, so it is tested for text
  // form alone. The capture below gets the full canvas and must leave them out itself to reach the
  // same digest.
  copy.erase("viewport");
  copy.erase("updatedAt");
  canonical(copy, canonical_text);
  EXPECT_EQ(canonical_text, without);
  auto snapshot = DescriptionSnapshot::capture(c);
  ASSERT_TRUE(snapshot) << text(snapshot.error());
  EXPECT_EQ(snapshot->content_fingerprint, sha256_hex(without));
  // The size counts the whole compact text, viewport and updatedAt included, although the
  // fingerprint covers neither.
  EXPECT_EQ(snapshot->serialized_bytes, json::to_compact(c).size());
  EXPECT_EQ(*snapshot->compact_text(), json::to_compact(c));
  // The stored form puts the project first and the two derived values after it. Tests further down
  // edit this text by searching for pieces of it, so its spelling matters to them too.
  EXPECT_EQ(snapshot->to_json(), R"({"project":)" + json::to_compact(c) + R"(,"contentFingerprint":")" +
                                     sha256_hex(without) + R"(","serializedBytes":)" +
                                     std::to_string(json::to_compact(c).size()) + "}");
}

TEST(OutboxSnapshot, FingerprintIgnoresViewUpdateTimeAndMemberOrder) {
  const Value base = canvas(id(1));
  const std::string fp = fingerprint(base);
  Value moved = base;
  moved["viewport"] = Value{{"x", 500.5}, {"y", -2}, {"zoom", 3}};
  moved["updatedAt"] = "2030-01-01T00:00:00.000Z";
  EXPECT_EQ(fingerprint(moved), fp);
  // The same members written in another order read back as the same value.
  Value reordered = parsed(R"({"items":[{"content":"hello","height":50,"width":100,"y":20.5,"x":10,"createdAt":"2026-01-01T00:00:00.000Z","title":"note","type":"text","id":"i0"}],"viewport":{"zoom":1,"y":0,"x":0},"updatedAt":"2026-01-02T00:00:00.000Z","createdAt":"2026-01-01T00:00:00.000Z","name":"Board","id":"00000000-0000-4000-8000-000000000002"})");
  EXPECT_EQ(fingerprint(reordered), fp);

  // Each entry makes a single change that must show in the fingerprint, from item members and
  // top-level members to an unknown extra member.
  std::vector<std::function<void(Value&)>> changes = {
      [](Value& v) { v["items"][0]["title"] = "other"; },
      [](Value& v) { v["items"][0]["x"] = 11; },
      [](Value& v) { v["name"] = "Renamed"; },
      [](Value& v) { v["createdAt"] = "2020-01-01T00:00:00.000Z"; },
      [](Value& v) { v["extra"] = true; },
      [](Value& v) { v["items"][0]["updatedAt"] = "x"; },  // only the top-level members are ignored
      [](Value& v) { v["items"][0]["height"] = 50.0; },    // 50 and 50.0 are different numbers
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy for each round keeps the changes from adding up; otherwise an ignored change
    // could hide behind an earlier one.
    Value changed = base;
    changes[i](changed);
    EXPECT_NE(fingerprint(changed), fp) << i;
  }
}

TEST(OutboxSnapshot, IntegerAndFloatKindsStayApart) {
  Value one = canvas(id(1));
  Value float_one = one;
  // Both values come from parsed text, so x is an integer in one canvas and a float in the other
  // while the number is the same.
  one["items"][0]["x"] = parsed("1");
  float_one["items"][0]["x"] = parsed("1.0");
  EXPECT_NE(fingerprint(one), fingerprint(float_one));
  EXPECT_TRUE(one == float_one);  // the library's own equality would merge them
  EXPECT_FALSE(same_json(one, float_one));
  EXPECT_TRUE(same_json(parsed(R"({"a":[1,2.5,"x",null]})"), parsed(R"({"a":[1,2.5,"x",null]})")));
  // The two zeros are equal as numbers but differ in sign, and same_json keeps them apart.
  EXPECT_FALSE(same_json(parsed("0.0"), parsed("-0.0")));
  // Signed and unsigned storage of the same integer does not count as a difference; being an
  // integer or a float does.
  EXPECT_TRUE(same_json(Value(std::int64_t{5}), Value(std::uint64_t{5})));
}

// Each case makes one change to a canvas that is otherwise accepted, so the refusal and its error
// code can be put down to that change.
TEST(OutboxSnapshot, CaptureRefusals) {
  struct Case {
    const char* what;
    std::function<void(Value&)> change;
    OutboxError error;
  };
  const auto desc = OutboxError::invalid_description;
  // This code is expected where the canvas id is a string of the wrong form. An id of another
  // type, such as the number 7, and an empty item id count as a faulty description instead.
  const auto ident = OutboxError::invalid_identifier;
  std::vector<Case> cases = {
      {"upper-case id", [](Value& v) { v["id"] = "00000000-0000-4000-8000-00000000000A"; }, ident},
      {"nil id", [](Value& v) { v["id"] = "00000000-0000-0000-0000-000000000000"; }, ident},
      {"32-digit id", [](Value& v) { v["id"] = "00000000000040008000000000000001"; }, ident},
      {"braced id", [](Value& v) { v["id"] = "{00000000-0000-4000-8000-000000000001}"; }, ident},
      {"short word id", [](Value& v) { v["id"] = "p1"; }, ident},
      {"numeric id", [](Value& v) { v["id"] = 7; }, desc},
      {"blank name", [](Value& v) { v["name"] = "   "; }, desc},
      {"ideographic space name", [](Value& v) { v["name"] = "\u3000\u00a0"; }, desc},
      {"zoom 0", [](Value& v) { v["viewport"]["zoom"] = 0; }, desc},
      {"zoom above 32", [](Value& v) { v["viewport"]["zoom"] = 32.5; }, desc},
      {"no viewport", [](Value& v) { v.erase("viewport"); }, desc},
      {"x beyond 1e9", [](Value& v) { v["items"][0]["x"] = 1000000001; }, desc},
      {"width 0", [](Value& v) { v["items"][0]["width"] = 0; }, desc},
      {"same item ids", [](Value& v) { v["items"].push_back(v["items"][0]); }, desc},
      {"empty item id", [](Value& v) { v["items"][0]["id"] = ""; }, desc},
      {"image without assetId", [](Value& v) { v["items"][0]["type"] = "image"; }, desc},
      {"assetId with dot first", [](Value& v) { v["items"][0]["assetId"] = ".x"; }, desc},
      {"link in capitals", [](Value& v) {
         v["items"][0]["type"] = "link";
         v["items"][0]["url"] = "HTTPS://example.com";
       }, desc},
      {"content null", [](Value& v) { v["items"][0]["content"] = nullptr; }, desc},
      {"item not an object", [](Value& v) { v["items"][0] = 5; }, desc},
      {"not an object", [](Value& v) { v = Value::array(); }, desc},
  };
  for (const auto& c : cases) {
    Value v = canvas(id(1));
    c.change(v);
    auto s = DescriptionSnapshot::capture(v);
    // The assertion ends the test here if a capture succeeds, because the next line reads an error
    // that would not be there.
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(text(s.error()), text(c.error)) << c.what;
  }
  // The limits are inclusive: zoom 32 passes where 32.5 was refused, and x may be 1,000,000,000
  // but not one more. The y value tries the negative end, written as a float.
  Value edges = canvas(id(1));
  edges["viewport"]["zoom"] = 32;
  edges["items"][0]["x"] = 1000000000;
  edges["items"][0]["y"] = -1e9;
  // The added item needs an id of its own, since two items with the same id are refused.
  Value link = item("l");
  link["type"] = "link";
  link["url"] = "http://example.com";
  edges["items"].push_back(link);
  EXPECT_TRUE(DescriptionSnapshot::capture(edges));
}

TEST(OutboxSnapshot, ItemCountAndSizeLimits) {
  // 20,000 items are accepted and the 20,001st is refused as an invalid description, not with the
  // beta_limit code that the byte size gives.
  Value many = canvas(id(1), "Board", 20000);
  EXPECT_TRUE(DescriptionSnapshot::capture(many));
  many["items"].push_back(item("extra"));
  EXPECT_EQ(text(DescriptionSnapshot::capture(many).error()), text(OutboxError::invalid_description));

  // Exactly 8,388,608 compact bytes pass; one more is over the limit.
  Value big = canvas(id(1), "Board", 0);
  // Five texts of 1,600,000 bytes make 8,000,000, which leaves at most 388,608 bytes for the rest
  // of the canvas and the padding added below.
  for (int i = 0; i < 5; ++i) {
    Value it = item("c" + std::to_string(i));
    it["content"] = std::string(1'600'000, 'a');
    big["items"].push_back(it);
  }
  const std::size_t size = json::to_compact(big).size();
  // The padding is an unsigned difference, kMaxCanvasBytes minus size, which would wrap to a huge
  // length if the canvas were already over the limit.
  ASSERT_LT(size, kMaxCanvasBytes);
  // The letter a needs no escape in JSON, so each one adds exactly one byte and the canvas lands
  // on the limit.
  big["items"][4]["content"] = std::string(1'600'000 + (kMaxCanvasBytes - size), 'a');
  auto exact = DescriptionSnapshot::capture(big);
  ASSERT_TRUE(exact) << text(exact.error());
  EXPECT_EQ(exact->serialized_bytes, kMaxCanvasBytes);
  big["items"][4]["content"] = big["items"][4]["content"].get<std::string>() + "a";
  EXPECT_EQ(text(DescriptionSnapshot::capture(big).error()), text(OutboxError::beta_limit));
}

TEST(OutboxSnapshot, RecaptureCatchesAlteredSnapshots) {
  auto snapshot = DescriptionSnapshot::capture(canvas(id(1)));
  ASSERT_TRUE(snapshot);
  auto read = parse_snapshot(snapshot->to_json());
  ASSERT_TRUE(read);
  // Parsing reads the stored values without vouching for them. The snapshot counts as proven once
  // check() has succeeded.
  EXPECT_FALSE(read->proven());
  EXPECT_TRUE(read->check());
  EXPECT_TRUE(read->proven());

  std::string tampered = snapshot->to_json();
  // Both words have five letters, so the stored serializedBytes still fits the altered text and
  // the fingerprint has to give the change away.
  tampered.replace(tampered.find("Board"), 5, "Bored");
  auto altered = parse_snapshot(tampered);
  // The altered text still parses; the mismatch comes out in check(), which reports it as damaged
  // stored data.
  ASSERT_TRUE(altered);
  EXPECT_EQ(altered->check().error(), OutboxError::stored_data);
}

// A stored pending change ending with the stored form of one of the proven snapshots given is
// read with that snapshot (its canvas not parsed or captured again); any other is read strictly.
TEST(OutboxSnapshot, PendingChangeReadWithAProvenSnapshotItEndsWith) {
  // The three canvases share one id and differ in name, so a match has to rest on the whole stored
  // form and not on the canvas id.
  auto first = DescriptionSnapshot::capture(canvas(id(1), "First"));
  auto second = DescriptionSnapshot::capture(canvas(id(1), "Second"));
  auto other = DescriptionSnapshot::capture(canvas(id(1), "Other"));
  ASSERT_TRUE(first && second && other);
  // This has the content of the second snapshot but was read from text and never checked, so it
  // must not be taken over.
  auto unproven = parse_snapshot(second->to_json());
  ASSERT_TRUE(unproven);
  PendingMutation pending{std::string(kAccount), id(5), id(6), 3, "r1", *second};
  // This local hides the text() helper for the rest of the test, which is why the errors at the
  // end are compared directly.
  std::string text;
  pending.write(text);

  struct Case {
    const char* what;
    std::vector<const DescriptionSnapshot*> given;
    // When this is null the result must be unproven, yet still carry the second snapshot's
    // fingerprint, since that is what the text holds.
    const DescriptionSnapshot* taken;  // null: read strictly
  };
  const std::vector<Case> cases = {
      {"the first given", {&*second, &*first}, &*second},
      {"a later one given", {&*first, nullptr, &*other, &*second}, &*second},
      {"none of them", {&*first, &*other}, nullptr},
      {"the same content, not proven", {&*unproven}, nullptr},
  };
  for (const auto& c : cases) {
    auto read = parse_pending_like(text, c.given);
    ASSERT_TRUE(read) << c.what;
    EXPECT_EQ(read->mutation_id, id(6)) << c.what;
    EXPECT_EQ(read->local_version, 3u) << c.what;
    EXPECT_EQ(read->base_revision, std::optional<std::string>("r1")) << c.what;
    EXPECT_EQ(read->snapshot.content_fingerprint, second->content_fingerprint) << c.what;
    if (c.taken != nullptr) {
      EXPECT_EQ(read->snapshot.compact_text(), c.taken->compact_text()) << c.what << ": the snapshot's own text";
    } else {
      EXPECT_FALSE(read->snapshot.proven()) << c.what;
    }
  }
  // A damaged head is not taken over with a snapshot that matches.
  std::string damaged = text;
  // The 16 characters replaced are the quoted key, the colon and the digit 3. The snapshot at the
  // end of the text stays untouched and still matches the one given.
  damaged.replace(damaged.find("\"localVersion\":3"), 16, "\"localVersion\":-3");
  const DescriptionSnapshot* given[] = {&*second};
  // The shortcut must report the same error as the strict reader, so a caller can't tell which way
  // the record was read.
  EXPECT_EQ(parse_pending_like(damaged, given).error(), parse_pending(damaged).error());
}

// A revision has 1 to 128 bytes. "!" and "~" are the ends of printable ASCII without the space,
// and both pass; the double quote between them is refused, as are the space, 0x7f and bytes above
// ASCII.
TEST(OutboxSnapshot, RevisionRule) {
  EXPECT_TRUE(valid_revision("r1"));
  EXPECT_TRUE(valid_revision("on:2:r1"));
  EXPECT_TRUE(valid_revision(std::string(128, '~')));
  EXPECT_TRUE(valid_revision("!"));
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a b"), std::string("a\"b"),
                          std::string("\x7f"), std::string("caf\xc3\xa9")}) {
    EXPECT_FALSE(valid_revision(bad)) << bad;
  }
}

}  // namespace
}  // namespace kd::outbox
