// The update feed: versions, the feed address, and reading a feed reply.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "platform/update_feed.hpp"

namespace kd::platform {
namespace {

// The EXPECT_TRUE only records a failure and carries on, so the conditional guards the
// dereferences. The fallback 99 lies outside the -1, 0 and 1 that the rows expect, so an
// unparsable version fails the row's comparison too.
int cmp(std::string_view a, std::string_view b) {
  auto x = SemVer::parse(a);
  auto y = SemVer::parse(b);
  EXPECT_TRUE(x && y) << a << " / " << b;
  return x && y ? compare(*x, *y) : 99;
}

TEST(UpdateVersions, PrecedenceFollowsSemanticVersioning) {
  struct Row {
    const char* a;
    const char* b;
    int expected;
  };
  // The rows cover one rule each: numbers compare as numbers (10 is above 2), a pre-release sorts
  // below its release, a longer identifier list beats its own prefix, and a number sorts below a
  // word. Build metadata and a leading v change nothing. The last pair has 30-digit numbers that
  // differ only in the final digit, too long for a 64-bit integer, so a conversion that overflowed
  // or rounded would show.
  const Row rows[] = {
      {"1.1.10", "1.1.2", 1},
      {"1.2.0-beta.2", "1.2.0-beta.10", -1},
      {"1.2.0-beta.10", "1.2.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.1.2+build.7", "1.1.2", 0},
      {"v1.1.2", "1.1.2", 0},
      {"2.0.0", "10.0.0", -1},
      {"1.1.123456789012345678901234567890", "1.1.123456789012345678901234567889", 1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(cmp(r.a, r.b), r.expected) << r.a << " vs " << r.b;
    // The swapped call must give the negated result, which catches an ordering that is right in
    // one direction only.
    EXPECT_EQ(cmp(r.b, r.a), -r.expected) << r.b << " vs " << r.a;
  }
}

TEST(UpdateVersions, MalformedVersionsAreRefused) {
  // Leading zeros are refused in the three main numbers and in a numeric pre-release part, so
  // 1.2.3-01 fails just as 01.2.3 does. One leading v is accepted elsewhere, but vv is not.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-01", "1.2.3-", "1.2.3-a..b",
                           "1.2.3+", "1.2.3 ", " 1.2.3", "1.2.3-é", "vv1.2.3", "1.2.x"}) {
    EXPECT_FALSE(SemVer::parse(text)) << text;
  }
}

TEST(UpdateFeedAddress, PlaceholdersAreFilledIn) {
  // The version placeholder occurs twice, in the path and in the query, so replacing just the
  // first occurrence fails here.
  EXPECT_EQ(expand_feed_url("https://h/desktop/{{target}}/{{arch}}/{{current_version}}?v={{current_version}}", "1.1.2"),
            "https://h/desktop/linux/x86_64/1.1.2?v=1.1.2");
  EXPECT_TRUE(https_address("https://releases.example/desktop/linux/1.1.2"));
  EXPECT_FALSE(https_address("http://releases.example/feed"));
  EXPECT_FALSE(https_address("https://user:pw@releases.example/feed"));
  EXPECT_FALSE(https_address("file:///etc/passwd"));
  EXPECT_FALSE(https_address("releases.example/feed"));
}

const char* kFeed = R"({
  "version": "1.2.0",
  "notes": "Faster boards",
  "pub_date": "2025-03-01T10:00:00Z",
  "notes_by_language": {"en": "Faster boards"},
  "platforms": {
    "darwin-aarch64": {"url": "https://dl.example/KelpDawn.app.tar.gz", "signature": "mac"},
    "linux-x86_64": {"url": "https://dl.example/kelpdawn", "signature": "c2lnbmF0dXJl"}
  }
})";

TEST(UpdateFeed, NewerReleaseForThisPlatform) {
  auto r = parse_feed(kFeed, "1.1.2");
  ASSERT_TRUE(r) << r.error();
  // The result has two layers: the outer one tells whether the feed could be read, the inner one
  // whether it holds a newer release. Both need checking before the double dereference.
  ASSERT_TRUE(*r);
  const UpdateRelease& release = **r;
  EXPECT_EQ(release.version, "1.2.0");
  EXPECT_EQ(release.current_version, "1.1.2");
  EXPECT_EQ(release.notes, "Faster boards");
  EXPECT_EQ(release.date, "2025-03-01T10:00:00Z");
  EXPECT_EQ(release.url, "https://dl.example/kelpdawn");
  EXPECT_EQ(release.signature, "c2lnbmF0dXJl");
  // The raw text must keep notes_by_language, which the checks above do not find in any field of
  // the release.
  auto raw = json::parse(release.raw_json);
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["notes_by_language"]["en"], "Faster boards");
}

TEST(UpdateFeed, SameOrOlderVersionIsNoUpdate) {
  // An equal version counts as no update, and in each case the outer result still succeeds with an
  // empty inner one.
  for (const char* current : {"1.2.0", "1.2.1", "2.0.0"}) {
    auto r = parse_feed(kFeed, current);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r) << current;
  }
}

TEST(UpdateFeed, FeedThatPickedThePlatform) {
  // Here url and signature stand at the top level with no platforms object. The leading v is
  // dropped from the reported version, and both a null notes and an absent pub_date become empty
  // strings.
  auto r = parse_feed(R"({"version":"v1.3.0","url":"https://dl.example/k","signature":"s","notes":null})", "1.1.2");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->version, "1.3.0");
  EXPECT_EQ((*r)->notes, "");
  EXPECT_EQ((*r)->date, "");
}

TEST(UpdateFeed, FaultsAreReported) {
  struct Row {
    const char* body;
    const char* error;
  };
  // A missing field and one of the wrong type give different messages, while an empty signature is
  // reported as missing.
  const Row rows[] = {
      {"[]", "Invalid update feed: not a JSON object"},
      {"{}", "Invalid update feed: `version` is missing"},
      {R"({"version":"1.2"})", "Invalid update feed: `version` is not a version"},
      {R"({"version":2})", "Invalid update feed: `version` is not a text"},
      {R"({"version":"1.2.0","platforms":{"windows-x86_64":{"url":"https://a/b","signature":"s"}}})",
       "The update feed has no release for linux-x86_64"},
      {R"({"version":"1.2.0","platforms":[]})", "Invalid update feed: `platforms` is not an object"},
      {R"({"version":"1.2.0","url":"http://dl.example/k","signature":"s"})",
       "Invalid update feed: the package address is not an https address"},
      {R"({"version":"1.2.0","url":"https://dl.example/k"})", "Invalid update feed: `signature` is missing"},
      {R"({"version":"1.2.0","url":"https://dl.example/k","signature":""})", "Invalid update feed: `signature` is missing"},
      {R"({"version":"1.2.0","signature":"s"})", "Invalid update feed: `url` is missing"},
      {R"({"version":"1.2.0","notes":5,"url":"https://a/b","signature":"s"})", "Invalid update feed: `notes` is not a text"},
  };
  for (const auto& row : rows) {
    auto r = parse_feed(row.body, "1.1.2");
    ASSERT_FALSE(r) << row.body;
    EXPECT_EQ(r.error(), row.error) << row.body;
  }
  auto broken = parse_feed("{\"version\":", "1.1.2");
  ASSERT_FALSE(broken);
  // Only the prefix is compared, so the JSON parser may word its own detail freely.
  EXPECT_TRUE(broken.error().starts_with("Invalid update feed: ")) << broken.error();
}

}  // namespace
}  // namespace kd::platform
