// Package signatures: minisign's Ed25519 forms with a key pair made in the test.
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "support/release_server.hpp"
#include "platform/update_signature.hpp"

namespace kd::platform {
namespace {

using test::b64;
using test::SigningKey;

// Shared by the tests below and const, so the tampering case has to change a copy.
const std::string kPackage = test::elf_package(4096);

TEST(UpdateSignature, BothSignatureFormsVerify) {
  SigningKey key;
  // The prehashed form, tagged ED, signs the BLAKE2b hash of the package; the form tagged Ed signs
  // the package bytes themselves.
  for (bool prehashed : {true, false}) {
    auto st = verify_update_package(key.public_line(), key.sign(kPackage, prehashed), kPackage);
    EXPECT_TRUE(st) << (prehashed ? "ED: " : "Ed: ") << st.error();
  }
}

TEST(UpdateSignature, AnEmptyKeyRefusesEverything) {
  SigningKey key;
  // The signature is a good one, so the refusal can come only from the empty key.
  auto st = verify_update_package("", key.sign(kPackage), kPackage);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), kNoUpdateKeyText);
}

TEST(UpdateSignature, RefusedSignatures) {
  SigningKey key;
  SigningKey other;
  std::string tampered = kPackage;
  // Flipping one bit keeps the length the same, so only the signature check can notice the change.
  tampered[100] ^= 1;
  const std::string sig_text_of_other = other.sign(kPackage);

  // A valid signature whose trusted comment was changed afterwards.
  std::string signature = key.raw_sign(test::blake2b(kPackage));
  // The second signature covers the first signature's bytes followed by the trusted comment's
  // text, without its "trusted comment: " label. It is made over timestamp:1, so the text carrying
  // timestamp:2 passes the package check and fails on the comment alone.
  std::string global = key.raw_sign(signature + "timestamp:1");
  std::string edited_comment = b64("untrusted comment: x\n" + b64("ED" + key.key_id() + signature) +
                                   "\ntrusted comment: timestamp:2\n" + b64(global) + "\n");
  // The right signature bytes under another key id.
  std::string wrong_id = b64("untrusted comment: x\n" + b64("ED" + std::string(8, 'z') + signature) +
                             "\ntrusted comment: timestamp:1\n" + b64(global) + "\n");
  // An unknown algorithm tag.
  std::string unknown = b64("untrusted comment: x\n" + b64("EX" + key.key_id() + signature) +
                            "\ntrusted comment: timestamp:1\n" + b64(global) + "\n");

  struct Row {
    std::string name;
    std::string signature;
    std::string package;
    std::string error;
  };
  // Each row is meant to break one thing and expects the message for exactly that fault. The wrong
  // key id row keeps signature bytes that are right for the package, so the id itself must be
  // compared; the three-line row lacks the final line with the second signature.
  const std::vector<Row> rows = {
      {"changed package", key.sign(kPackage), tampered,
       "The update signature is invalid: the package does not match its signature"},
      {"other key", sig_text_of_other, kPackage, "The update signature is invalid: signed with another key"},
      {"edited trusted comment", edited_comment, kPackage,
       "The update signature is invalid: the trusted comment does not match"},
      {"wrong key id", wrong_id, kPackage, "The update signature is invalid: signed with another key"},
      {"unknown algorithm", unknown, kPackage, "The update signature is invalid: unknown signature algorithm"},
      {"not base64", "%%%", kPackage, "The update signature is invalid: not base64"},
      {"three lines", b64("untrusted comment: x\nAAAA\ntrusted comment: y\n"), kPackage,
       "The update signature is invalid: not a signature text"},
      {"empty", "", kPackage, "The update signature is invalid: not a signature text"},
  };
  for (const auto& row : rows) {
    // Every row is checked against the same public key, so the signature made by the other key
    // pair must be refused.
    auto st = verify_update_package(key.public_line(), row.signature, row.package);
    ASSERT_FALSE(st) << row.name;
    EXPECT_EQ(st.error(), row.error) << row.name;
  }
}

TEST(UpdateSignature, MalformedKeysAreReported) {
  SigningKey key;
  // A valid signature and package leave the key line as the sole cause of failure.
  const std::string signature = key.sign(kPackage);
  struct Row {
    std::string line;
    std::string error;
  };
  // A decoded key line holds a 2-byte tag, an 8-byte id and a 32-byte key, 42 bytes in all.
  // Ed12345678 stops after the id at 10 bytes, while Xx with 40 more bytes has the right length
  // but the wrong tag; both get the same message.
  const std::vector<Row> rows = {
      {"not base64!", "The configured update key is not base64"},
      {b64("just one line\n"), "The configured update key is not a key text"},
      {b64("untrusted comment: k\n" + b64("Ed12345678") + "\n"), "The configured update key is not an Ed25519 key"},
      {b64("untrusted comment: k\n" + b64("Xx" + std::string(40, 'a')) + "\n"),
       "The configured update key is not an Ed25519 key"},
  };
  for (const auto& row : rows) {
    auto st = verify_update_package(row.line, signature, kPackage);
    ASSERT_FALSE(st) << row.line;
    EXPECT_EQ(st.error(), row.error) << row.line;
  }
  // The configured form is 152 characters: a comment line and the key line.
  EXPECT_EQ(key.public_line().size(), 152u);
}

}  // namespace
}  // namespace kd::platform
