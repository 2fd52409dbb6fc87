// The system credential store: its rules over any secret store, and the Secret Service store
// without a reachable service (the real service is exercised by the keyring integration test).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "cloud_auth/vault.hpp"
#include "platform/gtk/secret_service_store.hpp"
#include "support.hpp"

namespace kd::cloud_auth {
namespace {

using namespace testing;

// The environment is changed before the store is built, so whenever the store looks up the bus it
// finds the dead address. Load, save and clear must then all report the one error code, so callers
// need not know that D-Bus was the cause.
TEST(SystemVault, NoSessionBusMeansUnavailable) {
  // A fresh directory holds no socket, so a connection to a path inside it fails.
  TempDir dir;
  // A bus address nobody listens on; nothing may be started in its place.
  const std::string address = "unix:path=" + (dir.path() / "no-bus").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::unsetenv("DISPLAY");
  SystemVault vault(std::make_shared<platform::gtk::SecretServiceStore>(std::chrono::seconds(5)));
  auto ns = account_ns();
  EXPECT_EQ(vault.load(ns, kDeviceId).error(), "cloud_credential_unavailable");
  EXPECT_EQ(vault.save(ns, kDeviceId, *RefreshSecret::make(kCredential)).error(), "cloud_credential_unavailable");
  EXPECT_EQ(vault.clear(ns, kDeviceId).error(), "cloud_credential_unavailable");
}

// A secret store in memory that keeps the addresses it was given and can be made to fail.
class RecordingStore final : public platform::SecretStore {
 public:
  // The address is recorded before the failure check, so refused calls show up in `seen` too. A
  // missing item is a success holding an empty optional, distinct from the "down" failure, and the
  // vault has to keep the two apart.
  Result<std::optional<SecureBuffer>> load(const platform::SecretAddress& address) override {
    seen.push_back(address);
    if (failing) return fail("down");
    auto it = items.find(address.account);
    if (it == items.end()) return std::optional<SecureBuffer>{};
    return std::optional<SecureBuffer>(SecureBuffer(it->second));
  }
  Status save(const platform::SecretAddress& address, std::string_view secret) override {
    seen.push_back(address);
    if (failing) return fail("down");
    // Items are keyed by account alone, so a wrong schema, label or service would go unnoticed
    // here; the tests check those through `seen`.
    items[address.account] = std::string(secret);
    return ok();
  }
  Status clear(const platform::SecretAddress& address) override {
    seen.push_back(address);
    if (failing) return fail("down");
    items.erase(address.account);
    return ok();
  }

  bool failing = false;
  std::map<std::string, std::string> items;
  std::vector<platform::SecretAddress> seen;
};

TEST(SystemVault, FilesTheCredentialUnderItsSchemaAndAddress) {
  auto store = std::make_shared<RecordingStore>();
  SystemVault vault(store);
  auto ns = account_ns();
  auto loaded = vault.load(ns, kDeviceId);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(*loaded);
  ASSERT_TRUE(vault.save(ns, kDeviceId, *RefreshSecret::make(kCredential)));
  loaded = vault.load(ns, kDeviceId);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->view(), kCredential);
  ASSERT_TRUE(vault.clear(ns, kDeviceId));
  EXPECT_TRUE(store->items.empty());

  // Load, save, load and clear make four addresses, so the vault reaches the store once for each
  // call.
  ASSERT_EQ(store->seen.size(), 4u);
  const auto expected = CredentialAddress::of(ns, kDeviceId);
  for (const auto& address : store->seen) {
    EXPECT_EQ(address.schema, "com.orvel.reference.SignIn");
    EXPECT_EQ(address.label, "KelpDawn sign-in");
    EXPECT_EQ(address.service, "KelpDawn sign-in");
    EXPECT_EQ(address.account, expected.account);
  }
}

TEST(SystemVault, AFailingStoreOrAStoredValueThatIsNoCredentialIsUnavailable) {
  auto store = std::make_shared<RecordingStore>();
  SystemVault vault(store);
  auto ns = account_ns();
  const auto account = CredentialAddress::of(ns, kDeviceId).account;
  // The values go straight into the map, past the vault's save. 2049 characters is one more than
  // the longest credential the conformance tests save. An existing item with an empty value must
  // give an error, unlike a missing item.
  for (const std::string& stored : {std::string("with space"), std::string(2049, 'x'), std::string()}) {
    store->items[account] = stored;
    auto loaded = vault.load(ns, kDeviceId);
    ASSERT_FALSE(loaded) << stored.size();
    EXPECT_EQ(loaded.error(), "cloud_credential_unavailable");
  }
  // The flag is checked before the map, so the value left by the loop plays no part. The store's
  // own "down" text must not reach the caller.
  store->failing = true;
  EXPECT_EQ(vault.load(ns, kDeviceId).error(), "cloud_credential_unavailable");
  EXPECT_EQ(vault.save(ns, kDeviceId, *RefreshSecret::make(kCredential)).error(), "cloud_credential_unavailable");
  EXPECT_EQ(vault.clear(ns, kDeviceId).error(), "cloud_credential_unavailable");
  // A vault built without a store reports the same error instead of using the null pointer.
  SystemVault none(nullptr);
  EXPECT_EQ(none.load(ns, kDeviceId).error(), "cloud_credential_unavailable");
}

}  // namespace
}  // namespace kd::cloud_auth
