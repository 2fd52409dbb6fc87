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
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  KD_TRY_REPLY((*state)->scope_runtime);
  auto status = (*(*state)->scope_runtime)->published_status();
  KD_TRY_REPLY(status);
  return Reply::json_text(status->to_json());
}

// The first 8 characters of the device id of the runtime that grants leases.
Reply cloud_device_hint(const Context& context, const Call&) {
  auto state = app_state(context);
  KD_TRY_REPLY(state);
  KD_TRY_REPLY((*state)->scope_runtime);
  const std::string& device_id = (*(*state)->scope_runtime)->device_id();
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
