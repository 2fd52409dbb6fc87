// Account session commands.
#include "app/state/app_state.hpp"
#include "app/channel/command.hpp"
#include "app/frame/frame.hpp"
#include "cloud_auth/runtime.hpp"

namespace kd::app {

namespace {

// The session status for the interface. Runs on the main thread, so it reads the published
// snapshot and never waits on the session mutex.
Reply cloud_auth_metadata(const Context& context, const Call&) {
  const AppState* state = KD_TRY_REPLY(app_state(context));
  const auto runtime = KD_TRY_REPLY(state->scope_runtime);
  return Reply::json_text(KD_TRY_REPLY(runtime->published_status()).to_json());
}

// The first 8 characters of the device id of the runtime that grants leases.
Reply cloud_device_hint(const Context& context, const Call&) {
  const AppState* state = KD_TRY_REPLY(app_state(context));
  const auto runtime = KD_TRY_REPLY(state->scope_runtime);
  const std::string& device_id = runtime->device_id();
  std::string hint;
  json::Writer(hint).string(std::string_view(device_id).substr(0, 8));
  return Reply::json_text(std::move(hint));
}

}  // namespace

void register_session_commands(CommandTable& table) {
  table.add("cloud_auth_metadata", Threading::main_thread, cloud_auth_metadata);
  table.add("cloud_device_hint", Threading::main_thread, cloud_device_hint);
}

}  // namespace kd::app
