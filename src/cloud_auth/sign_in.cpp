/*
 * Signs a device in by one-time code or by password. Each flow checks its input, records the
 * attempt (a sign-in also the generation) under the runtime lock, talks to the service with the
 * lock released, then locks again and goes on only if the recorded values still hold. accept_login
 * does that last step for both sign-ins: it stores the credential, then the session file, then the
 * state in memory. verify_otp accepts only the challenge waiting in pending_challenge, which
 * request_otp puts there.
 */
#include "cloud_auth/sign_in.hpp"

#include <limits>
#include <optional>

#include "cloud_auth/identity.hpp"
#include "cloud_auth/requests.hpp"
#include "cloud_auth/runtime.hpp"
#include "cloud_auth/session_check.hpp"
#include "cloud_auth/session_files.hpp"
#include "core/encoding.hpp"

namespace kd::cloud_auth {

namespace {

// Overwrites a text's whole buffer (spare capacity included) with zeros and empties it.
void wipe_string(json::String& text) {
  // Growing to the present capacity does not reallocate, so the old bytes stay in the buffer that
  // is wiped next. A reallocation would leave an unwiped copy behind.
  text.resize(text.capacity());  // the spare capacity is zero-filled here
  secure_wipe(text.data(), text.size());
  text.clear();
}

// A text member of a reply, or "" when it is missing or not a text.
std::string text_member(const json::Value& reply, std::string_view key) {
  if (!reply.is_object()) return {};
  auto found = reply.find(key);
  if (found == reply.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// Clears `busy` if the attempt is still the caller's.
void end_attempt(CloudRuntime& runtime, std::uint64_t attempt) {
  auto held = runtime.lock();
  // If `attempt` has moved on, for example through a sign-out, `busy` may by now belong to a newer
  // sign-in, and a late finisher must not clear it.
  if (held && (*held)->attempt == attempt) (*held)->busy = false;
}

}  // namespace

bool valid_email(std::string_view email) {
  if (email.size() > 254 || email.find('@') == std::string_view::npos || !is_valid_utf8(email)) return false;
  for (std::size_t i = 0; i < email.size(); ++i) {
    auto c = static_cast<unsigned char>(email[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < email.size()) {
      // The text is valid UTF-8, so 0xC2 can only be a lead byte here. 0xC2 0x85 (U+0085) is
      // refused, while 0xC2 0xA9 (U+00A9) passes.
      auto next = static_cast<unsigned char>(email[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

bool valid_password(std::string_view password) {
  if (password.empty() || !is_valid_utf8(password)) return false;
  std::size_t characters = 0;
  for (unsigned char c : password) {
    // Continuation bytes have the form 10xxxxxx and are not counted: U+00E9 takes two bytes but is
    // one character, so 128 of them pass at 256 bytes.
    if ((c & 0xC0) != 0x80) ++characters;
  }
  return characters <= 128;
}

bool valid_code(std::string_view code) {
  if (code.size() < 6 || code.size() > 10) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> request_otp(CloudRuntime& runtime, std::string_view email) {
  if (!valid_email(email)) return fail_with(code::invalid_email);
  std::uint64_t attempt = 0;
  {
    auto held = KD_TRY(runtime.lock());
    SessionState& state = *held;
    if (state.session) return fail_with(code::already_signed_in);
    // Comes before the busy test, so that the test sees the state after an expired browser login
    // has been dropped.
    runtime.drop_expired_browser_login(state);
    if (state.busy) return fail_with(code::auth_busy);
    // From here on an older request still under way fails its attempt comparison. The previous
    // challenge is given up at once, even if this request then fails.
    attempt = ++state.attempt;
    state.pending_challenge.reset();
  }

  SecureBuffer body;
  json::Writer(body).begin_object().member("email", email).end_object();
  auto reply = KD_TRY(post_json(runtime, "/auth/native/otp/request", body.view()));

  // The challenge's form is checked before the status.
  const json::Value& value = reply.value;
  bool challenge_ok = value.is_object() && value.contains("challenge") && value["challenge"].is_string() &&
                      opaque(value["challenge"].get_ref<const json::String&>());
  if (!challenge_ok || reply.status != 202) return fail_with(code::auth_unavailable);
  auto expires = value.find("expiresAt");
  // The unsigned value is bounded before its cast, so a number above the signed maximum is refused
  // instead of turning negative. The expiry must lie strictly ahead: at time 1000, 1000 is refused
  // and 1001 accepted.
  bool expiry_ok = expires != value.end() &&
                   ((expires->is_number_unsigned() &&
                     expires->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
                     static_cast<std::int64_t>(expires->get<std::uint64_t>()) > timestamp()) ||
                    (expires->is_number_integer() && !expires->is_number_unsigned() &&
                     expires->get<std::int64_t>() > timestamp()));
  if (!expiry_ok) return fail_with(code::auth_unavailable);
  const std::string challenge = value["challenge"].get<std::string>();

  auto held = KD_TRY(runtime.lock());
  // The request ran without the lock, so a newer attempt or a finished sign-in may have come in
  // between; its state must not be overwritten with this challenge.
  if (held->attempt != attempt || held->session) return fail_with(code::stale_session);
  held->pending_challenge = challenge;
  std::string out;
  json::Writer(out).begin_object().member("challenge", challenge).member("expiresAt", *expires).end_object();
  return out;
}

Result<CloudStatus> verify_otp(CloudRuntime& runtime, std::string_view challenge, std::string_view token) {
  if (!valid_code(token)) return fail_with(code::invalid_code);
  std::uint64_t attempt = 0, generation = 0;
  {
    auto held = KD_TRY(runtime.lock());
    SessionState& state = *held;
    // These cases share one error code. The challenge is not consumed here and a failed
    // verification leaves it in place, so another code can be tried against it.
    if (state.session || state.busy || !state.pending_challenge || *state.pending_challenge != challenge) {
      return fail_with(code::auth_request_required);
    }
    // While this is set, request_otp and sign_in_password refuse to start.
    state.busy = true;
    attempt = state.attempt;
    generation = state.generation;
  }

  // This stands when the service answers with a status other than 200; a failed request or the
  // outcome of accept_login replaces it.
  Result<CloudStatus> result = fail_with(code::otp_verification_failed);
  {
    SecureBuffer body;
    json::Writer(body)
        .begin_object()
        .member("challenge", challenge)
        .member("deviceId", runtime.device_id())
        .member("token", token)
        .end_object();
    auto reply = post_json(runtime, "/auth/native/otp/verify", body.view());
    // The error is kept in `result` rather than returned at once, because an early return would
    // skip end_attempt and leave `busy` set, blocking later sign-ins.
    if (!reply) {
      result = fail(reply.error());
    } else if (reply->status == 200) {
      result = text_only(accept_login(runtime, reply->value, attempt, generation));
    }
  }  // the serialised body is wiped here
  end_attempt(runtime, attempt);
  return result;
}

Result<CloudStatus> sign_in_password(CloudRuntime& runtime, std::string_view email, SecureBuffer password) {
  if (!valid_email(email) || !valid_password(password.view())) return fail_with(code::invalid_auth_input);
  std::uint64_t attempt = 0, generation = 0;
  {
    auto held = KD_TRY(runtime.lock());
    SessionState& state = *held;
    if (!state.session) runtime.drop_expired_browser_login(state);
    if (state.session || state.busy) return fail_with(code::auth_busy);
    // Advancing the attempt makes a code request still under way end as stale.
    attempt = ++state.attempt;
    state.busy = true;
    // A waiting code challenge is given up even if the password is then refused.
    state.pending_challenge.reset();
    generation = state.generation;
  }

  Result<CloudStatus> result = fail_with(code::password_login_failed);
  {
    SecureBuffer body;
    json::Writer(body)
        .begin_object()
        .member("deviceId", runtime.device_id())
        .member("email", email)
        .member("password", password.view())
        .end_object();
    auto reply = post_json(runtime, "/auth/native/password/login", body.view());
    if (!reply) {
      result = fail(reply.error());
    } else if (reply->status == 200) {
      result = text_only(accept_login(runtime, reply->value, attempt, generation));
    }
  }
  end_attempt(runtime, attempt);
  return result;
}

// Checks of the reply come first, without side effects. The credential, the file and the memory
// state then change in that order under one lock, so the state in memory never shows a session
// whose storing failed.
Kinded<CloudStatus> accept_login(CloudRuntime& runtime, json::Value& reply, std::uint64_t attempt,
                                 std::uint64_t generation) {
  std::optional<RefreshSecret> credential;
  {
    SecureBuffer copy;
    if (reply.is_object()) {
      auto found = reply.find("credential");
      if (found != reply.end() && found->is_string()) {
        auto& text = found->get_ref<json::String&>();
        copy.append(text);
        // The reply's text is zeroed even when the credential is refused just below.
        wipe_string(text);
      }
    }
    if (!opaque(copy.view())) return fail_as(ErrorKind::other, code::invalid_response);  // `copy` wipes itself
    credential = RefreshSecret::make(std::move(copy));
    if (!credential) return fail_as(ErrorKind::other, code::invalid_response);
  }

  PersistedSession session;
  session.account_id = text_member(reply, "accountId");
  session.session_id = text_member(reply, "sessionId");
  session.device_id = runtime.device_id();
  // A missing expiry becomes 0, which the test against the clock below refuses.
  session.expires_at = integer_member(reply, "expiresAt").value_or(0);

  const auto ns = KD_TRY_ELSE(account_namespace(session.account_id), fail_other);
  const std::int64_t now = timestamp();
  // The order matters: the subtraction is reached only when the expiry lies ahead. At time 1000
  // the last accepted expiry is 2,679,400, and 2,679,401 is refused.
  if (!canonical_id(session.session_id) || !(now < session.expires_at) ||
      session.expires_at - now > kMaxSessionAhead) {
    return fail_as(ErrorKind::other, code::invalid_response);
  }

  auto held = KD_TRY_ELSE(runtime.lock(), fail_other);
  SessionState& state = *held;
  // This comparison and the writes below share one hold of the lock, so a sign-out that takes the
  // lock cannot slip in between them.
  if (state.attempt != attempt || state.generation != generation || state.session) {
    return fail_as(ErrorKind::other, code::stale_session);
  }
  Vault& vault = runtime.vault();
  if (!vault.save(ns, runtime.device_id(), *credential)) {
    // One more try after removing the item, which helps when an existing item cannot be
    // overwritten.
    if (!vault.clear(ns, runtime.device_id()) || !vault.save(ns, runtime.device_id(), *credential)) {
      return fail_as(ErrorKind::credential_save_failed, code::credential_save_failed);
    }
  }
  // Without the file the saved credential would belong to no session, so it is removed again. The
  // outcome of that removal is ignored, and the caller gets the write error.
  if (auto written = write_session_file(runtime.session_path(), session); !written) {
    (void)vault.clear(ns, runtime.device_id());
    return fail_other(written.error());
  }
  state.session = std::move(session);
  // Work that recorded the earlier generation counts as stale from here on.
  state.advance_generation();
  state.pending_challenge.reset();
  state.sign_in_unreadable = false;
  state.signed_out_reason.reset();
  return CloudRuntime::status_locked(state);
}

}  // namespace kd::cloud_auth
