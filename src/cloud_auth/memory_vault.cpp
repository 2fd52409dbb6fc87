/*
 * Keeps refresh credentials in a map in memory, keyed by the address made from an account
 * namespace and a device id. Each method holds mutex_ for its whole run. While unavailable_ is
 * set, load, save and clear fail, but put_raw, raw and item_count still reach the items.
 */
#include "cloud_auth/session.hpp"
#include "cloud_auth/vault.hpp"

namespace kd::cloud_auth {

Result<std::optional<RefreshSecret>> MemoryVault::load(const AccountNamespace& ns, std::string_view device_id) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return fail_with(code::credential_unavailable);
  auto it = items_.find(CredentialAddress::of(ns, device_id).account);
  // A missing item is a success holding an empty optional, so callers can tell it from a failing
  // vault.
  if (it == items_.end()) return std::optional<RefreshSecret>{};
  // The clone leaves the stored item in place. Bytes from put_raw were stored unchecked, so make()
  // may refuse them here.
  auto secret = RefreshSecret::make(it->second.clone());
  if (!secret) return fail_with(code::credential_unavailable);
  return std::optional<RefreshSecret>(std::move(*secret));
}

Status MemoryVault::save(const AccountNamespace& ns, std::string_view device_id, const RefreshSecret& credential) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return fail_with(code::credential_unavailable);
  items_.insert_or_assign(CredentialAddress::of(ns, device_id).account, SecureBuffer(credential.view()));
  return ok();
}

Status MemoryVault::clear(const AccountNamespace& ns, std::string_view device_id) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return fail_with(code::credential_unavailable);
  // Erasing an absent item also succeeds.
  items_.erase(CredentialAddress::of(ns, device_id).account);
  return ok();
}

void MemoryVault::set_unavailable(bool unavailable) {
  std::lock_guard lock(mutex_);
  unavailable_ = unavailable;
}

void MemoryVault::put_raw(const AccountNamespace& ns, std::string_view device_id, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  items_.insert_or_assign(CredentialAddress::of(ns, device_id).account, SecureBuffer(bytes));
}

std::optional<std::string> MemoryVault::raw(const AccountNamespace& ns, std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(CredentialAddress::of(ns, device_id).account);
  if (it == items_.end()) return std::nullopt;
  return std::string(it->second.view());
}

std::size_t MemoryVault::item_count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace kd::cloud_auth
