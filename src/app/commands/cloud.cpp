// Cloud account commands. Each runs as a task and does its session and network work as one task
// on the blocking pool; a blocking task that does not complete answers "cloud_task_failed".
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/state/app_state.hpp"
#include "app/channel/command.hpp"
#include "app/frame/frame.hpp"
#include "cloud_auth/feedback.hpp"
#include "cloud_auth/gateway.hpp"
#include "cloud_auth/runtime.hpp"
#include "cloud_auth/session_check.hpp"
#include "cloud_auth/sign_in.hpp"
#include "core/secure_buffer.hpp"
#include "core/tasks.hpp"

namespace kd::app {

namespace {

// The status check empties the clipboard memory when it finds the session gone.
cloud_auth::ClipboardReset clipboard_reset(AppState& state) {
  if (!static_cast<bool>(state.clipboard)) return {};
  return [&state]() { return reset_clipboard_memory(state, 0); };
}

// The state and the cloud runtime of a call, or the error text to reply.
struct Target {
  AppState* state = nullptr;
  std::shared_ptr<cloud_auth::CloudRuntime> runtime;
};

Result<Target> target(const Context& context) {
  auto state = app_state(context);
  if (!state) return fail(state.error());
  auto runtime = cloud_runtime(**state);
  if (!runtime) return fail(runtime.error());
  return Target{*state, std::move(*runtime)};
}

Reply status_reply(const Result<cloud_auth::CloudStatus>& status) {
  KD_TRY_REPLY(status);
  return Reply::json_text(status->to_json());
}

Reply cloud_auth_status(const Context& context, const Call&) {
  auto t = target(context);
  KD_TRY_REPLY(t);
  return status_reply(run_cloud_task([&]() { return cloud_auth::status(*t->runtime, clipboard_reset(*t->state)); }));
}

Reply cloud_auth_logout(const Context& context, const Call& call) {
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto t = target(context);
  KD_TRY_REPLY(t);
  return status_reply(run_cloud_task([&]() -> Result<cloud_auth::CloudStatus> {
    auto status = cloud_auth::logout(*t->runtime, *expected);
    if (!status) return status;
    // The sign-out stands even when the clipboard memory cannot be emptied.
    if (auto done = reset_clipboard_memory(*t->state, 0); !done) return fail(done.error());
    return status;
  }));
}

Reply cloud_api_request(const Context& context, const Call& call) {
  Args args(call);
  auto expected = args.u64("expectedGeneration");
  KD_TRY_REPLY(expected);
  auto method = args.string("method");
  KD_TRY_REPLY(method);
  auto path = args.string("path");
  KD_TRY_REPLY(path);
  auto body = args.optional_value("body");
  KD_TRY_REPLY(body);
  auto revision = args.optional_string("revision");
  KD_TRY_REPLY(revision);
  auto t = target(context);
  KD_TRY_REPLY(t);
  auto reply = run_cloud_task([&]() { return cloud_auth::api_request(*t->runtime, *expected, *method, *path, *body, *revision); });
  KD_TRY_REPLY(reply);
  return Reply::json_text(reply->to_json());
}

Reply cloud_feedback(const Context& context, const Call& call) {
  Args args(call);
  auto feedback = args.value("feedback");
  KD_TRY_REPLY(feedback);
  auto t = target(context);
  KD_TRY_REPLY(t);
  return from_result(run_cloud_task([&]() { return cloud_auth::send_feedback(*t->runtime, *feedback); }));
}

Reply cloud_auth_request(const Context& context, const Call& call) {
  Args args(call);
  auto email = args.string("email");
  KD_TRY_REPLY(email);
  auto t = target(context);
  KD_TRY_REPLY(t);
  auto reply = run_cloud_task([&]() { return cloud_auth::request_otp(*t->runtime, *email); });
  KD_TRY_REPLY(reply);
  return Reply::json_text(std::move(*reply));
}

Reply cloud_auth_verify(const Context& context, const Call& call) {
  Args args(call);
  auto challenge = args.string("challenge");
  KD_TRY_REPLY(challenge);
  auto token = args.string("token");
  KD_TRY_REPLY(token);
  auto t = target(context);
  KD_TRY_REPLY(t);
  return status_reply(run_cloud_task([&]() { return cloud_auth::verify_otp(*t->runtime, *challenge, *token); }));
}

// Overwrites a text's whole buffer with zeros.
void wipe(std::string& text) {
  text.resize(text.capacity());
  secure_wipe(text.data(), text.size());
  text.clear();
}

Reply cloud_auth_password(const Context& context, const Call& call) {
  Args args(call);
  auto email = args.string("email");
  KD_TRY_REPLY(email);
  auto password = args.string("password");
  KD_TRY_REPLY(password);
  // From here on the password lives only in a wiped buffer.
  SecureBuffer secret(*password);
  wipe(*password);
  auto t = target(context);
  KD_TRY_REPLY(t);
  return status_reply(run_cloud_task([&]() {
    return cloud_auth::sign_in_password(*t->runtime, *email, std::move(secret));
  }));
}

}  // namespace

void register_cloud_commands(CommandTable& table) {
  table.add("cloud_auth_status", Threading::task, cloud_auth_status);
  table.add("cloud_auth_logout", Threading::task, cloud_auth_logout);
  table.add("cloud_api_request", Threading::task, cloud_api_request);
  table.add("cloud_feedback", Threading::task, cloud_feedback);
  table.add("cloud_auth_request", Threading::task, cloud_auth_request);
  table.add("cloud_auth_verify", Threading::task, cloud_auth_verify);
  table.add("cloud_auth_password", Threading::task, cloud_auth_password);
}

}  // namespace kd::app
