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
  AppState* state = KD_TRY(app_state(context));
  return Target{state, KD_TRY(cloud_runtime(*state))};
}

// The arguments of the account family.
namespace account_args {
constexpr auto generation = arg::generation;
constexpr arg::Text method{"method"}, path{"path"}, email{"email"}, challenge{"challenge"}, token{"token"},
    password{"password"};
constexpr arg::OptionalJson body{"body"};
constexpr arg::OptionalText revision{"revision"};
constexpr arg::Json feedback{"feedback"};
}  // namespace account_args

Reply status_reply(Result<cloud_auth::CloudStatus> status) {
  return Reply::json_text(KD_TRY_REPLY(std::move(status)).to_json());
}

Reply cloud_auth_status(const Context& context, const Call&) {
  const Target t = KD_TRY_REPLY(target(context));
  return status_reply(run_cloud_task([&]() { return cloud_auth::status(*t.runtime, clipboard_reset(*t.state)); }));
}

Reply cloud_auth_logout(const Context& context, const Call& call) {
  const auto [expected] = KD_TRY_REPLY(read_args(call, account_args::generation));
  const Target t = KD_TRY_REPLY(target(context));
  return status_reply(run_cloud_task([&]() -> Result<cloud_auth::CloudStatus> {
    auto status = KD_TRY(cloud_auth::logout(*t.runtime, expected));
    // The sign-out stands even when the clipboard memory cannot be emptied.
    KD_TRY(reset_clipboard_memory(*t.state, 0));
    return status;
  }));
}

Reply cloud_api_request(const Context& context, const Call& call) {
  const auto [expected, method, path, body, revision] =
      KD_TRY_REPLY(read_args(call, account_args::generation, account_args::method, account_args::path,
                             account_args::body, account_args::revision));
  const Target t = KD_TRY_REPLY(target(context));
  const auto reply = KD_TRY_REPLY(
      run_cloud_task([&]() { return cloud_auth::api_request(*t.runtime, expected, method, path, body, revision); }));
  return Reply::json_text(reply.to_json());
}

Reply cloud_feedback(const Context& context, const Call& call) {
  const auto [feedback] = KD_TRY_REPLY(read_args(call, account_args::feedback));
  const Target t = KD_TRY_REPLY(target(context));
  return from_result(run_cloud_task([&]() { return cloud_auth::send_feedback(*t.runtime, feedback); }));
}

Reply cloud_auth_request(const Context& context, const Call& call) {
  const auto [email] = KD_TRY_REPLY(read_args(call, account_args::email));
  const Target t = KD_TRY_REPLY(target(context));
  return from_json_text(run_cloud_task([&]() { return cloud_auth::request_otp(*t.runtime, email); }));
}

Reply cloud_auth_verify(const Context& context, const Call& call) {
  const auto [challenge, token] = KD_TRY_REPLY(read_args(call, account_args::challenge, account_args::token));
  const Target t = KD_TRY_REPLY(target(context));
  return status_reply(run_cloud_task([&]() { return cloud_auth::verify_otp(*t.runtime, challenge, token); }));
}

// Overwrites a text's whole buffer with zeros.
void wipe(std::string& text) {
  text.resize(text.capacity());
  secure_wipe(text.data(), text.size());
  text.clear();
}

Reply cloud_auth_password(const Context& context, const Call& call) {
  const Args args(call);
  const auto email = KD_TRY_REPLY(account_args::email.read(args));
  // Wiped where it was read: from here on the password lives only in a wiped buffer.
  auto password = account_args::password.read(args);
  if (!password) return Reply::error(password.error());
  SecureBuffer secret(*password);
  wipe(*password);
  const Target t = KD_TRY_REPLY(target(context));
  return status_reply(
      run_cloud_task([&]() { return cloud_auth::sign_in_password(*t.runtime, email, std::move(secret)); }));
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
