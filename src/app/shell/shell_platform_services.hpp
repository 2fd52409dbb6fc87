#pragma once
// The page-facing platform services of the shell, each a family of shell services behind the
// permission table (the main window only, in the built-in table):
//
//   shell:dialog:open     {title?, defaultPath?, directory?, multiple?, filters?: [{name, extensions}]}
//                         -> null (cancelled) | path | [path, ...] (multiple)
//   shell:dialog:save     {title?, defaultPath?, filters?}                   -> null | path
//   shell:dialog:message  {message, title?, kind?: "info"|"warning"|"error", okLabel?}   -> null
//   shell:dialog:confirm  {message, title?, kind?, okLabel?, cancelLabel?}   -> true (OK) | false
//       Replies arrive when the user closes the dialog.
//   shell:clipboard:read_text   {}        -> text | null
//   shell:clipboard:write_text  {text}    -> null
//   shell:clipboard:read_image  {}        -> null | bytes: width and height as 4-byte big-endian
//                                            numbers, then the RGBA pixels
//   shell:updater:check     {timeout?}    -> null | {version, currentVersion, notes, date, rawJson}
//   shell:updater:download  {timeout?}    -> null once downloaded and verified; meanwhile the
//       calling window gets "updater-download-progress" events: {event: "Started", data:
//       {contentLength}}, then {event: "Progress", data: {chunkLength}} (chunks joined at most
//       every 100 ms), and {event: "Finished"} when it succeeded.
//   shell:updater:install   {}            -> null; the interface then restarts the program
//       Time-outs in milliseconds, 1 to 3,600,000 (15,000 for a check and 300,000 for a download
//       when not given).
//   shell:window_state:filename {}                 -> ".window-state.json"
//   shell:window_state:save     {}                 -> null
//   shell:window_state:restore  {label?, flags?}   -> null (the calling window by default; flags:
//       1 size, 2 position, 4 maximized, 32 full screen; all by default)
#include <string_view>

#include "app/channel/command.hpp"
#include "app/channel/dispatcher.hpp"

namespace kd::app {

inline constexpr std::string_view kUpdaterProgressEvent = "updater-download-progress";

// Whether "family:operation" is one of the services above.
bool is_platform_service(std::string_view service);

// Runs one of them (already granted); `reply` is called exactly once, possibly later and from
// another thread.
void run_platform_service(Services& services, std::string_view service, Call call, ReplyFn reply);

void run_dialog_service(Services& services, std::string_view operation, Call call, ReplyFn reply);
void run_clipboard_service(Services& services, std::string_view operation, Call call, ReplyFn reply);
void run_updater_service(Services& services, std::string_view operation, Call call, ReplyFn reply);
void run_window_state_service(Services& services, std::string_view operation, Call call, ReplyFn reply);

}  // namespace kd::app
