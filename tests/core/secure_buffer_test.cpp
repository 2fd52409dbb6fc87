/*
 * Checks a byte buffer meant for secrets, along with the function that overwrites memory with
 * zeros. The tests read the content back through view() after growing, shrinking, moving and
 * clearing. Content must survive reallocation, and bytes cut off must not reappear.
 */
#include "core/secure_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kd {
namespace {

TEST(SecureBuffer, GrowthKeepsContent) {
  SecureBuffer b;
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    char c = static_cast<char>('a' + i % 26);
    if (i % 3 == 0) {
      b.push_back(c);
      expected.push_back(c);
    } else {
      // The length is sometimes zero, as at i = 17, so empty appends are covered too.
      std::string piece(static_cast<std::size_t>(i % 17), c);
      b.append(piece);
      expected += piece;
    }
  }
  EXPECT_EQ(b.view(), expected);
  b.reserve(b.size() * 4);
  EXPECT_EQ(b.view(), expected);
}

TEST(SecureBuffer, AppendOfItsOwnBytesSurvivesGrowth) {
  SecureBuffer b("abcdefgh");
  // The argument points into the buffer being grown, so the old storage must stay readable until
  // its bytes are copied. Six doublings turn 8 bytes into 512.
  for (int i = 0; i < 6; ++i) b.append(b.view());
  EXPECT_EQ(b.size(), 8u * 64);
  EXPECT_EQ(b.view().substr(b.size() - 8), "abcdefgh");
}

TEST(SecureBuffer, ResizeZeroFillsAndShrinks) {
  SecureBuffer b("secret");
  b.resize(9);
  // The explicit length keeps the trailing NULs, where a plain literal would end at the first one.
  EXPECT_EQ(b.view(), std::string_view("secret\0\0\0", 9));
  b.resize(3);
  EXPECT_EQ(b.view(), "sec");
  b.resize(6);
  EXPECT_EQ(b.view(), std::string_view("sec\0\0\0", 6));  // old bytes do not come back
}

TEST(SecureBuffer, ClearMoveAndClone) {
  SecureBuffer a(std::string_view("credential"));
  SecureBuffer copy = a.clone();
  EXPECT_EQ(copy, a);
  SecureBuffer moved(std::move(a));
  EXPECT_EQ(moved.view(), "credential");
  EXPECT_TRUE(a.empty());  // NOLINT: moved-from state is defined as empty
  EXPECT_EQ(a.view(), "");

  SecureBuffer target("old secret");
  target = std::move(moved);
  EXPECT_EQ(target.view(), "credential");
  target.clear();
  EXPECT_TRUE(target.empty());
  EXPECT_EQ(target.data(), nullptr);
  // Clearing left no storage, so this append has to start from a null pointer.
  target.append(std::vector<std::uint8_t>{'x', 'y'});
  EXPECT_EQ(target.view(), "xy");
}

TEST(SecureBuffer, WipeZeroesMemory) {
  char bytes[16];
  std::memset(bytes, 'k', sizeof bytes);
  secure_wipe(bytes, sizeof bytes);
  for (char c : bytes) EXPECT_EQ(c, 0);
  secure_wipe(nullptr, 0);
}

}  // namespace
}  // namespace kd
