/*
 * Checks the identifier texts of the account session and maps an account to its folder below a
 * base directory.
 */
#include "cloud_auth/identity.hpp"

#include "cloud_auth/session.hpp"
#include "cloud_auth/session_files.hpp"
#include "core/encoding.hpp"

namespace kd::cloud_auth {

std::filesystem::path AccountNamespace::directory(const std::filesystem::path& base) const {
  return base / kCloudFolder / environment() / name;
}

Status AccountNamespace::create_directory(const std::filesystem::path& base) const {
  std::filesystem::path dir = base;
  // Parents come first, one level per step, and the first failure ends the walk. The parts must
  // stay the same as in directory().
  for (std::string_view part : {kCloudFolder, environment(), std::string_view(name)}) {
    dir /= part;
    KD_TRY(make_private_dir(dir));
  }
  return ok();
}

Result<AccountNamespace> account_namespace(std::string_view account_id) {
  if (account_id.size() < kAccountPrefix.size() || !account_id.starts_with(kAccountPrefix) ||
      !canonical_id(account_id.substr(kAccountPrefix.size()))) {
    return fail_with(code::invalid_identity);
  }
  return AccountNamespace{std::string(account_id), true};
}

bool opaque(std::string_view text) { return is_credential_form(text); }

bool valid_revision(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // The gap between the two ranges is 0x22, the double quote; the space, 0x20, lies below both.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E))) return false;
  }
  return true;
}

}  // namespace kd::cloud_auth
