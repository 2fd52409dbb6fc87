#pragma once
// The command channel as the web views reach it: POST "ipc://localhost/<command>" with a JSON body
// (content type application/json) or a raw body, plus headers. A JSON reply is 200 with
// application/json, raw bytes 200 with application/octet-stream, an error 400 whose body is the
// error text as a JSON string. The calling window is the web view that sent the request.
//
// Names beginning with "shell:" are the shell's own services ("shell:event:emit", ...), granted
// per window by the built-in permission table.
#include "app/channel/dispatcher.hpp"
#include "platform/scheme.hpp"

namespace kd::app {

// The largest body an "ipc" request for `path` ("/<command>", percent-encoded) may carry: the
// command's own limit, a shell service's, or a small one for a name that is neither. The shell
// refuses a longer body (by its declared length before reading it, or as it arrives) with 413.
std::size_t ipc_body_limit(const Dispatcher& dispatcher, std::string_view path);
// The refusal of such a body: 413 "payload too large", readable by the calling page.
platform::SchemeResponse ipc_body_too_large(Dispatcher& dispatcher);

// Whether request headers name a JSON body (content type "application/json…", any case).
bool json_content(const Headers& headers);
// Answers one "ipc" request through the dispatcher.
void handle_ipc(Dispatcher& dispatcher, platform::SchemeRequest request, platform::Responder respond);

// Runs one call: a shell service or a command. Not-found and permission failures are replies too.
void invoke(Dispatcher& dispatcher, Call call, ReplyFn reply);

// The response the channel gives for a reply.
platform::SchemeResponse channel_response(Reply reply, const std::string& origin);

}  // namespace kd::app
