#include "cloud_auth/vault.hpp"

namespace kd::cloud_auth {

CredentialAddress CredentialAddress::of(const AccountNamespace& ns, std::string_view device_id) {
  std::string account = "v2:";
  account.append(ns.environment()).append(":").append(ns.name).append(":").append(device_id);
  return {std::string(kCredentialService), std::move(account)};
}

}  // namespace kd::cloud_auth
