// The Secret Service store, run for real against a private gnome-keyring daemon on a private
// session bus (see run_keyring_tests.sh, which CTest starts).
#include <libsecret/secret.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "../vault_conformance.hpp"
#include "platform/gtk/secret_service_store.hpp"

namespace kd::cloud_auth::testing {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = kCredentialSchema.data();
    out.flags = SECRET_SCHEMA_NONE;
    out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

// Every test here needs the private keyring session the wrapper script sets up.
class KeyringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("KD_KEYRING_TOOLS_MISSING") != nullptr) {
      GTEST_SKIP() << "keyring tools missing: dbus-run-session, dbus-send or gnome-keyring-daemon";
    }
    ASSERT_NE(std::getenv("KD_KEYRING_SESSION"), nullptr)
        << "run through tests/cloud_auth/keyring/run_keyring_tests.sh (the CTest test cloud_auth_keyring)";
  }
};
[[maybe_unused]] ::testing::Environment* const keyring_environment =
    ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

GHashTable* attributes_of(const AccountNamespace& ns, std::string_view device_id) {
  auto address = CredentialAddress::of(ns, device_id);
  return secret_attributes_build(schema(), "service", address.service.c_str(), "account", address.account.c_str(),
                                 nullptr);
}

class SystemHarness final : public VaultHarness {
 public:
  Vault& vault() override { return vault_; }

  void put_raw(const AccountNamespace& ns, std::string_view device_id, std::string_view bytes) override {
    ASSERT_TRUE(vault_.clear(ns, device_id));
    GHashTable* attributes = attributes_of(ns, device_id);
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
    GError* error = nullptr;
    gboolean stored = secret_password_storev_binary_sync(schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                                         "planted", value, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    ASSERT_TRUE(stored) << (error != nullptr ? error->message : "");
  }

  std::size_t count(const AccountNamespace& ns, std::string_view device_id) override {
    GHashTable* attributes = attributes_of(ns, device_id);
    GError* error = nullptr;
    GList* items = secret_password_searchv_sync(schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    std::size_t n = g_list_length(items);
    g_list_free_full(items, g_object_unref);
    if (error != nullptr) g_error_free(error);
    return n;
  }

 private:
  SystemVault vault_{std::make_shared<platform::gtk::SecretServiceStore>()};
};

INSTANTIATE_TEST_SUITE_P(SecretService, VaultConformance,
                         ::testing::Values(StoreKind{"secret_service", [] { return std::make_unique<SystemHarness>(); }}),
                         store_name);

GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// The process that owns the Secret Service name on the session bus, 0 when none does.
guint32 secret_service_owner() {
  GVariant* reply = g_dbus_connection_call_sync(
      session_bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return pid;
}

template <class Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Ends the keyring daemon and starts another on the same keyring files, unlocked with the password
// tests/support/with_keyring.sh gave the login keyring.
void restart_keyring_daemon() {
  const guint32 old = secret_service_owner();
  ASSERT_NE(old, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(old), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return secret_service_owner() != old; }));
  ASSERT_EQ(std::system("printf %s kd-keyring-test | gnome-keyring-daemon --foreground --unlock --components=secrets "
                        ">/dev/null 2>&1 &"),
            0);
  ASSERT_TRUE(eventually([] { return secret_service_owner() != 0; }));
}

// The store keeps the service it opened between accesses; a restart of the daemon in between
// leaves it stale, and the accesses after it still answer as a newly opened service does.
TEST(SystemVaultRestart, AccessesAfterTheDaemonRestartedStillAnswer) {
  SystemVault vault(std::make_shared<platform::gtk::SecretServiceStore>(std::chrono::seconds(30)));
  auto ns = account_ns();
  ASSERT_TRUE(vault.save(ns, kDeviceId, *RefreshSecret::make(kCredential)));
  ASSERT_TRUE(vault.load(ns, kDeviceId));
  restart_keyring_daemon();
  if (HasFatalFailure()) return;

  auto loaded = vault.load(ns, kDeviceId);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->view(), kCredential);
  restart_keyring_daemon();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(vault.clear(ns, kDeviceId));
  auto cleared = vault.load(ns, kDeviceId);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_FALSE(*cleared);
}

// Plants the item of an address as another program would, past the store: removes what is there
// and, with `bytes`, stores a new item.
void replace_outside(const AccountNamespace& ns, std::string_view device_id, std::optional<std::string_view> bytes) {
  GHashTable* attributes = attributes_of(ns, device_id);
  GError* error = nullptr;
  secret_password_clearv_sync(schema(), attributes, nullptr, &error);
  ASSERT_EQ(error, nullptr) << error->message;
  if (bytes) {
    SecretValue* value = secret_value_new(bytes->data(), static_cast<gssize>(bytes->size()), "text/plain");
    gboolean stored = secret_password_storev_binary_sync(schema(), attributes, SECRET_COLLECTION_DEFAULT, "planted",
                                                         value, nullptr, &error);
    secret_value_unref(value);
    ASSERT_TRUE(stored) << (error != nullptr ? error->message : "");
  }
  g_hash_table_unref(attributes);
}

// A read remembers the item it found; when another program replaces or removes that item, the next
// read answers what the keyring holds now, not what the remembered item held.
TEST(SystemVaultOutside, ReadsAfterAnotherProgramChangedTheItemAnswerWhatIsThereNow) {
  SystemVault vault(std::make_shared<platform::gtk::SecretServiceStore>(std::chrono::seconds(30)));
  auto ns = account_ns();
  ASSERT_TRUE(vault.save(ns, kDeviceId, *RefreshSecret::make(kCredential)));
  const std::string replaced(43, 'B');
  struct Step {
    const char* what;
    std::optional<std::string_view> outside;  // what another program leaves at the address, nothing: no change
    std::optional<std::string_view> read;     // what the read then answers
  };
  const Step steps[] = {{"first read", std::nullopt, kCredential},
                        {"read again", std::nullopt, kCredential},
                        {"replaced outside", std::string_view(replaced), std::string_view(replaced)},
                        {"removed outside", std::string_view(), std::nullopt},
                        {"stored outside again", kCredential, kCredential}};
  for (const auto& step : steps) {
    if (step.outside) replace_outside(ns, kDeviceId, step.outside->empty() ? std::nullopt : step.outside);
    if (HasFatalFailure()) return;
    auto loaded = vault.load(ns, kDeviceId);
    ASSERT_TRUE(loaded) << step.what << ": " << loaded.error();
    ASSERT_EQ(loaded->has_value(), step.read.has_value()) << step.what;
    if (step.read) {
      EXPECT_EQ((*loaded)->view(), *step.read) << step.what;
    }
    // Another account at the same device is never answered from the remembered item.
    auto other = vault.load(account_ns(kOtherAccount), kDeviceId);
    ASSERT_TRUE(other) << step.what << ": " << other.error();
    EXPECT_FALSE(*other) << step.what;
  }
  ASSERT_TRUE(vault.clear(ns, kDeviceId));
}

// Locks the default collection without any prompt (locking never asks).
void lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error != nullptr ? error->message : "");
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error != nullptr ? error->message : "");
  GList* objects = g_list_append(nullptr, collection);
  gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  ASSERT_EQ(locked, 1) << (error != nullptr ? error->message : "");
}

// Runs alone, in a keyring session of its own: the collection cannot be unlocked again here.
TEST(SystemVaultLocked, LockedCollectionFailsAtOnceWithoutAPrompt) {
  // A long time-out: the operations must end on their own, not by running into it.
  SystemVault vault(std::make_shared<platform::gtk::SecretServiceStore>(std::chrono::seconds(30)));
  auto ns = account_ns();
  ASSERT_TRUE(vault.save(ns, kDeviceId, *RefreshSecret::make(kCredential)));
  // Read once before the lock: the read after it must not answer from the item this one found.
  ASSERT_TRUE(vault.load(ns, kDeviceId));
  lock_default_collection();
  if (HasFatalFailure()) return;

  const auto started = std::chrono::steady_clock::now();
  auto loaded = vault.load(ns, kDeviceId);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "cloud_credential_unavailable");
  auto saved = vault.save(ns, kDeviceId, *RefreshSecret::make(kCredential));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "cloud_credential_unavailable");
  auto saved_new = vault.save(account_ns(kOtherAccount), kDeviceId, *RefreshSecret::make(kCredential));
  ASSERT_FALSE(saved_new);
  EXPECT_EQ(saved_new.error(), "cloud_credential_unavailable");
  auto cleared = vault.clear(ns, kDeviceId);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), "cloud_credential_unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
}  // namespace kd::cloud_auth::testing
