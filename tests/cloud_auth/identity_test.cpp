/*
 * Checks the text forms that cloud sign-in accepts and writes: ids, account names, credentials,
 * revisions, refresh secrets, the credential store address and two JSON records. Most tests run
 * good and bad texts through one validator, with bad ones that often miss the rule by a single
 * character. An accepted account name becomes a namespace, and the data folder and the store
 * address are both built from it. The tests pass no state to one another and can run in any order.
 */
#include <gtest/gtest.h>

#include "cloud_auth/identity.hpp"
#include "cloud_auth/secret.hpp"
#include "cloud_auth/session.hpp"
#include "cloud_auth/vault.hpp"
#include "support.hpp"

namespace kd::cloud_auth {
namespace {

using namespace testing;

TEST(Identity, CanonicalIdAcceptsOnlyLowerCaseHyphenatedNonNilUuids) {
  struct Case {
    std::string_view text;
    bool accepted;
  } cases[] = {
      {"4e7d3b2a-1c0f-4e9d-8b7a-6c5d4e3f2a1b", true},
      {"4E7D3B2A-1C0F-4E9D-8B7A-6C5D4E3F2A1B", false},
      {"00000000-0000-0000-0000-000000000000", false},
      {"4e7d3b2a1c0f4e9d8b7a6c5d4e3f2a1b", false},
      {"{4e7d3b2a-1c0f-4e9d-8b7a-6c5d4e3f2a1b}", false},
      {"urn:uuid:4e7d3b2a-1c0f-4e9d-8b7a-6c5d4e3f2a1b", false},
      {"4e7d3b2a-1c0f-4e9d-8b7a-6c5d4e3f2a1", false},
      {"", false},
  };
  // The yes/no check and the parsing one must agree on each text, otherwise an id could pass one
  // gate and fail at the next.
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_id(c.text), c.accepted) << c.text;
    EXPECT_EQ(canonical_uuid(c.text).has_value(), c.accepted) << c.text;
  }
}

// The name goes into the folder path unchanged, so nothing is trimmed or case-folded: the last bad
// entry differs from a good name by one trailing space. Each refusal gives the same error code.
TEST(Identity, NamespaceNeedsAccountPrefixAndCanonicalUuid) {
  auto ns = account_namespace(kAccount);
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->name, kAccount);
  EXPECT_TRUE(ns->is_production);
  EXPECT_EQ(ns->environment(), "production");
  EXPECT_EQ(ns->directory("/data"), fs::path("/data/cloud-v1/production") / kAccount);

  for (std::string_view bad : {"account_", "account", "", "user_6f1c2a44-3b5e-4d2a-9c8f-0e1d2c3b4a59",
                               "Account_6f1c2a44-3b5e-4d2a-9c8f-0e1d2c3b4a59",
                               "account_6F1C2A44-3B5E-4D2A-9C8F-0E1D2C3B4A59",
                               "account_00000000-0000-0000-0000-000000000000",
                               "account_6f1c2a44-3b5e-4d2a-9c8f-0e1d2c3b4a59 "}) {
    auto refused = account_namespace(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "cloud_invalid_identity") << bad;
  }
}

// Each level below the data folder must be 0700, not just the last one, and a second call on the
// finished tree must succeed.
TEST(Identity, AccountDirectoryIsCreatedPrivateAndRefusesLinks) {
  TempDir dir;
  auto ns = account_ns();
  ASSERT_TRUE(ns.create_directory(dir.path()));
  EXPECT_EQ(mode_of(dir.path() / "cloud-v1"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "cloud-v1" / "production"), 0700u);
  EXPECT_EQ(mode_of(ns.directory(dir.path())), 0700u);
  ASSERT_TRUE(ns.create_directory(dir.path()));  // existing folders are fine

  // Here "production" is a link to a real folder. Following it would put account data outside the
  // tree, so creation has to fail even though the target is a usable directory.
  TempDir other;
  fs::create_directory(other.path() / "elsewhere");
  fs::create_directories(other.path() / "cloud-v1");
  fs::create_directory_symlink(other.path() / "elsewhere", other.path() / "cloud-v1" / "production");
  auto refused = ns.create_directory(other.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cloud_storage_failed");
}

TEST(Identity, OpaqueIsTheCanonicalCredentialForm) {
  EXPECT_TRUE(opaque(kCredential));
  std::string last_bits(kCredential);
  // In base64url '9' has the value 61, binary 111101, so its lowest bit is set where the canonical
  // form needs zero. A lenient decoder would drop that bit and let two texts stand for one
  // credential.
  last_bits.back() = '9';  // unused low bits set
  std::string padded = std::string(kCredential) + "=";
  std::string longer = std::string(kCredential) + "A";
  std::string standard_alphabet(kCredential);
  // '+' belongs to the standard base64 alphabet; the URL form uses '-' in its place.
  standard_alphabet[5] = '+';
  for (const std::string& bad : {last_bits, padded, longer, standard_alphabet, std::string(kCredential.substr(1)),
                                 std::string()}) {
    EXPECT_FALSE(opaque(bad)) << bad;
  }
}

// The range is 0x21 to 0x7E without the double quote, 1 to 128 bytes long. A quote would end the
// value early where a revision is sent as a quoted entity tag.
TEST(Identity, RevisionsArePrintableAsciiWithoutSpaceOrQuote) {
  for (const std::string& text : {std::string("r1"), std::string("!#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~"),
                                  std::string(128, 'a')}) {
    EXPECT_TRUE(valid_revision(text)) << text;
  }
  // The explicit length 3 in the last entry keeps the embedded NUL; built from a plain C string it
  // would shrink to "a" and be accepted.
  for (const std::string& text : {std::string(129, 'a'), std::string(), std::string("a b"), std::string("a\"b"),
                                  std::string("a\tb"), std::string("a\x7F"), std::string("\xC3\xA4"),
                                  std::string("a\0b", 3)}) {
    EXPECT_FALSE(valid_revision(text)) << text;
  }
}

// '!' (0x21) and '~' (0x7E) are the two ends of the printable range, and 2048 against 2049 bytes
// marks the length limit.
TEST(RefreshSecret, AcceptsOneToTwoThousandFortyEightPrintableBytes) {
  struct Case {
    std::string bytes;
    bool accepted;
  } cases[] = {
      {std::string(2048, 'x'), true},
      {"!", true},
      {"~", true},
      {std::string(2049, 'x'), false},
      {"", false},
      {"with space", false},
      {std::string("tab\there"), false},
      {std::string("del\x7f"), false},
      {std::string("high\xc3\xa9"), false},
  };
  for (const auto& c : cases) {
    auto secret = RefreshSecret::make(c.bytes);
    EXPECT_EQ(secret.has_value(), c.accepted) << c.bytes.size();
    if (secret) {
      EXPECT_EQ(secret->view(), c.bytes);
    }
  }
}

TEST(CredentialAddress, CarriesEnvironmentAccountAndDevice) {
  auto address = CredentialAddress::of(account_ns(), kDeviceId);
  EXPECT_EQ(address.service, "KelpDawn sign-in");
  EXPECT_EQ(address.account, "v2:production:" + std::string(kAccount) + ":" + std::string(kDeviceId));
  // Only the environment flag changes, and the address must change with it, so that a development
  // and a production sign-in of one account and device never share a store entry.
  AccountNamespace development = account_ns();
  development.is_production = false;
  EXPECT_EQ(CredentialAddress::of(development, kDeviceId).account,
            "v2:development:" + std::string(kAccount) + ":" + std::string(kDeviceId));
}

// Compares exact text, so a moved key fails. Absent values are written as null instead of being
// left out.
TEST(CloudStatus, WritesItsKeysInFixedOrder) {
  CloudStatus empty;
  EXPECT_EQ(empty.to_json(),
            R"({"accountId":null,"expiresAt":null,"generation":0,"mode":"local","offline":false,)"
            R"("signInUnreadable":false,"signedOutReason":null})");
  // The generation is 2^64 - 1; a detour through a signed or floating-point number would garble
  // it.
  CloudStatus full{std::string(kAccount), 1900003600, 18446744073709551615ull, WorkspaceMode::cloud, true, true,
                   std::string("device_limit")};
  EXPECT_EQ(full.to_json(), R"({"accountId":")" + std::string(kAccount) +
                                R"(","expiresAt":1900003600,"generation":18446744073709551615,"mode":"cloud",)"
                                R"("offline":true,"signInUnreadable":true,"signedOutReason":"device_limit"})");
}

// The order here is account, session, device, expiry, not alphabetical as in CloudStatus. The
// negative expiry shows that the writer passes the number through without checking it.
TEST(PersistedSession, WritesItsKeysInFixedOrder) {
  PersistedSession s{std::string(kAccount), std::string(kSessionId), std::string(kDeviceId), -5};
  EXPECT_EQ(s.to_json(), R"({"accountId":")" + std::string(kAccount) + R"(","sessionId":")" +
                             std::string(kSessionId) + R"(","deviceId":")" + std::string(kDeviceId) +
                             R"(","expiresAt":-5})");
}

}  // namespace
}  // namespace kd::cloud_auth
