/*
 * Checks the hash functions against fixed digests and against a second implementation. SHA-256
 * results are compared with hex strings. SipHash-1-3 results are compared with fixed numbers and
 * with reference_siphash, which itself has to match two SipHash-2-4 values; counting() supplies
 * the keys and messages for this. The streaming tests feed the same bytes in different cuts and
 * expect the same result as one call.
 */
#include "core/digest.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/encoding.hpp"

namespace kd {
namespace {

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This message has 56 bytes. With the 0x80 marker and the 8-byte length it needs 65, so the
  // padding spills into a second 64-byte block.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  auto raw = sha256("abc");
  EXPECT_EQ(hex_lower(std::span<const std::uint8_t>(raw)), sha256_hex("abc"));
}

TEST(Sha256, StreamsInUnevenChunksAndResets) {
  // One million "a" fed in chunks of growing odd sizes.
  const std::string block(9973, 'a');
  Sha256 h;
  std::size_t left = 1'000'000, size = 1;
  while (left > 0) {
    std::size_t n = std::min({left, size, block.size()});
    h.update(std::string_view(block).substr(0, n));
    left -= n;
    // Sizes run 1, 4, 13, 40 and so on to 9841; after that the block length caps chunks at 9973.
    // Chunk ends therefore fall at many different offsets within a 64-byte block.
    size = size * 3 + 1;
  }
  const std::string million = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(h.finish_hex(), million);

  // After finish the object starts over; reset() drops partial input.
  h.update("abc");
  EXPECT_EQ(h.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  h.update("garbage");
  h.reset();
  EXPECT_EQ(h.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // h was finished just before, so the moved object starts from the empty state and must give the
  // plain digest of "abc".
  Sha256 moved = std::move(h);
  moved.update(std::vector<std::uint8_t>{'a', 'b', 'c'});
  EXPECT_EQ(moved.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A second SipHash, written independently from the one under test: it pads the whole message
// first and takes the round counts as parameters, so it can be checked against the published
// SipHash-2-4 vector before it serves as the reference for SipHash-1-3.
std::uint64_t reference_siphash(const std::uint8_t key[16], const std::vector<std::uint8_t>& msg, int c, int d) {
  // b must lie between 1 and 63, as a shift by 64 is undefined. The rounds below use 13 to 32.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  // Builds the word from single bytes, so it is little-endian on any host: 01 followed by seven
  // zeros gives 1.
  auto word = [](const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(p[i]) << (8 * i);
    return v;
  };
  std::uint64_t k0 = word(key), k1 = word(key + 8);
  std::uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                        k1 ^ 0x7465646279746573ULL};
  auto sipround = [&] {
    v[0] += v[1]; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32);
    v[2] += v[3]; v[3] = rotl(v[3], 16); v[3] ^= v[2];
    v[0] += v[3]; v[3] = rotl(v[3], 21); v[3] ^= v[0];
    v[2] += v[1]; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32);
  };
  // Zeros fill up to 7 mod 8, which leaves one byte for the length. An empty message becomes one
  // zero word; 15 bytes need no filler and become two words.
  std::vector<std::uint8_t> padded = msg;
  while (padded.size() % 8 != 7) padded.push_back(0);
  padded.push_back(static_cast<std::uint8_t>(msg.size() & 0xFF));
  for (std::size_t off = 0; off < padded.size(); off += 8) {
    // The word enters v[3] before the rounds and v[0] after them. Swapping the two gives a
    // different hash.
    std::uint64_t m = word(padded.data() + off);
    v[3] ^= m;
    for (int i = 0; i < c; ++i) sipround();
    v[0] ^= m;
  }
  // Separates the finishing rounds from the message rounds.
  v[2] ^= 0xFF;
  for (int i = 0; i < d; ++i) sipround();
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// Bytes 0, 1, 2 and so on, wrapping to 0 after 255.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

TEST(SipHash, ReferenceMatchesPublishedSipHash24) {
  auto key = counting(16);
  EXPECT_EQ(reference_siphash(key.data(), {}, 2, 4), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(reference_siphash(key.data(), counting(15), 2, 4), 0xa129ca6149be45e5ULL);
}

TEST(SipHash13, FixedValues) {
  auto key_bytes = counting(16);
  // The span has a fixed extent of 16 and does not own the bytes, so key_bytes must hold 16 and
  // outlive it.
  std::span<const std::uint8_t, 16> key(key_bytes.data(), 16);
  EXPECT_EQ(siphash13(key, {}), 0xabac0158050fc4dcULL);
  EXPECT_EQ(siphash13(key, counting(15)), 0xd320d86d2a519956ULL);
  EXPECT_EQ(siphash13_zero_key(""), 0xd1fba762150c532cULL);
  EXPECT_EQ(siphash13_zero_key("a"), 0x407448d2b89b1813ULL);
  EXPECT_EQ(siphash13_zero_key("abc"), 0xc03bc3a0042630f2ULL);
  EXPECT_EQ(siphash13_zero_key("hello world"), 0xb1b1f2e707e4ac8aULL);
}

TEST(SipHash13, AgreesWithReferenceForEveryLengthAndSplit) {
  const std::uint8_t zero_key[16] = {};
  auto key_bytes = counting(16);
  std::span<const std::uint8_t, 16> key(key_bytes.data(), 16);
  // Lengths 0 to 70 reach each remainder mod 8 several times, with up to eight full words before
  // the tail.
  for (std::size_t n = 0; n <= 70; ++n) {
    auto msg = counting(n);
    // b still holds its index here, so the content depends on the length too: n = 3 gives 3, 34,
    // 65.
    for (auto& b : msg) b = static_cast<std::uint8_t>(b * 31 + n);
    const std::uint64_t expected = reference_siphash(key_bytes.data(), msg, 1, 3);
    ASSERT_EQ(siphash13(key, msg), expected) << n;
    ASSERT_EQ(siphash13_zero_key(std::string(msg.begin(), msg.end())), reference_siphash(zero_key, msg, 1, 3)) << n;
    // Streaming: every split point into two updates, and byte by byte.
    for (std::size_t cut = 0; cut <= n; ++cut) {
      SipHash13 h(key);
      h.update(std::span<const std::uint8_t>(msg.data(), cut));
      // With cut at 0 or n one of the two updates is empty, which must not disturb the state.
      h.update(std::span<const std::uint8_t>(msg.data() + cut, n - cut));
      ASSERT_EQ(h.finish(), expected) << n << " cut " << cut;
    }
    SipHash13 bytewise(key);
    for (auto b : msg) bytewise.update(std::span<const std::uint8_t>(&b, 1));
    ASSERT_EQ(bytewise.finish(), expected) << n;
  }
}

TEST(SipHash13, U64LittleEndianAppend) {
  SipHash13 a;
  a.update("P");
  a.update_u64le(0x0102030405060708ULL);
  SipHash13 b;
  // The length 9 is "P" plus eight bytes, lowest first. The leading "P" makes the integer start
  // off a word boundary.
  b.update(std::string_view("P\x08\x07\x06\x05\x04\x03\x02\x01", 9));
  EXPECT_EQ(a.finish(), b.finish());
}

}  // namespace
}  // namespace kd
