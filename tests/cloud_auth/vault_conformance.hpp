/*
 * Runs one set of load, save and clear checks against any credential store, so that stores can be
 * swapped without callers seeing a difference. The fixture calls the parameter's factory in SetUp,
 * so each test gets a new harness; it then works through the vault while the harness plants raw
 * bytes or counts items directly. A store that outlives the process must still start empty at the
 * addresses used here, since the first test expects to find nothing.
 */
#pragma once
// The behaviour every credential store shares, run against each implementation. Include from one
// file per test program and instantiate VaultConformance with a harness factory.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <string_view>

#include "cloud_auth/vault.hpp"
#include "support.hpp"

namespace kd::cloud_auth::testing {

// One store under test, with a way around its rules to plant values.
class VaultHarness {
 public:
  virtual ~VaultHarness() = default;
  virtual Vault& vault() = 0;
  // Stores any bytes as the item's value.
  virtual void put_raw(const AccountNamespace& ns, std::string_view device_id, std::string_view bytes) = 0;
  // How many items exist at the address.
  virtual std::size_t count(const AccountNamespace& ns, std::string_view device_id) = 0;
};

// A store under test: its name and how to make a fresh harness for it.
struct StoreKind {
  std::string name;
  std::function<std::unique_ptr<VaultHarness>()> make;
  friend void PrintTo(const StoreKind& kind, std::ostream* out) { *out << kind.name; }
};

// GoogleTest builds test names from this, so each store's name must be unique, non-empty and made
// of ASCII letters and digits.
inline std::string store_name(const ::testing::TestParamInfo<StoreKind>& info) { return info.param.name; }

class VaultConformance : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override { harness = GetParam().make(); }
  Vault& vault() { return harness->vault(); }
  std::unique_ptr<VaultHarness> harness;
  AccountNamespace ns = account_ns();
  std::string device{kDeviceId};
};

// The result is dereferenced unchecked, so pass only text that meets the credential rule.
inline RefreshSecret secret_of(std::string_view text) { return *RefreshSecret::make(text); }

TEST_P(VaultConformance, MissingItemLoadsAsNothingAndClearsAsSuccess) {
  auto loaded = vault().load(ns, device);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(*loaded);
  EXPECT_TRUE(vault().clear(ns, device));
}

TEST_P(VaultConformance, RoundTripReplaceAndClear) {
  ASSERT_TRUE(vault().save(ns, device, secret_of(kCredential)));
  auto loaded = vault().load(ns, device);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->view(), kCredential);

  // 2048 characters is the longest value accepted; 2049 is refused in the last test. The save goes
  // over an existing item, and the count of 1 shows that it replaced the item and did not add a
  // second.
  const std::string replacement(2048, 'Z');
  ASSERT_TRUE(vault().save(ns, device, secret_of(replacement)));
  loaded = vault().load(ns, device);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->view(), replacement);
  EXPECT_EQ(harness->count(ns, device), 1u);

  ASSERT_TRUE(vault().clear(ns, device));
  loaded = vault().load(ns, device);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_EQ(harness->count(ns, device), 0u);
}

// The second and third saves each differ from the first in one part of the address, environment or
// device, so a part left out of it would make one value overwrite another.
TEST_P(VaultConformance, DevicesEnvironmentsAndAccountsNeverCollide) {
  AccountNamespace development = ns;
  development.is_production = false;
  const std::string other_device = "87654321-9abc-4def-8123-456789abcdef";
  AccountNamespace other_account = account_ns(kOtherAccount);
  ASSERT_TRUE(vault().save(ns, device, secret_of("production-credential")));
  ASSERT_TRUE(vault().save(development, device, secret_of("development-credential")));
  ASSERT_TRUE(vault().save(ns, other_device, secret_of("other-device-credential")));

  EXPECT_EQ((*vault().load(ns, device))->view(), "production-credential");
  EXPECT_EQ((*vault().load(development, device))->view(), "development-credential");
  EXPECT_EQ((*vault().load(ns, other_device))->view(), "other-device-credential");
  // Nothing was saved for this account, so a hit would mean the account id is not part of the
  // address.
  EXPECT_FALSE(*vault().load(other_account, device));

  ASSERT_TRUE(vault().clear(development, device));
  EXPECT_EQ((*vault().load(ns, device))->view(), "production-credential");
  ASSERT_TRUE(vault().clear(ns, device));
  ASSERT_TRUE(vault().clear(ns, other_device));
}

TEST_P(VaultConformance, StoredValuesOutsideTheCredentialRuleAreUnavailable) {
  for (const std::string& stored : {std::string(2049, 'x'), std::string("with space"), std::string("byte\x80here"),
                                    std::string("line\nbreak")}) {
    harness->put_raw(ns, device, stored);
    auto loaded = vault().load(ns, device);
    ASSERT_FALSE(loaded) << stored.size();
    EXPECT_EQ(loaded.error(), "cloud_credential_unavailable");
    // Clearing must work even when the value cannot be loaded, or a bad item could never be
    // removed.
    ASSERT_TRUE(vault().clear(ns, device));
  }
}

}  // namespace kd::cloud_auth::testing
