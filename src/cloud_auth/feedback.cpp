/*
 * Checks a feedback object locally, posts it, and turns the HTTP status into a result. Type,
 * serialisation and size are checked before the runtime is asked for anything, so a bad object
 * costs no lease or request. The signed and the anonymous branch send the same body to the same
 * path and share one status mapping.
 */
#include "cloud_auth/feedback.hpp"

#include <optional>
#include <string>

#include "cloud_auth/requests.hpp"
#include "cloud_auth/runtime.hpp"

namespace kd::cloud_auth {

namespace {

constexpr std::string_view kFeedbackPath = "/native/feedback";

// 413 and 422 give the same code as the local checks; another success status such as 200 still
// counts as unavailable.
Status outcome(long status) {
  if (status == 201) return ok();
  if (status == 413 || status == 422) return fail_with(code::feedback_invalid);
  if (status == 429) return fail_with(code::feedback_rate_limited);
  return fail_with(code::feedback_unavailable);
}

}  // namespace

Status send_feedback(CloudRuntime& runtime, const json::Value& feedback) {
  if (!feedback.is_object()) return fail_with(code::feedback_invalid);
  std::string body;
  try {
    body = json::to_compact(feedback);
  } catch (...) {
    return fail_with(code::feedback_invalid);
  }
  if (body.size() > kFeedbackLimit) return fail_with(code::feedback_invalid);

  auto current = KD_TRY(runtime.current_status());
  std::optional<NativeLease> lease;
  if (current.account_id) {
    // Without a lease (the keychain locked, say) the feedback goes out anonymously.
    if (auto granted = runtime.lease(current.generation)) lease = std::move(*granted);
  }

  // The reply body is never read.
  const HeaderList content_type{{"Content-Type", "application/json"}};
  if (lease) {
    // Once a lease is held, a failed send is returned as it is, with no second, anonymous attempt.
    const auto reply = KD_TRY_ELSE(send(runtime, *lease, "POST", kFeedbackPath, body, content_type, 0), fail_with);
    return outcome(reply.status);
  }
  auto request = KD_TRY(request_builder(runtime, "POST", kFeedbackPath, nullptr));
  request.add_header("Content-Type", "application/json");
  auto reply = perform(runtime.client(), request, body, 0);
  if (!reply) return fail_with(code::network_unavailable);
  return outcome(reply->status);
}

}  // namespace kd::cloud_auth
