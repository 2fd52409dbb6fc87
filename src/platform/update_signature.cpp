/*
 * Checks that an update package was signed with the configured key. verify_update_package is the
 * full path: it refuses an empty key, decodes the key line with parse_update_key and passes the
 * result to verify_update_signature. That function takes the signature text apart, compares key
 * ids, then verifies the package signature and after it the signature over the trusted comment.
 * Any step that fails ends the check with its own error text, and success is returned only at the
 * very end.
 */
#include "platform/update_signature.hpp"

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "core/encoding.hpp"

namespace kd::platform {

namespace {

// Drops the "\r" of Windows line ends. A final newline adds no empty line, but blank lines
// elsewhere are kept. The lines are views into `text`.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Only a view: the bytes must outlive it and every line cut from it, which is why the callers keep
// `outer` in a variable.
std::string_view as_text(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// `signature` must point at 64 readable bytes; the length is not passed in.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* signature, std::string_view message) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_owner(pkey, EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL requires null here for this
  // key type.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey) != 1) return false;
  // Compared with 1 because OpenSSL can also return negative values for errors, which would count
  // as true in a plain test.
  return EVP_DigestVerify(ctx.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The buffer starts at the largest digest size OpenSSL has and is then cut to the length actually
// written, 64 bytes for BLAKE2b-512.
Result<std::string> blake2b512(std::string_view message) {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                 EVP_blake2b512(), nullptr) != 1) {
    return fail("The package digest could not be computed");
  }
  digest.resize(length);
  return digest;
}

}  // namespace

Result<UpdateKey> parse_update_key(std::string_view configured) {
  auto outer = base64_decode(configured);
  if (!outer) return fail("The configured update key is not base64");
  auto lines = lines_of(as_text(*outer));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) {
    return fail("The configured update key is not a key text");
  }
  auto raw = base64_decode(lines[1]);
  // 42 bytes are the 2 letters, the 8-byte id and the 32-byte key. The size test comes first, so
  // the indexing and the copies below stay in range.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return fail("The configured update key is not an Ed25519 key");
  }
  UpdateKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

Status verify_update_signature(const UpdateKey& key, std::string_view signature, std::string_view package) {
  const auto refused = [](std::string_view why) { return fail("The update signature is invalid: " + std::string(why)); };
  auto outer = base64_decode(signature);
  if (!outer) return refused("not base64");
  auto lines = lines_of(as_text(*outer));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:")) return refused("not a signature text");
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return refused("no trusted comment");
  auto sig = base64_decode(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature, which therefore
  // starts at offset 10.
  if (!sig || sig->size() != 74) return refused("malformed signature line");
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool plain = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !plain) return refused("unknown signature algorithm");
  // The id only gives a clearer error for a package signed with a different key; the proof is the
  // verification below.
  if (!std::equal(key.id.begin(), key.id.end(), sig->begin() + 2)) return refused("signed with another key");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return refused("malformed trusted comment signature");

  const std::uint8_t* signature_bytes = sig->data() + 10;
  bool valid = false;
  if (prehashed) {
    auto digest = KD_TRY(blake2b512(package));
    valid = ed25519_verify(key.key, signature_bytes, digest);
  } else {
    valid = ed25519_verify(key.key, signature_bytes, package);
  }
  if (!valid) return refused("the package does not match its signature");

  // The second signature covers the 64 raw signature bytes followed by the comment text without
  // its "trusted comment: " prefix. This ties the comment to this one signature, so it cannot be
  // moved to another.
  std::string trusted(reinterpret_cast<const char*>(signature_bytes), 64);
  trusted.append(lines[2].substr(kTrusted.size()));
  if (!ed25519_verify(key.key, global->data(), trusted)) return refused("the trusted comment does not match");
  return ok();
}

Status verify_update_package(std::string_view configured_key, std::string_view signature, std::string_view package) {
  if (configured_key.empty()) return fail(std::string(kNoUpdateKeyText));
  return verify_update_signature(KD_TRY(parse_update_key(configured_key)), signature, package);
}

}  // namespace kd::platform
