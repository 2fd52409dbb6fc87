#pragma once
// The account session's vocabulary: error codes, the session clock, the workspace mode, the
// persisted session, the session state behind the session mutex and the status the interface sees.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/result.hpp"
#include "storage/fwd.hpp"

namespace kd::cloud_auth {

// Error codes of the account session. Every failure text is made by failure().
namespace code {
inline constexpr std::string_view state_failed = "cloud_state_failed";
inline constexpr std::string_view stale_session = "cloud_stale_session";
inline constexpr std::string_view session_required = "cloud_session_required";
inline constexpr std::string_view storage_failed = "cloud_storage_failed";
inline constexpr std::string_view task_failed = "cloud_task_failed";
inline constexpr std::string_view network_unavailable = "cloud_network_unavailable";
inline constexpr std::string_view invalid_response = "cloud_invalid_response";
inline constexpr std::string_view invalid_credential = "cloud_invalid_credential";
inline constexpr std::string_view invalid_identity = "cloud_invalid_identity";
inline constexpr std::string_view credential_unavailable = "cloud_credential_unavailable";
inline constexpr std::string_view credential_save_failed = "cloud_credential_save_failed";
}  // namespace code

// The code as an owned error text.
inline std::string failure(std::string_view error_code) { return std::string(error_code); }
// The same, ready to return from a function that yields Result<T> or Status.
inline std::unexpected<std::string> fail_with(std::string_view error_code) {
  return std::unexpected<std::string>(failure(error_code));
}

// What a caller that acts on a failure decides on. The text beside it stays the code the interface
// is shown; callers that only pass a failure on pass its text.
enum class ErrorKind : std::uint8_t {
  other,                   // only passed on
  network_unavailable,     // no reply head arrived, or the reply's body broke off
  credential_unavailable,  // the credential store could not be read
  credential_save_failed,  // the account was verified, but its credential could not be stored
  login_expired,           // the browser sign-in ran out of time, or the service refused its code
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string text;
};

// A result whose failure carries its kind beside its text.
template <class T>
using Kinded = std::expected<T, Error>;

// A failure of a kind the callers act on, with its code as the text.
inline std::unexpected<Error> fail_as(ErrorKind kind, std::string_view error_code) {
  return std::unexpected<Error>(Error{kind, failure(error_code)});
}
// A failure callers only pass on.
inline std::unexpected<Error> fail_other(std::string text) {
  return std::unexpected<Error>(Error{ErrorKind::other, std::move(text)});
}
// The failure's text alone, ready to return from a function that yields Result<T> or Status (for
// KD_TRY_ELSE, in callers that do not act on the kind).
inline std::unexpected<std::string> fail_with(Error error) {
  return std::unexpected<std::string>(std::move(error.text));
}
// The result with its failure's text alone, for callers that do not act on the kind.
template <class T>
Result<T> text_only(Kinded<T>&& result) {
  if (!result) return fail_with(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The session clock: whole Unix seconds (the process clock, which tests fix). A session is valid
// only while timestamp() is strictly below its expiry.
std::int64_t timestamp();

enum class WorkspaceMode : std::uint8_t { local = 0, cloud = 1 };
// "local" or "cloud".
std::string_view mode_text(WorkspaceMode mode);

// The signed-in session as stored in "session.json". Never holds the credential.
struct PersistedSession {
  std::string account_id;
  std::string session_id;
  std::string device_id;
  std::int64_t expires_at = 0;

  bool operator==(const PersistedSession&) const = default;
  // {"accountId","sessionId","deviceId","expiresAt"} in this order, compact.
  std::string to_json() const;
};

// The session as the interface sees it.
struct CloudStatus {
  std::optional<std::string> account_id;
  std::optional<std::int64_t> expires_at;
  std::uint64_t generation = 0;
  WorkspaceMode mode = WorkspaceMode::local;
  bool offline = false;
  bool sign_in_unreadable = false;
  std::optional<std::string> signed_out_reason;

  bool operator==(const CloudStatus&) const = default;
  // Compact JSON with the keys accountId, expiresAt, generation, mode, offline, signInUnreadable,
  // signedOutReason in exactly this order.
  std::string to_json() const;
};

// Something kept for one generation of the session (what the account outbox's saves remember of
// the last one), dropped when the generation advances.
class GenerationResource {
 public:
  virtual ~GenerationResource() = default;
};

// Everything about the session that can change, behind the session mutex.
struct SessionState {
  // The one-time-code challenge waiting for verification.
  std::optional<std::string> pending_challenge;
  std::optional<PersistedSession> session;
  // The account directory's repository while the account workspace is active, else null.
  std::shared_ptr<storage::RepositorySlot> repository;
  // "remote" or "device_limit" after the service ended the session.
  std::optional<std::string> signed_out_reason;
  // Advances on every sign-in, sign-out and workspace switch (advance_generation); never stored.
  std::uint64_t generation = 0;
  // What the current generation keeps; dropped when the generation advances.
  std::unique_ptr<GenerationResource> kept;
  // The sign-in attempt counter.
  std::uint64_t attempt = 0;
  // A password, one-time-code or browser sign-in exchange is in flight.
  bool busy = false;
  WorkspaceMode mode = WorkspaceMode::local;
  // The stored credential of the last session could not be read.
  bool sign_in_unreadable = false;

  // The session, when there is one and timestamp() is below its expiry.
  const PersistedSession* live_session() const;
  // The next generation: what the one before kept is dropped.
  void advance_generation() {
    generation += 1;
    kept.reset();
  }
};

}  // namespace kd::cloud_auth
