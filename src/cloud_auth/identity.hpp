#pragma once
// Identifier rules of the account session: canonical UUIDs, account names and their namespaces,
// and the 43-character credential form.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/random.hpp"
#include "core/result.hpp"

namespace kd::cloud_auth {

// A lower-case hyphenated non-nil UUID, byte for byte (see core/random.hpp).
using kd::canonical_id;
using kd::canonical_uuid;

// The folder of the account session inside the application data directory, and its environment.
inline constexpr std::string_view kCloudFolder = "cloud-v1";
inline constexpr std::string_view kProductionEnvironment = "production";
inline constexpr std::string_view kDevelopmentEnvironment = "development";
inline constexpr std::string_view kAccountPrefix = "account_";

// An account with its environment.
struct AccountNamespace {
  // The account id itself: "account_" followed by a canonical UUID.
  std::string name;
  bool is_production = true;

  // "production" or "development".
  std::string_view environment() const {
    return is_production ? kProductionEnvironment : kDevelopmentEnvironment;
  }
  // base/"cloud-v1"/environment/name, where the account's data lives.
  std::filesystem::path directory(const std::filesystem::path& base) const;
  // Creates that directory (mode 0700) and the folders above it inside `base` that are missing;
  // refuses links and non-directories on the way ("cloud_storage_failed").
  Status create_directory(const std::filesystem::path& base) const;

  bool operator==(const AccountNamespace&) const = default;
};

// The namespace of an account id: at least 8 bytes, "account_" and a canonical UUID; anything
// else is "cloud_invalid_identity". (Called `namespace` where the language allows it.)
Result<AccountNamespace> account_namespace(std::string_view account_id);

// A revision of the cloud service (also a live binding's text): 1 to 128 bytes, each "!" or
// 0x23..0x7E (printable ASCII other than space and double quote).
bool valid_revision(std::string_view text);

// The credential form: exactly 43 URL-safe base64 characters without padding that decode to
// exactly 32 bytes and encode back to the same text.
bool opaque(std::string_view text);

}  // namespace kd::cloud_auth
