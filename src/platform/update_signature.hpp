#pragma once
// Signatures of update packages: minisign's Ed25519 signatures, verified with OpenSSL.
//
// The configured public key is one line of base64 that encodes the two-line key text
//   untrusted comment: <anything>
//   <base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key>
// and the feed's signature is base64 of the four-line signature text
//   untrusted comment: <anything>
//   <base64 of "Ed" or "ED", the 8-byte key id and the 64-byte signature>
//   trusted comment: <text>
//   <base64 of the 64-byte signature of the signature bytes followed by the trusted comment text>
// "Ed" signs the package bytes themselves, "ED" their BLAKE2b-512 digest. Both signatures must
// hold and the key ids must match.
#include <array>
#include <cstdint>
#include <string_view>

#include "core/result.hpp"

namespace kd::platform {

struct UpdateKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// The key of the configured line; when the line is not such a key, the text that says so
// ("The configured update key is not …").
Result<UpdateKey> parse_update_key(std::string_view configured);

// Whether `signature` (as the feed gives it) is a valid signature of `package` by `key`.
Status verify_update_signature(const UpdateKey& key, std::string_view signature, std::string_view package);

// The whole check with the configured key line. An empty key refuses every package.
Status verify_update_package(std::string_view configured_key, std::string_view signature, std::string_view package);

inline constexpr std::string_view kNoUpdateKeyText =
    "No update signing key is configured, so no update can be verified; nothing was installed";

}  // namespace kd::platform
