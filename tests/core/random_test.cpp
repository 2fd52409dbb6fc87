/*
 * Checks the random byte source, the UUID generator and the two validators of canonical ids.
 * Generated ids go through the same check that the table exercises with fixed texts, so the table
 * pins down which form is accepted. One test swaps the generator's source for a counter and puts
 * the default back before it ends.
 */
#include "core/random.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kd {
namespace {

TEST(RandomBytes, FillsRequestedLength) {
  EXPECT_TRUE(random_bytes(0).empty());
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(NewUuid, IsCanonicalVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_uuid();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(canonical_id(id)) << id;
    // Index 14 opens the third group, which holds the version digit. Index 19 opens the fourth,
    // whose top two bits are fixed at 10, leaving 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(NewUuid, TestSourceCanBeFixedAndRestored) {
  int n = 0;
  set_uuid_source_for_tests([&] { return "00000000-0000-4000-8000-00000000000" + std::to_string(++n); });
  EXPECT_EQ(new_uuid(), "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(new_uuid(), "00000000-0000-4000-8000-000000000002");
  // The installed lambda refers to the local n, so it has to be removed before this test returns.
  set_uuid_source_for_tests({});
  EXPECT_NE(new_uuid(), "00000000-0000-4000-8000-000000000003");
}

TEST(CanonicalUuid, Table) {
  // Some rejected texts still have the right 36 characters, such as the misplaced hyphen or the
  // leading space with a digit missing, so a length check alone would not pass.
  const std::pair<const char*, bool> cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
      {"00000000-0000-0000-0000-000000000001", true},   // any version is a UUID
      {"00000000-0000-0000-0000-000000000000", false},  // nil
      {"123E4567-E89B-42D3-A456-426614174000", false},  // upper case
      {"123e4567-e89b-42d3-a456-42661417400A", false},  // one upper-case digit
      {"{123e4567-e89b-42d3-a456-426614174000}", false},
      {"urn:uuid:123e4567-e89b-42d3-a456-426614174000", false},
      {"123e4567e89b42d3a456426614174000", false},      // 32-digit form
      {"123e4567-e89b-42d3-a456-42661417400", false},   // short
      {"123e4567-e89b-42d3-a456-4266141740000", false}, // long
      {"123e4567-e89b-42d3a-456-426614174000", false},  // hyphen misplaced
      {"123e4567_e89b_42d3_a456_426614174000", false},
      {"123e4567-e89b-42d3-a456-42661417400g", false},
      {" 123e4567-e89b-42d3-a456-42661417400", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(canonical_id(text), ok) << text;
    auto c = canonical_uuid(text);
    EXPECT_EQ(c.has_value(), ok) << text;
    if (c) {
      EXPECT_EQ(*c, text);
    }
  }
}

}  // namespace
}  // namespace kd
