#pragma once
// Leases: what a command captured from the session when it started, checked again under the
// session mutex before its work touches data or its reply is used.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cloud_auth/identity.hpp"
#include "cloud_auth/secret.hpp"
#include "cloud_auth/session.hpp"
#include "storage/fwd.hpp"

namespace kd::cloud_auth {

// What one data command may use.
struct ScopeLease {
  // The session's account id when a session existed at grant time (also in local mode).
  std::optional<std::string> account;
  // The account repository slot while the account workspace was active, else null.
  std::shared_ptr<storage::RepositorySlot> repository;
  // Local mode: the application data directory; account mode: the account's directory.
  std::filesystem::path directory;
  std::uint64_t generation = 0;
  WorkspaceMode mode = WorkspaceMode::local;
};

// What one network call speaks for. The credential is wiped when the lease is released.
struct NativeLease {
  std::string account_id;
  std::string session_id;
  AccountNamespace account_namespace;
  RefreshSecret secret;
  std::uint64_t generation = 0;
};

// The validity tests, applied under the session mutex. A scope lease holds while generation, mode
// and account are unchanged and, in account mode, the session is unexpired ("cloud_stale_session",
// "cloud_session_required"). A native lease holds while generation, account id and session id
// are unchanged and the session is unexpired ("cloud_stale_session").
Status check_scope(const SessionState& state, const ScopeLease& lease);
Status check_native(const SessionState& state, const NativeLease& lease);

}  // namespace kd::cloud_auth
