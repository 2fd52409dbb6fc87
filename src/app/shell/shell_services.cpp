/*
 * Answers the shell services that pages call by name. run_shell_service strips the prefix, checks
 * that the service exists and that the calling window is granted it, and only then runs it. Short
 * calls such as events, window changes and app information are answered at once by
 * run_simple_service; the other known names go on to run_platform_service, whose reply may come
 * later.
 */
#include "app/shell/shell_services.hpp"

#include "app/channel/dispatcher.hpp"
#include "app/state/services.hpp"
#include "app/shell/shell_platform_services.hpp"
#include "core/json.hpp"
#include "platform/web_rules.hpp"

namespace kd::app {

namespace {

// Reads the event name for both emit services; a name that is malformed or kept for the shell ends
// the call before anything is sent.
Result<std::string> event_name(const Args& args) {
  auto name = KD_TRY(args.string("event"));
  if (!platform::is_valid_event_name(name)) return fail("invalid event name `" + name + "`");
  if (platform::is_native_event(name)) return fail("event `" + name + "` is reserved for the shell");
  return name;
}

// Gives the payload as compact JSON text. A payload that is missing or cannot be read is sent as
// null and does not refuse the event.
std::string payload_text(const Args& args) {
  auto payload = args.optional_value("payload");
  if (!payload || !*payload) return "null";
  return json::to_compact(**payload);
}

Reply run_simple_service(Services& services, const Call& call, std::string_view service) {
  Args args(call);
  auto& shell = services.shell();
  if (service == "event:emit" || service == "event:emit_to") {
    std::string target;
    if (service == "event:emit_to") target = KD_TRY_REPLY(args.string("target"));
    const std::string name = KD_TRY_REPLY(event_name(args));
    std::string payload = payload_text(args);
    if (service == "event:emit") {
      shell.emit_all(name, payload);
    } else {
      (void)shell.emit_to(target, name, payload);  // no such window: nobody receives it
    }
    return Reply::null();
  }
  if (service == "app:info") {
    json::Value info = json::Value::object();
    info["name"] = services.config().product_name;
    info["version"] = services.config().version;
    info["identifier"] = services.config().identifier;
    return Reply::json(info);
  }
  if (service == "window:set_title") {
    return from_result(shell.set_window_title(call.window, KD_TRY_REPLY(args.string("title"))));
  }
  if (service == "window:set_always_on_top") {
    return from_result(shell.set_always_on_top(call.window, KD_TRY_REPLY(args.boolean("alwaysOnTop"))));
  }
  if (service == "window:start_dragging") return from_result(shell.start_dragging(call.window));
  if (service == "window:set_tooltips") {
    return from_result(shell.set_tooltips_shown(call.window, KD_TRY_REPLY(args.boolean("shown"))));
  }
  if (service == "menu:set_app_labels") {
    if (call.window != "main") return Reply::error("the application menu belongs to the window `main`");
    platform::AppMenuLabels labels;
    // Reads the three required texts in turn. The first one missing ends the call before
    // relabel_app_menu, so no partly filled labels are passed on.
    for (auto [key, field] : {std::pair{"title", &labels.title}, {"about", &labels.about}, {"quit", &labels.quit}}) {
      *field = KD_TRY_REPLY(args.string(key));
    }
    labels.language = KD_TRY_REPLY(args.optional_string("language")).value_or("");
    return from_result(shell.relabel_app_menu(labels));
  }
  // Must stay below the named window services, as the prefix matches them too. The 7 is the length
  // of `window:`, so `window:hide` gives the action `hide`.
  if (service.starts_with("window:")) {
    return from_result(shell.window_action(call.window, service.substr(7)));
  }
  if (service == "opener:open_url") {
    const std::string url = KD_TRY_REPLY(args.string("url"));
    if (!platform::allowed_opener_url(url)) return Reply::error("Not allowed to open url " + url);
    return from_result(services.opener().open_url(url));
  }
  // process:restart
  return from_result(shell.restart());
}

}  // namespace

// Base64 turns 64 MiB of files into about 85.3 MiB of text, which fits into the 128 MiB for events
// with room for the JSON around it.
std::size_t shell_service_body_limit(std::string_view service) {
  if (service == "event:emit" || service == "event:emit_to") return 128ull * 1024 * 1024;
  return kDefaultBodyLimit;
}

void run_shell_service(Services& services, Call call, ReplyFn reply) {
  // Needs a name that starts with the prefix: `shell:app:info` gives `app:info`. It is a copy
  // because `call` is moved away below while views of the service name are still in use.
  const std::string service = call.name.substr(kShellServicePrefix.size());
  const bool simple = service == "event:emit" || service == "event:emit_to" || service == "app:info" ||
                      service == "window:minimize" || service == "window:hide" || service == "window:close" ||
                      service == "window:toggle_maximize" || service == "window:set_title" ||
                      service == "window:set_always_on_top" || service == "window:start_dragging" ||
                      service == "window:set_tooltips" ||
                      service == "menu:set_app_labels" ||
                      service == "opener:open_url" || service == "process:restart";
  // Comes before the grants, so an unknown name is answered as not found and not as forbidden.
  if (!simple && !is_platform_service(service)) return reply(Reply::error(not_found_text(call.name)));
  if (!config::window_may_use(services.config(), call.window, service)) {
    return reply(Reply::error("shell service `" + service + "` is not allowed for window `" + call.window + "`"));
  }
  if (!simple) return run_platform_service(services, service, std::move(call), std::move(reply));
  reply(run_simple_service(services, call, service));
}

}  // namespace kd::app
