#include "cloud_auth/session_check.hpp"

#include <limits>
#include <optional>
#include <string>

#include "cloud_auth/identity.hpp"
#include "cloud_auth/requests.hpp"
#include "cloud_auth/runtime.hpp"
#include "cloud_auth/session_files.hpp"

namespace kd::cloud_auth {

namespace {

// The sign-out's state change, shared by the full and the forced local sign-out.
void sign_out_state(SessionState& state, bool unreadable) {
  state.advance_generation();
  state.attempt += 1;
  state.pending_challenge.reset();
  state.session.reset();
  state.repository.reset();
  state.busy = false;
  state.mode = WorkspaceMode::local;
  state.sign_in_unreadable = unreadable;
}

// The keychain cannot be read: sign out in memory only, leaving the file and the item alone.
Result<CloudStatus> forced_local_sign_out(CloudRuntime& runtime, std::uint64_t snapshot_generation) {
  auto held = KD_TRY(runtime.lock());
  if (held->generation != snapshot_generation) return fail_with(code::stale_session);
  sign_out_state(*held, true);
  return CloudRuntime::status_locked(*held);
}

// The snapshot reported offline, if the lease still holds.
Result<CloudStatus> offline_status(CloudRuntime& runtime, const NativeLease& lease, CloudStatus snapshot) {
  return runtime.with_lease(lease, [&](SessionState&) -> Result<CloudStatus> {
    snapshot.offline = true;
    return snapshot;
  });
}

// The reason a 401 reply gives for the end of the session.
std::optional<std::string> signed_out_reason(CloudReply reply) {
  auto read = read_json(std::move(reply), kSessionReplyLimit);
  if (!read || !read->value.is_object()) return std::nullopt;
  auto found = read->value.find("code");
  if (found == read->value.end() || !found->is_string()) return std::nullopt;
  const auto& code = found->get_ref<const json::String&>();
  if (code == "session_signed_out_remotely") return std::string("remote");
  if (code == "session_device_limit") return std::string("device_limit");
  return std::nullopt;
}

// A reported expiry that may extend the session: an integer in (now, now + 31 days].
std::optional<std::int64_t> usable_expiry(const json::Value& value, std::int64_t now) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find("expiresAt");
  if (found == value.end()) return std::nullopt;
  std::int64_t expiry = 0;
  if (found->is_number_unsigned()) {
    auto u = found->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    expiry = static_cast<std::int64_t>(u);
  } else if (found->is_number_integer()) {
    expiry = found->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (!(now < expiry) || expiry - now > kMaxSessionAhead) return std::nullopt;
  return expiry;
}

Result<CloudStatus> check(CloudRuntime& runtime) {
  const CloudStatus snapshot = KD_TRY(runtime.current_status());
  if (!snapshot.account_id) return snapshot;
  if (!snapshot.expires_at || !(timestamp() < *snapshot.expires_at)) return logout(runtime, snapshot.generation);

  auto lease = runtime.lease(snapshot.generation);
  if (!lease) {
    if (lease.error().kind == ErrorKind::credential_unavailable) {
      return forced_local_sign_out(runtime, snapshot.generation);
    }
    return fail(std::move(lease.error().text));
  }

  auto reply = send(runtime, *lease, "GET", "/auth/native/me", std::nullopt, {}, kSessionReplyLimit);
  if (!reply) {
    if (reply.error().kind == ErrorKind::network_unavailable) return offline_status(runtime, *lease, snapshot);
    return fail(std::move(reply.error().text));
  }

  if (reply->status == 401) {
    auto reason = signed_out_reason(std::move(*reply));
    auto after = KD_TRY(logout(runtime, snapshot.generation));
    if (reason) {
      auto held = KD_TRY(runtime.lock());
      if (held->generation == after.generation) held->signed_out_reason = reason;
      after.signed_out_reason = reason;
    }
    return after;
  }

  auto read = read_json(std::move(*reply), kSessionReplyLimit);
  if (!read) {
    // The reply head came but its body did not: the service counts as unreachable.
    if (read.error().kind == ErrorKind::network_unavailable) return offline_status(runtime, *lease, snapshot);
    return fail(std::move(read.error().text));
  }
  const json::Value& body = read->value;
  bool same_account = read->status == 200 && body.is_object() && body.contains("accountId") &&
                      body["accountId"].is_string() &&
                      body["accountId"].get_ref<const json::String&>() == lease->account_id;
  if (!same_account) return fail_with(code::invalid_identity);

  const std::int64_t now = timestamp();
  auto expiry = usable_expiry(body, now);
  auto held = KD_TRY(runtime.lock());
  KD_TRY(check_native(*held, *lease));
  SessionState& state = *held;
  if (expiry && *expiry > state.session->expires_at) {
    PersistedSession extended = *state.session;
    extended.expires_at = *expiry;
    // Only a stored extension is kept; a failed write is not reported.
    if (write_session_file(runtime.session_path(), extended)) state.session = std::move(extended);
  }
  return CloudRuntime::status_locked(state);
}

}  // namespace

Result<CloudStatus> status(CloudRuntime& runtime, const ClipboardReset& reset_clipboard) {
  auto start = KD_TRY(runtime.current_status());
  auto result = check(runtime);
  if (result && result->generation != start.generation && reset_clipboard) {
    KD_TRY(reset_clipboard());
  }
  return result;
}

Result<CloudStatus> logout(CloudRuntime& runtime, std::uint64_t expected) {
  std::optional<RefreshSecret> credential;
  CloudStatus result;
  {
    auto held = KD_TRY(runtime.lock());
    SessionState& state = *held;
    if (state.generation != expected) return fail_with(code::stale_session);

    std::optional<AccountNamespace> ns;
    if (state.session) {
      if (auto found = account_namespace(state.session->account_id)) {
        ns = std::move(*found);
        if (auto loaded = runtime.vault().load(*ns, runtime.device_id()); loaded && *loaded) {
          credential = std::move(**loaded);
        }
      }
    }
    // The only step that can stop a sign-out; the credential read above is wiped on the way out.
    KD_TRY(write_session_file(runtime.session_path(), std::nullopt));
    if (ns) (void)runtime.vault().clear(*ns, runtime.device_id());
    sign_out_state(state, false);
    result = CloudRuntime::status_locked(state);
  }

  if (credential) {
    // Tell the service, with no lock held; its answer does not matter.
    if (auto request = request_builder(runtime, "POST", "/auth/native/logout", &*credential)) {
      (void)perform(runtime.client(), *request, std::nullopt, 0);
    }
    credential.reset();
  }

  auto now = KD_TRY(runtime.current_status());
  if (now.generation != result.generation) return fail_with(code::stale_session);
  return result;
}

}  // namespace kd::cloud_auth
