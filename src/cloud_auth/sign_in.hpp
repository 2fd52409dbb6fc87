#pragma once
// Sign-in by one-time code and by password, and accept_login, the step every sign-in shares: it
// turns a login reply of the service into the signed-in session of this device.
//
// Attempt rule: an operation that begins a sign-in advances `attempt` and remembers it (a code
// verification remembers the current value); before it changes the session at the end it goes on
// only if `attempt` (and, for a sign-in, `generation`) still has the remembered value, so a slower
// attempt that began earlier ends with "cloud_stale_session". `busy` is cleared by the operation
// that set it only while `attempt` is unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud_auth/session.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secure_buffer.hpp"

namespace kd::cloud_auth {

class CloudRuntime;

namespace code {
inline constexpr std::string_view invalid_email = "cloud_invalid_email";
inline constexpr std::string_view invalid_auth_input = "cloud_invalid_auth_input";
inline constexpr std::string_view invalid_code = "cloud_invalid_code";
inline constexpr std::string_view already_signed_in = "cloud_already_signed_in";
inline constexpr std::string_view auth_busy = "cloud_auth_busy";
inline constexpr std::string_view auth_unavailable = "cloud_auth_unavailable";
inline constexpr std::string_view auth_request_required = "cloud_auth_request_required";
inline constexpr std::string_view otp_verification_failed = "cloud_otp_verification_failed";
inline constexpr std::string_view password_login_failed = "cloud_password_login_failed";
}  // namespace code

// Input rules, checked before any lock or request.
// At most 254 bytes, at least one "@", no character below U+0020 and none from U+007F to U+009F.
bool valid_email(std::string_view email);
// At least one byte and at most 128 characters (of valid UTF-8).
bool valid_password(std::string_view password);
// 6 to 10 ASCII digits.
bool valid_code(std::string_view code);

// Asks the service to e-mail a code; the reply is {"challenge","expiresAt"} (compact JSON, the
// expiry as the service sent it), and the challenge waits for verification.
Result<std::string> request_otp(CloudRuntime& runtime, std::string_view email);

// Sends the code with the pending challenge and signs in.
Result<CloudStatus> verify_otp(CloudRuntime& runtime, std::string_view challenge, std::string_view token);

// Signs in with e-mail and password. The password buffer is wiped when it is released.
Result<CloudStatus> sign_in_password(CloudRuntime& runtime, std::string_view email, SecureBuffer password);

// Turns a status-200 login reply into the session, if the attempt and generation the caller
// recorded are still current. The credential inside `reply` is overwritten with zeros. A
// credential the store refuses twice fails with the kind credential_save_failed.
Kinded<CloudStatus> accept_login(CloudRuntime& runtime, json::Value& reply, std::uint64_t attempt,
                                 std::uint64_t generation);

}  // namespace kd::cloud_auth
