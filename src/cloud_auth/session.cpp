/*
 * Writes the stored session and the status as JSON, and decides by the clock whether a session is
 * still live.
 */
#include "cloud_auth/session.hpp"

#include "core/clock.hpp"
#include "core/json.hpp"

namespace kd::cloud_auth {

std::int64_t timestamp() { return clock::now_seconds(); }

std::string_view mode_text(WorkspaceMode mode) {
  return mode == WorkspaceMode::cloud ? "cloud" : "local";
}

std::string PersistedSession::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .member("accountId", account_id)
      .member("sessionId", session_id)
      .member("deviceId", device_id)
      .member("expiresAt", expires_at)
      .end_object();
  return out;
}

std::string CloudStatus::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("accountId");
  // An absent value is written as null, so the key is there either way.
  account_id ? w.string(*account_id) : w.null();
  w.key("expiresAt");
  expires_at ? w.number(*expires_at) : w.null();
  w.member("generation", generation);
  w.member("mode", mode_text(mode));
  w.member("offline", offline);
  w.member("signInUnreadable", sign_in_unreadable);
  w.key("signedOutReason");
  signed_out_reason ? w.string(*signed_out_reason) : w.null();
  w.end_object();
  return out;
}

// A session expiring at 1000 is live at 999 and gone at 1000. The pointer refers into this state,
// so use it only while the mutex is held and the session is not reset.
const PersistedSession* SessionState::live_session() const {
  if (!session || !(timestamp() < session->expires_at)) return nullptr;
  return &*session;
}

}  // namespace kd::cloud_auth
