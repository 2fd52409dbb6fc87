#include "app/channel/dispatcher.hpp"

#include <algorithm>
#include <memory>

#include "core/tasks.hpp"

namespace kd::app {

std::string not_found_text(std::string_view name) {
  std::string out = "Command ";
  out += name;
  out += " not found";
  return out;
}

const std::vector<std::string_view>& synchronous_commands() {
  static const std::vector<std::string_view> names = {
      "desktop_show",
      "desktop_exit",
      "desktop_channel",
      "desktop_portable",
      "desktop_autostart",
      "desktop_reopen_after_update",
      "desktop_take_open_canvas",
      "get_install_language",
      "get_system_language",
      "cloud_device_hint",
      "set_mac_window_presentation",
      "desktop_collector_expand",
      "desktop_collector_canvas",
      "desktop_collector_refresh",
      "desktop_collector_settled",
      "cloud_auth_metadata",
      "cloud_auth_browser_cancel",
  };
  return names;
}

bool is_synchronous_command(std::string_view name) {
  const auto& names = synchronous_commands();
  return std::find(names.begin(), names.end(), name) != names.end();
}

Dispatcher::Dispatcher(CommandTable table, Services& services) : table_(std::move(table)), services_(services) {}

namespace {

Reply run_guarded(const Command& command, const Context& context, const Call& call) {
  try {
    return command.handler(context, call);
  } catch (...) {
    return Reply::error(tasks::describe_current_exception());
  }
}

}  // namespace

bool Dispatcher::dispatch(Call call, ReplyFn reply) {
  const Command* command = table_.find(call.name);
  if (command == nullptr) return false;
  Context context{state_.load(), &services_};
  // The table is never changed after start-up, so the command outlives every call.
  if (is_synchronous_command(command->name)) {
    reply(run_guarded(*command, context, call));
    return true;
  }
  auto shared_reply = std::make_shared<ReplyFn>(std::move(reply));
  auto shared_call = std::make_shared<Call>(std::move(call));
  tasks::command_pool().post([command, context, shared_call, shared_reply] {
    Reply r = run_guarded(*command, context, *shared_call);
    try {
      (*shared_reply)(std::move(r));
    } catch (...) {
      // A responder must not throw; nothing more can be told to the caller.
    }
  });
  return true;
}

}  // namespace kd::app
