/*
 * Takes the canvas id out of a deep link and hands it to the interface in two steps. open_links
 * stores the id, shows the main window and sends it an event that carries no id;
 * desktop_take_open_canvas then returns the stored id and clears it. The commands for autostart
 * and for reopening after an update are registered here too.
 */
#include "app/startup/deep_links.hpp"

#include "app/channel/command.hpp"
#include "app/commands/desktop.hpp"
#include "app/state/services.hpp"
#include "app/startup/startup.hpp"

namespace kd::app::startup {

namespace {

constexpr std::string_view kPrefixes[] = {"kelpdawn://open?canvas=", "kelpdawn://open/?canvas="};
constexpr std::size_t kMaxIdLength = 128;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// Accepts a link only if all that follows a known prefix is an id: `ab-1` passes, `-ab` and
// `ab&x=1` do not. The result is a view into `link` and must not outlive it.
std::optional<std::string_view> canvas_id_from_link(std::string_view link) {
  std::string_view id;
  bool matched = false;
  for (std::string_view prefix : kPrefixes) {
    if (link.size() > prefix.size() && link.starts_with(prefix)) {
      id = link.substr(prefix.size());
      matched = true;
      break;
    }
  }
  // `matched` is tested first because front() needs a character; a match has one, as the link must
  // be longer than the prefix.
  if (!matched || id.size() > kMaxIdLength || !ascii_alnum(id.front())) return std::nullopt;
  for (char c : id) {
    if (!ascii_alnum(c) && c != '-' && c != '_') return std::nullopt;
  }
  return id;
}

void open_links(Services& services, const std::vector<std::string>& links) {
  for (const auto& link : links) {
    auto id = canvas_id_from_link(link);
    if (!id) continue;
    if (auto canvas = services.linked_canvas()) {
      // Overwrites an id that was not taken yet, so of several links the last valid one stays.
      if (auto waiting = canvas->lock()) **waiting = std::string(*id);
    }
    services.show_main();
    (void)services.shell().emit_to("main", kOpenCanvasEvent, "null");
  }
}

std::optional<std::string> take_open_canvas(Services& services, std::string_view window) {
  if (window != "main") return std::nullopt;
  auto canvas = services.linked_canvas();
  if (!canvas) return std::nullopt;
  auto waiting = canvas->lock();
  if (!waiting) return std::nullopt;
  // Read and cleared under one lock, so a stored id is handed out only once.
  return std::exchange(**waiting, std::nullopt);
}

}  // namespace kd::app::startup

namespace kd::app {

namespace {

constexpr const char* kUnavailable = "unavailable";

}  // namespace

void register_launch_commands(CommandTable& table) {
  table.add("desktop_take_open_canvas", Threading::main_thread, [](const Context& ctx, const Call& call) {
    auto id = startup::take_open_canvas(*ctx.services, call.window);
    return id ? Reply::json(json::Value(*id)) : Reply::null();
  });

  table.add("desktop_autostart", Threading::main_thread, [](const Context& ctx, const Call& call) {
    const auto enabled = KD_TRY_REPLY(Args(call).optional_boolean("enabled"));
    // Comes after the argument is read, so a malformed one gets its own error whatever the window.
    if (call.window != "main") return Reply::error(kUnavailable);
    return Reply::json_text(KD_TRY_REPLY(startup::set_autostart(*ctx.services, enabled)) ? "true" : "false");
  });

  table.add("desktop_reopen_after_update", Threading::main_thread, [](const Context& ctx, const Call& call) {
    const bool pending = KD_TRY_REPLY(Args(call).boolean("pending"));
    if (call.window != "main") return Reply::error(kUnavailable);
    return from_result(startup::set_reopen_after_update(*ctx.services, pending));
  });
}

}  // namespace kd::app
