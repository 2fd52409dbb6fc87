/*
 * Opens the device's session at start-up, guards it with a mutex, and hands out leases that are
 * checked again before use. open_with restores a session from disk, while fallback starts with an
 * empty one. Work takes a lease from scope or lease, can run without the mutex, and comes back
 * through check_scope or check_native, which refuse it once the generation or account has moved
 * on. Releasing a Lock publishes the status, so published_status can answer without taking the
 * mutex.
 */
#include "cloud_auth/runtime.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "cloud_auth/identity.hpp"
#include "cloud_auth/session_files.hpp"
#include "core/random.hpp"

namespace kd::cloud_auth {

namespace {

// The stored session as the start-up keeps it, with the flag for an unreadable credential.
struct RestoredSession {
  std::optional<PersistedSession> session;
  bool sign_in_unreadable = false;
};

// An unreadable file or a wrong identity is an error that stops open_with, while a missing file, a
// passed expiry or a missing credential gives an empty session. Identity is tested before expiry,
// so an expired file from another device still fails.
Result<RestoredSession> restore_session(const fs::path& session_path, const std::string& device_id, Vault& vault) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as present and goes on to
  // read_small instead of passing for a missing file.
  if (::lstat(session_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return RestoredSession{};
    return fail_with(code::storage_failed);
  }
  auto stored = KD_TRY(read_small(session_path));
  if (!stored) return RestoredSession{};
  PersistedSession& session = *stored;
  auto ns = account_namespace(session.account_id);
  if (!ns || !canonical_id(session.session_id) || session.device_id != device_id) {
    return fail_with(code::invalid_identity);
  }
  // A session that is dropped here is only forgotten in memory; the file stays as it is.
  if (!(timestamp() < session.expires_at)) return RestoredSession{};
  auto credential = vault.load(*ns, device_id);
  if (!credential) return RestoredSession{std::nullopt, true};
  if (!*credential) return RestoredSession{};
  return RestoredSession{std::move(session), false};  // the credential itself is wiped here
}

}  // namespace

CloudRuntime::CloudRuntime(fs::path base, fs::path session_path, std::string device_id, SessionState initial,
                           std::shared_ptr<Vault> vault, std::shared_ptr<HttpClient> client)
    : base_(std::move(base)),
      session_path_(std::move(session_path)),
      device_id_(std::move(device_id)),
      state_(std::move(initial)),
      vault_(std::move(vault)),
      client_(std::move(client)) {
  // The first snapshot is stored before the object is shared, so published_status has a non-null
  // pointer to read.
  publish(state_.lock_ignoring_poison().get());
}

Result<std::shared_ptr<CloudRuntime>> CloudRuntime::open_with(const fs::path& data_dir, std::shared_ptr<Vault> vault,
                                                              HttpConfig http) {
  if (!vault) return fail_with(code::credential_unavailable);
  auto folder = KD_TRY(prepare_session_folder(data_dir));
  auto device_id = KD_TRY(load_or_create_device_id(folder.folder));
  fs::path session_path = folder.folder / kSessionFile;
  auto restored = KD_TRY(restore_session(session_path, device_id, *vault));
  auto client = KD_TRY(HttpClient::create(std::move(http)));

  SessionState state;
  // A restored session starts at generation 1, so scope without an expected generation, which
  // needs 0, is refused.
  state.generation = restored.session ? 1 : 0;
  state.session = std::move(restored.session);
  state.sign_in_unreadable = restored.sign_in_unreadable;
  return std::shared_ptr<CloudRuntime>(new CloudRuntime(std::move(folder.base), std::move(session_path),
                                                        std::move(device_id), std::move(state), std::move(vault),
                                                        std::move(client)));
}

Result<std::shared_ptr<CloudRuntime>> CloudRuntime::fallback(const fs::path& data_dir, std::shared_ptr<Vault> vault) {
  HttpConfig http = cloud_http_config();
  http.connect_timeout = std::chrono::seconds(30);
  http.total_timeout = std::chrono::seconds(30);
  http.user_agent.reset();
  auto client = KD_TRY(HttpClient::create(std::move(http)));
  return std::shared_ptr<CloudRuntime>(new CloudRuntime(data_dir, data_dir / kDisabledSessionFile, new_uuid(),
                                                        SessionState{}, std::move(vault), std::move(client)));
}

// Keeps the count of exceptions already in flight, so release can spot a new one. A lock taken in
// a destructor during unwinding starts at 1 and still publishes if the count is 1 on release; at 2
// it does not.
CloudRuntime::Lock::Lock(CloudRuntime* owner, PoisonableMutex<SessionState>::Guard guard)
    : owner_(owner), guard_(std::move(guard)), exceptions_(std::uncaught_exceptions()) {}

CloudRuntime::Lock::Lock(Lock&& other) noexcept
    : owner_(other.owner_), guard_(std::move(other.guard_)), exceptions_(other.exceptions_) {
  // A moved-from optional still holds a value, so without this reset the old Lock's destructor
  // would publish and unlock as well.
  other.guard_.reset();
}

void CloudRuntime::Lock::release() {
  if (!guard_) return;
  // Half-changed state is never published: the unwinding guard poisons the mutex instead.
  if (std::uncaught_exceptions() <= exceptions_) owner_->publish(guard_->get());
  guard_.reset();
}

Result<CloudRuntime::Lock> CloudRuntime::lock() {
  auto guard = state_.lock();
  if (!guard) return fail_with(code::state_failed);
  return Lock(this, std::move(*guard));
}

Result<std::optional<CloudRuntime::Lock>> CloudRuntime::try_lock() {
  if (state_.is_poisoned()) return fail_with(code::state_failed);
  auto guard = state_.try_lock();
  if (!guard) {
    // An empty guard alone does not tell a busy mutex from one poisoned since the first test, so
    // the flag is read again before reporting busy.
    if (state_.is_poisoned()) return fail_with(code::state_failed);
    return std::optional<Lock>();
  }
  return std::optional<Lock>(Lock(this, std::move(*guard)));
}

void CloudRuntime::publish(const SessionState& state) {
  CloudStatus status = status_locked(state);
  auto current = published_.load();
  // Load, compare and store are not one atomic step; the session mutex, held by the callers, keeps
  // two publishers apart.
  if (current && *current == status) return;
  published_.store(std::make_shared<const CloudStatus>(std::move(status)));
}

CloudStatus CloudRuntime::status_locked(const SessionState& state) {
  CloudStatus status;
  // Reads the session even when it has expired, so check still sees the account with its past
  // expiry and can log it out.
  if (state.session) {
    status.account_id = state.session->account_id;
    status.expires_at = state.session->expires_at;
  }
  status.generation = state.generation;
  status.mode = state.mode;
  status.offline = false;
  status.sign_in_unreadable = state.sign_in_unreadable;
  status.signed_out_reason = state.signed_out_reason;
  return status;
}

void CloudRuntime::drop_expired_browser_login(SessionState& state) {
  auto slot = browser_login_.lock();
  if (!slot) return;
  std::shared_ptr<BrowserRegistration>& registered = **slot;
  if (!registered || timestamp() < registered->expires_at) return;
  // With attempt 5 in both places the sign-in still owns `busy`, so the counter goes to 6 and the
  // flag is cleared. If the state is already at 6, the flag may belong to a newer attempt and
  // stays.
  if (registered->attempt == state.attempt) {
    state.attempt += 1;
    state.busy = false;
  }
  registered.reset();
}

Result<CloudStatus> CloudRuntime::current_status() {
  auto held = KD_TRY(lock());
  return status_locked(*held);
}

Result<CloudStatus> CloudRuntime::published_status() const {
  // A lock released while unwinding leaves the old snapshot in place, so poison is tested first to
  // avoid presenting it as current.
  if (state_.is_poisoned()) return fail_with(code::state_failed);
  return *published_.load();
}

Result<ScopeLease> CloudRuntime::scope(std::optional<std::uint64_t> expected) {
  auto held = KD_TRY(lock());
  const SessionState& state = *held;
  bool current = expected ? *expected == state.generation
                          : state.generation == 0 && state.mode == WorkspaceMode::local;
  if (!current) return fail_with(code::stale_session);

  ScopeLease lease;
  // Taken from the session even past its expiry, as in check_scope, so a local-mode lease survives
  // expiry; cloud mode asks live_session below.
  if (state.session) lease.account = state.session->account_id;
  if (state.mode == WorkspaceMode::local) {
    lease.directory = base_;
  } else {
    const PersistedSession* session = state.live_session();
    if (session == nullptr) return fail_with(code::session_required);
    auto ns = KD_TRY(account_namespace(session->account_id));
    lease.directory = ns.directory(base_);
  }
  lease.repository = state.repository;
  lease.generation = state.generation;
  lease.mode = state.mode;
  return lease;
}

Kinded<NativeLease> CloudRuntime::lease(std::uint64_t expected) {
  auto held = KD_TRY_ELSE(lock(), fail_other);
  const SessionState& state = *held;
  if (expected != state.generation) return fail_as(ErrorKind::other, code::stale_session);
  const PersistedSession* session = state.live_session();
  if (session == nullptr) return fail_as(ErrorKind::other, code::session_required);
  auto ns = KD_TRY_ELSE(account_namespace(session->account_id), fail_other);
  // The credential store is read with the session mutex held; its own lock nests inside. Every
  // way a read can fail means the store is unavailable; its text is kept.
  auto credential = vault_->load(ns, device_id_);
  if (!credential) return std::unexpected(Error{ErrorKind::credential_unavailable, credential.error()});
  if (!*credential) return fail_as(ErrorKind::other, code::session_required);
  if (!opaque((*credential)->view())) return fail_as(ErrorKind::other, code::invalid_credential);  // wiped on release
  return NativeLease{session->account_id, session->session_id, std::move(ns), std::move(**credential), expected};
}

// Two absent accounts compare equal, so signed-out local work passes. Expiry matters only to a
// cloud lease, which can fail with the generation unchanged.
Status check_scope(const SessionState& state, const ScopeLease& lease) {
  std::optional<std::string_view> account;
  if (state.session) account = state.session->account_id;
  std::optional<std::string_view> leased;
  if (lease.account) leased = *lease.account;
  if (state.generation != lease.generation || state.mode != lease.mode || account != leased) {
    return fail_with(code::stale_session);
  }
  if (lease.mode == WorkspaceMode::cloud && state.live_session() == nullptr) return fail_with(code::session_required);
  return ok();
}

// live_session reads the clock, so a lease goes stale on expiry even if nothing changed the state.
// The null test has to come before the two id comparisons.
Status check_native(const SessionState& state, const NativeLease& lease) {
  const PersistedSession* session = state.live_session();
  if (state.generation != lease.generation || session == nullptr || session->account_id != lease.account_id ||
      session->session_id != lease.session_id) {
    return fail_with(code::stale_session);
  }
  return ok();
}

}  // namespace kd::cloud_auth
