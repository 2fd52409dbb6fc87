#pragma once
// The one handler for every command call: exact-name lookup, the commands registered to run on the
// main thread run on the calling (main) thread before dispatch returns, every other command runs as
// one task on the command pool. Exactly one reply per handled call.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/channel/command.hpp"

namespace kd::app {

// "Command <name> not found".
std::string not_found_text(std::string_view name);

using ReplyFn = std::function<void(Reply)>;

// What answers a failure through `reply`, with its text as the error reply: KD_TRY_ELSE for a body
// that replies through a ReplyFn, as in `auto title = KD_TRY_ELSE(args.string("title"), refused(reply));`.
inline auto refused(const ReplyFn& reply) {
  return [&reply](std::string text) { reply(Reply::error(std::move(text))); };
}

class Dispatcher {
 public:
  Dispatcher(CommandTable table, Services& services);

  // Registered by the setup hook; null before, and bodies then see no state unless calls are held.
  // Held calls run here, in the order they came, on this thread (the main thread in the program).
  void set_state(AppState* state);
  // From now until set_state, calls wait for the state instead of running without it: the program
  // opens its state off the main thread while the page loads.
  void hold_calls_until_state();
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
  std::mutex held_mutex_;
  bool holding_ = false;
  struct HeldCall {
    const Command* command;
    Call call;
    ReplyFn reply;
  };
  std::vector<HeldCall> held_;

  void run(const Command* command, Call call, ReplyFn reply);
};

}  // namespace kd::app
