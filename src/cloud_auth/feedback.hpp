#pragma once
// Feedback: one JSON object posted to the service, signed in when a lease can be had, otherwise
// anonymously.
#include <cstddef>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kd::cloud_auth {

class CloudRuntime;

namespace code {
inline constexpr std::string_view feedback_invalid = "cloud_feedback_invalid";
inline constexpr std::string_view feedback_rate_limited = "cloud_feedback_rate_limited";
inline constexpr std::string_view feedback_unavailable = "cloud_feedback_unavailable";
}  // namespace code

// The compact JSON of a feedback object may be at most this long.
inline constexpr std::size_t kFeedbackLimit = 8192;

// Sends the feedback; success only on status 201.
Status send_feedback(CloudRuntime& runtime, const json::Value& feedback);

}  // namespace kd::cloud_auth
