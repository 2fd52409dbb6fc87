#pragma once
// The system's store of secrets (on Linux the Secret Service): items found by a schema name and
// the attributes "service" and "account". A store never unlocks anything and never asks the user;
// what it cannot do at once, it fails.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/secure_buffer.hpp"

namespace kd::platform {

struct SecretAddress {
  std::string schema;   // how the store files the item
  std::string label;    // the name the store's own tools show for a new item
  std::string service;  // the attribute "service"
  std::string account;  // the attribute "account"
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The item's secret, nothing when no item exists, or an error text.
  virtual Result<std::optional<SecureBuffer>> load(const SecretAddress& address) = 0;
  // Stores the secret, replacing the value of an existing item (and removing duplicates).
  virtual Status save(const SecretAddress& address, std::string_view secret) = 0;
  // Removes every item at the address; none is success.
  virtual Status clear(const SecretAddress& address) = 0;
};

}  // namespace kd::platform
