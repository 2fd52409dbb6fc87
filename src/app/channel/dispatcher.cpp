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

Dispatcher::Dispatcher(CommandTable table, Services& services) : table_(std::move(table)), services_(services) {}

namespace {

// The call is not read after this: a command that takes its call over gets it moved.
Reply run_guarded(const Command& command, const Context& context, Call& call) {
  try {
    if (command.owning) return command.owning(context, std::move(call));
    return command.handler(context, call);
  } catch (...) {
    return Reply::error(tasks::describe_current_exception());
  }
}

}  // namespace

void Dispatcher::hold_calls_until_state() {
  std::lock_guard lock(held_mutex_);
  if (state_.load() == nullptr) holding_ = true;
}

void Dispatcher::set_state(AppState* state) {
  std::vector<HeldCall> held;
  {
    std::lock_guard lock(held_mutex_);
    state_.store(state);
    holding_ = false;
    held.swap(held_);
  }
  for (auto& h : held) run(h.command, std::move(h.call), std::move(h.reply));
}

bool Dispatcher::dispatch(Call call, ReplyFn reply) {
  const Command* command = table_.find(call.name);
  if (command == nullptr) return false;
  {
    std::lock_guard lock(held_mutex_);
    if (holding_) {
      held_.push_back({command, std::move(call), std::move(reply)});
      return true;
    }
  }
  run(command, std::move(call), std::move(reply));
  return true;
}

void Dispatcher::run(const Command* command, Call call, ReplyFn reply) {
  Context context{state_.load(), &services_};
  // The table is never changed after start-up, so the command outlives every call.
  if (command->threading == Threading::main_thread) {
    reply(run_guarded(*command, context, call));
    return;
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
}

}  // namespace kd::app
