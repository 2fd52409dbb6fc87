#pragma once
// The credential store: one item per account namespace and device, holding the session
// credential. The credential is never written to a file.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_auth/identity.hpp"
#include "cloud_auth/secret.hpp"
#include "core/result.hpp"
#include "core/secure_buffer.hpp"
#include "platform/secret_store.hpp"

namespace kd::cloud_auth {

// The service name of every item.
inline constexpr std::string_view kCredentialService = "KelpDawn sign-in";
// How the system store files the items: this schema with the attributes "service" and "account".
inline constexpr std::string_view kCredentialSchema = "com.orvel.reference.SignIn";
inline constexpr std::string_view kCredentialLabel = "KelpDawn sign-in";

// The address of one item: the service and "v2:<environment>:<account name>:<device id>".
struct CredentialAddress {
  std::string service;
  std::string account;

  static CredentialAddress of(const AccountNamespace& ns, std::string_view device_id);
};

class Vault {
 public:
  virtual ~Vault() = default;
  // The stored credential, nothing when no item exists, or an error text.
  virtual Result<std::optional<RefreshSecret>> load(const AccountNamespace& ns, std::string_view device_id) = 0;
  // Stores the credential, replacing an existing item's value.
  virtual Status save(const AccountNamespace& ns, std::string_view device_id, const RefreshSecret& credential) = 0;
  // Removes the item; a missing item is success.
  virtual Status clear(const AccountNamespace& ns, std::string_view device_id) = 0;
};

// The credential store of the desktop: the system's secret store (platform/secret_store.hpp; on
// Linux the Secret Service), which never unlocks a collection and never shows a prompt. Every
// failure, whatever its cause, is "cloud_credential_unavailable", and so is a stored value that is
// not a credential; there is no fallback.
class SystemVault final : public Vault {
 public:
  explicit SystemVault(std::shared_ptr<platform::SecretStore> store) : store_(std::move(store)) {}

  Result<std::optional<RefreshSecret>> load(const AccountNamespace& ns, std::string_view device_id) override;
  Status save(const AccountNamespace& ns, std::string_view device_id, const RefreshSecret& credential) override;
  Status clear(const AccountNamespace& ns, std::string_view device_id) override;

 private:
  std::shared_ptr<platform::SecretStore> store_;
};

// An in-memory store for tests and kdcall, with the same rules as the system store. Stored values
// are held in wiped buffers.
class MemoryVault final : public Vault {
 public:
  Result<std::optional<RefreshSecret>> load(const AccountNamespace& ns, std::string_view device_id) override;
  Status save(const AccountNamespace& ns, std::string_view device_id, const RefreshSecret& credential) override;
  Status clear(const AccountNamespace& ns, std::string_view device_id) override;

  // While set, every operation fails with "cloud_credential_unavailable" (a locked keychain).
  void set_unavailable(bool unavailable);
  // Stores any bytes as an item's value, bypassing the credential rule.
  void put_raw(const AccountNamespace& ns, std::string_view device_id, std::string_view bytes);
  // The raw value of an item, for inspection.
  std::optional<std::string> raw(const AccountNamespace& ns, std::string_view device_id) const;
  std::size_t item_count() const;

 private:
  mutable std::mutex mutex_;
  bool unavailable_ = false;
  std::map<std::string, SecureBuffer> items_;  // keyed by the address's account text
};

}  // namespace kd::cloud_auth
