#pragma once
// The shell's own services that pages call through the command channel under the name
// "shell:<family>:<operation>". Each window may use only what the built-in permission table grants
// it; the collector and unknown windows get only their grants.
//
//   shell:event:emit      {event, payload}          to every window (not the native event names)
//   shell:event:emit_to   {target, event, payload}  to one window
//   shell:app:info        {}                        {name, version, identifier}
//   shell:window:minimize | hide | close | toggle_maximize      on the calling window
//   shell:window:set_title {title}                  on the calling window
//   shell:window:set_always_on_top {alwaysOnTop}    keeps the calling window above others or not
//   shell:window:start_dragging {}                  moves the calling window from its held press
//   shell:window:set_tooltips {shown}               holds the calling window's tooltips off or not
//   shell:menu:set_app_labels {title, about, quit}  the application menu's texts (window "main")
//   shell:opener:open_url {url}                     http, https, mailto and tel only
//   shell:process:restart {}
//   shell:dialog:* | clipboard:* | updater:* | window_state:*   see shell_platform_services.hpp
//
// The reply of a dialog, clipboard or updater call comes later (when the user closes the dialog,
// or from a worker thread); the others reply before run_shell_service returns.
#include <cstddef>
#include <string_view>

#include "app/channel/command.hpp"
#include "app/channel/dispatcher.hpp"

namespace kd::app {

inline constexpr std::string_view kShellServicePrefix = "shell:";

// The largest request body of a shell service (`service` without the prefix): events carry the
// collector's drops (up to 64 MiB of files as data URLs); the rest take at most a text.
std::size_t shell_service_body_limit(std::string_view service);

// `reply` is called exactly once.
void run_shell_service(Services& services, Call call, ReplyFn reply);

}  // namespace kd::app
