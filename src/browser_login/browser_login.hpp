#pragma once
// Sign-in through the system browser. The start opens a one-shot listener on 127.0.0.1, registers
// the sign-in with the cloud service (sending only the SHA-256 challenge of a random verifier) and
// returns the address of the service's sign-in page. The finish waits for the browser to call the
// listener back with a code, brings the main window forward, exchanges code and verifier for a
// session and signs in through accept_login, while a short-lived thread writes the result page to
// the browser. The cancel abandons the attempt.
//
// While a sign-in is registered or running, the session's `busy` flag is set, so code requests,
// password sign-ins and a second start answer "cloud_auth_busy"; a registration whose expiry has
// passed is dropped by the next of those as a cancel would drop it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser_login/language.hpp"
#include "browser_login/loopback.hpp"
#include "cloud_auth/runtime.hpp"
#include "cloud_auth/session.hpp"
#include "core/result.hpp"
#include "core/secure_buffer.hpp"

namespace kd::browser_login {

namespace code {
inline constexpr std::string_view callback_unavailable = "cloud_browser_callback_unavailable";
inline constexpr std::string_view login_expired = "cloud_browser_login_expired";
}  // namespace code

// The longest time a start reply may give the sign-in, in seconds.
inline constexpr std::int64_t kMaxLoginSeconds = 310;

// One pending browser sign-in, kept in the runtime's browser sign-in slot. `attempt` (the attempt
// counter after the start advanced it) and `expires_at` (Unix seconds, from the start reply) come
// from the session's own view of it. Dropping it closes the listener and wipes the verifier.
struct BrowserLogin : cloud_auth::BrowserRegistration {
  std::string login_id;        // the service's id of this sign-in, a canonical UUID
  SecureBuffer verifier;       // 64 lower-case hex characters
  std::string callback_path;   // "/callback/" and 64 lower-case hex characters
  std::string product_name;    // shown on the result page
  std::uint64_t generation = 0;
  Socket listener;             // 127.0.0.1, non-blocking
  std::optional<PageLanguage> language;  // nothing: chosen per request from accept-language
};

// Starts a sign-in. Reply: {"expiresAt": <expiry>, "url": <sign-in page address>} as compact JSON.
Result<std::string> browser_start(cloud_auth::CloudRuntime& runtime, std::string_view product_name,
                                  std::optional<std::string_view> language);

struct FinishOptions {
  // Brings the main window to the front once a valid callback arrived.
  std::function<void()> bring_to_front;
  // How long one turn of the waiting loop waits for a connection; a cancel, a sign-out or the
  // expiry is noticed within about this time.
  std::chrono::milliseconds poll_interval{60};
  // The total time one browser connection may take to send its request (never beyond the
  // sign-in's expiry), so a slow local client cannot hold the sign-in.
  std::chrono::milliseconds connection_deadline{2000};
  // How soon after its accept a connection that has begun its request must have sent its request
  // line; one that has not is answered as an invalid request. One that has sent nothing (a
  // browser opens connections ahead of its requests) waits until connection_deadline and is then
  // closed unanswered; the cap below keeps silent connections from crowding out the browser's.
  std::chrono::milliseconds request_line_deadline{300};
  // Connections read side by side at most; a further one pushes out the one waiting longest.
  std::size_t max_connections = 16;
  // How long the page thread waits for the outcome before it answers with the "check the app" page.
  std::chrono::milliseconds page_wait{5000};
};

// Waits for the callback and signs in; the CloudStatus after sign-in.
Result<cloud_auth::CloudStatus> browser_finish(cloud_auth::CloudRuntime& runtime, const FinishOptions& options = {});

// Abandons any browser sign-in and voids every sign-in attempt in flight: the attempt counter
// advances, `busy` is cleared and a registered sign-in is dropped. Runs on the main thread and
// never waits for the session mutex: if another thread holds it for long, the same steps run on
// the blocking pool as soon as it is free.
Status browser_cancel(const std::shared_ptr<cloud_auth::CloudRuntime>& runtime);

}  // namespace kd::browser_login
