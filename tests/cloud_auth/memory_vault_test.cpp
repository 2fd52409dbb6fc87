/*
 * Runs the shared vault tests against the in-memory store, through a harness that plants and
 * counts raw items behind the vault's own checks. A separate test makes the store unavailable and
 * expects load, save and clear to fail with the same error.
 */
#include "vault_conformance.hpp"

namespace kd::cloud_auth::testing {
namespace {

class MemoryHarness final : public VaultHarness {
 public:
  Vault& vault() override { return vault_; }
  void put_raw(const AccountNamespace& ns, std::string_view device_id, std::string_view bytes) override {
    vault_.put_raw(ns, device_id, bytes);
  }
  std::size_t count(const AccountNamespace& ns, std::string_view device_id) override {
    // raw() finds one value or none at an address, so the count is never above 1.
    return vault_.raw(ns, device_id) ? 1 : 0;
  }

 private:
  MemoryVault vault_;
};

INSTANTIATE_TEST_SUITE_P(Memory, VaultConformance,
                         ::testing::Values(StoreKind{"memory", [] { return std::make_unique<MemoryHarness>(); }}),
                         store_name);

TEST(MemoryVault, UnavailableStoreFailsEveryOperation) {
  MemoryVault vault;
  vault.set_unavailable(true);
  auto ns = account_ns();
  EXPECT_EQ(vault.load(ns, kDeviceId).error(), "cloud_credential_unavailable");
  EXPECT_EQ(vault.save(ns, kDeviceId, *RefreshSecret::make(kCredential)).error(), "cloud_credential_unavailable");
  EXPECT_EQ(vault.clear(ns, kDeviceId).error(), "cloud_credential_unavailable");
}

}  // namespace
}  // namespace kd::cloud_auth::testing
