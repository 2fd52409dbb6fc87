#pragma once
// The session status check and sign-out.
//
// status() asks the service whether the stored session is still accepted, keeps its expiry
// current, and turns every way a session can end (expiry, an unreadable credential, a sign-out from
// elsewhere, the device limit) into a local sign-out with a reason. logout() forgets the session
// locally first and then tells the service, so a missing network never keeps a user signed in.
#include <cstdint>
#include <functional>

#include "cloud_auth/session.hpp"
#include "core/result.hpp"

namespace kd::cloud_auth {

class CloudRuntime;

// Expiry reports and login replies are accepted at most this far ahead (31 days).
inline constexpr std::int64_t kMaxSessionAhead = 2'678'400;

// Empties the remembered clipboard selection (no selection, generation 0); an error text
// ("cloud_state_failed") when the clipboard mutex is poisoned. Callers without a clipboard pass
// an empty function.
using ClipboardReset = std::function<Status()>;

// The status check. When the generation moved during it, `reset_clipboard` runs after the
// session mutex is released.
Result<CloudStatus> status(CloudRuntime& runtime, const ClipboardReset& reset_clipboard);

// Signs out for the expected generation: "session.json" becomes "null", the credential item is
// removed, the generation and attempt advance, the workspace returns to local; then the service
// is told, with no lock held and its answer ignored. "cloud_storage_failed" when the file cannot be
// rewritten (the device then stays signed in); "cloud_stale_session" when the generation is not
// the expected one, or moved again while the service was being told.
Result<CloudStatus> logout(CloudRuntime& runtime, std::uint64_t expected);

}  // namespace kd::cloud_auth
