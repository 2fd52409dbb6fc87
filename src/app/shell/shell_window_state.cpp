// The window state family of shell services, on the main thread.
#include "app/state/services.hpp"
#include "app/shell/shell_platform_services.hpp"
#include "core/json.hpp"

namespace kd::app {

void run_window_state_service(Services& services, std::string_view operation, Call call, ReplyFn reply) {
  platform::WindowStates* states = services.window_states();
  if (states == nullptr) return reply(Reply::error("Window state is unavailable"));
  // Answered at once on the calling thread; only save and restore go through the main thread.
  if (operation == "filename") return reply(Reply::json(json::Value(states->file_name())));

  std::function<Reply()> work;
  if (operation == "save") {
    work = [states] { return from_result(states->save()); };
  } else {
    Args args(call);
    const auto label = KD_TRY_ELSE(args.optional_string("label"), refused(reply));
    const auto flags = KD_TRY_ELSE(args.optional_u64("flags"), refused(reply));
    // Without this check the cast below would drop the high bits: 4294967296 would turn into 0,
    // while 4294967295 still fits.
    if (flags && *flags > 0xFFFF'FFFFull) return reply(Reply::error(args.invalid_text("flags", "expected u32")));
    // Missing flags mean all parts, but a given 0 is passed on as 0.
    const unsigned parts = flags.has_value() ? static_cast<unsigned>(*flags) : platform::kStateAll;
    work = [states, label = label.value_or(call.window), parts] { return from_result(states->restore(label, parts)); };
  }
  auto& shell = services.shell();
  if (shell.on_main_thread()) return reply(work());
  // `reply` is copied into the closure because a failed post is answered with it below.
  auto posted = shell.post_main([work = std::move(work), reply] { reply(work()); });
  if (!posted) reply(Reply::error(posted.error()));
}

}  // namespace kd::app
