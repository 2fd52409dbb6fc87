#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "platform/scheme.hpp"

namespace kd::platform {
namespace {

// A body arriving in pieces: every byte kept in order up to the limit, the buffer made once at
// the declared length and the room when the length is declared within the limit, so that the
// pieces never move while they arrive.
TEST(RequestBody, KeepsThePiecesInABufferMadeForTheDeclaredLength) {
  // Pieces of half the room: a body of four is longer than one piece declared and the room.
  constexpr std::size_t P = RequestBody::kRoom / 2;
  const std::string piece(P, 'x');
  const struct Case {
    const char* what;
    std::optional<std::uint64_t> declared;
    std::size_t limit;
    std::size_t pieces;
    std::size_t kept;        // pieces appended before one is refused
    bool made_for_declared;  // the buffer made at the declared length and the room
  } cases[] = {
      {"the declared length", 3 * P, 10 * P, 3, 3, true},
      {"shorter than declared", 5 * P, 10 * P, 3, 3, true},
      {"longer than declared and the room", P, 10 * P, 4, 4, false},
      {"none declared", std::nullopt, 10 * P, 3, 3, false},
      {"exactly the limit", 3 * P, 3 * P, 3, 3, true},
      {"past the limit", std::nullopt, 3 * P - 1, 3, 2, false},
      {"declared past the limit", 3 * P + 1, 3 * P, 3, 3, false},
      {"a length no buffer could hold", std::numeric_limits<std::uint64_t>::max(), 3 * P, 3, 3, false},
      {"empty", 0, 3 * P, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RequestBody body(c.declared, c.limit);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < c.pieces; ++i) {
      std::string next = piece;
      next[0] = static_cast<char>('a' + i);
      if (!body.append(next)) break;
      ++kept;
    }
    EXPECT_EQ(kept, c.kept);
    // A refused piece leaves nothing of itself.
    EXPECT_EQ(body.size(), kept * piece.size());
    std::string taken = body.take();
    std::string expected;
    for (std::size_t i = 0; i < kept; ++i) expected += static_cast<char>('a' + i) + piece.substr(1);
    EXPECT_EQ(taken, expected);
    if (c.made_for_declared) {
      EXPECT_GE(taken.capacity(), *c.declared + RequestBody::kRoom);
    }
    // No buffer is made ahead for a length not declared or past the limit.
    if (!c.declared || *c.declared > c.limit) {
      EXPECT_LT(taken.capacity(), 8 * P);
    }
  }
}

}  // namespace
}  // namespace kd::platform
