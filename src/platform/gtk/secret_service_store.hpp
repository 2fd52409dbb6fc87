#pragma once
// The secret store of the Linux desktop: the Secret Service (through libsecret) on the session bus.
// Never unlocks a collection and never shows a prompt; every operation ends within `timeout`.
// Every failure, whatever its cause, is "the secret store is unavailable"; there is no fallback.
#include <chrono>

#include "platform/secret_store.hpp"

namespace kd::platform::gtk {

class SecretServiceStore final : public SecretStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};
  explicit SecretServiceStore(std::chrono::milliseconds timeout = kDefaultTimeout) : timeout_(timeout) {}

  Result<std::optional<SecureBuffer>> load(const SecretAddress& address) override;
  Status save(const SecretAddress& address, std::string_view secret) override;
  Status clear(const SecretAddress& address) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace kd::platform::gtk
