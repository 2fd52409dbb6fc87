/*
 * Carries out the load, save and clear of SystemVault on the platform's secret store. Each
 * operation that reaches the store derives the item's address from the account namespace and the
 * device id, so a credential is found again only with the same pair. A null store, a store error
 * and an exception all come back as the same error.
 */
#include "cloud_auth/vault.hpp"

#include "cloud_auth/session.hpp"

namespace kd::cloud_auth {

// Items are looked up by this exact text, so a change to the prefix, the order or the separators
// would leave credentials already stored out of reach.
CredentialAddress CredentialAddress::of(const AccountNamespace& ns, std::string_view device_id) {
  std::string account = "v2:";
  account.append(ns.environment()).append(":").append(ns.name).append(":").append(device_id);
  return {std::string(kCredentialService), std::move(account)};
}

namespace {

platform::SecretAddress secret_address(const AccountNamespace& ns, std::string_view device_id) {
  auto address = CredentialAddress::of(ns, device_id);
  return {std::string(kCredentialSchema), std::string(kCredentialLabel), std::move(address.service),
          std::move(address.account)};
}

}  // namespace

// No exception leaves the store: a failure of any kind is the store being unavailable.
Result<std::optional<RefreshSecret>> SystemVault::load(const AccountNamespace& ns, std::string_view device_id) {
  try {
    if (!store_) return fail_with(code::credential_unavailable);
    auto stored = store_->load(secret_address(ns, device_id));
    if (!stored) return fail_with(code::credential_unavailable);
    // The store worked but holds no such item. This is success without a value, which a caller can
    // tell apart from an unavailable store.
    if (!*stored) return std::optional<RefreshSecret>{};
    auto secret = RefreshSecret::make(std::move(**stored));
    if (!secret) return fail_with(code::credential_unavailable);
    return std::optional<RefreshSecret>(std::move(*secret));
  } catch (...) {
    return fail_with(code::credential_unavailable);
  }
}

Status SystemVault::save(const AccountNamespace& ns, std::string_view device_id, const RefreshSecret& credential) {
  try {
    if (!store_ || !store_->save(secret_address(ns, device_id), credential.view())) {
      return fail_with(code::credential_unavailable);
    }
    return ok();
  } catch (...) {
    return fail_with(code::credential_unavailable);
  }
}

Status SystemVault::clear(const AccountNamespace& ns, std::string_view device_id) {
  try {
    if (!store_ || !store_->clear(secret_address(ns, device_id))) return fail_with(code::credential_unavailable);
    return ok();
  } catch (...) {
    return fail_with(code::credential_unavailable);
  }
}

}  // namespace kd::cloud_auth
