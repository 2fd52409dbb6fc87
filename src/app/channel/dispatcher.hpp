#pragma once
// The one handler for every command call: exact-name lookup, the synchronous commands run on the
// calling (main) thread before dispatch returns, every other command runs as one task on the
// command pool. Exactly one reply per handled call.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "app/channel/command.hpp"

namespace kd::app {

// "Command <name> not found".
std::string not_found_text(std::string_view name);

// The commands that run on the main thread.
bool is_synchronous_command(std::string_view name);
const std::vector<std::string_view>& synchronous_commands();

using ReplyFn = std::function<void(Reply)>;

class Dispatcher {
 public:
  Dispatcher(CommandTable table, Services& services);

  // Registered by the setup hook; null before, and bodies then see no state.
  void set_state(AppState* state) { state_.store(state); }
  // Readable from any thread (the media handlers read it off the main thread).
  AppState* state() const { return state_.load(); }
  Services& services() { return services_; }
  const CommandTable& table() const { return table_; }

  // False when the name is not in the table: nothing runs and `reply` is not called. Otherwise
  // `reply` is called exactly once: before dispatch returns for a synchronous command, from a
  // pool thread for the others.
  bool dispatch(Call call, ReplyFn reply);

 private:
  CommandTable table_;
  Services& services_;
  std::atomic<AppState*> state_{nullptr};
};

}  // namespace kd::app
