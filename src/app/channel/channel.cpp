/*
 * Carries a page's request to a command and the command's reply back to the page. handle_ipc()
 * answers preflights, then checks origin, method and body size in that order, builds a Call and
 * hands it to invoke(), which picks a shell service or the dispatcher. The reply returns through a
 * callback, where channel_response() gives it a status, content type and origin header.
 * ipc_body_limit() and handle_ipc() both take the name from command_name(), so the limit applied
 * belongs to the command that runs.
 */
#include "app/channel/channel.hpp"

#include <algorithm>
#include <cctype>

#include "app/state/services.hpp"
#include "app/shell/shell_services.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"

namespace kd::app {

namespace {

void add_cors(platform::SchemeResponse& r, const std::string& origin) {
  r.headers.emplace_back("access-control-allow-origin", origin);
}

}  // namespace

platform::SchemeResponse channel_response(Reply reply, const std::string& origin) {
  platform::SchemeResponse r;
  switch (reply.kind) {
    case Reply::Kind::json:
      r.status = 200;
      r.headers.emplace_back("content-type", "application/json");
      r.body = std::move(reply.data);
      break;
    case Reply::Kind::bytes:
      r.status = 200;
      r.headers.emplace_back("content-type", "application/octet-stream");
      r.body = std::move(reply.data);
      break;
    case Reply::Kind::error:
      r.status = 400;
      r.headers.emplace_back("content-type", "application/json");
      json::write_string(reply.data, r.body);
      break;
  }
  // Errors need the header too, or the page could not read their text across origins.
  add_cors(r, origin);
  return r;
}

namespace {

// The command name of an "ipc" path: "/<name>" percent-decoded (as it stands when not decodable).
std::string command_name(std::string_view path) {
  // One slash is dropped before decoding, so "/shell%3Aevent%3Aemit" gives "shell:event:emit".
  if (path.starts_with('/')) path.remove_prefix(1);
  auto decoded = percent_decode(path);
  return decoded ? *decoded : std::string(path);
}

}  // namespace

bool json_content(const Headers& headers) {
  auto content_type = platform::header_value(headers, "content-type").value_or("");
  std::transform(content_type.begin(), content_type.end(), content_type.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // A prefix test, so "application/json; charset=utf-8" counts; a missing header became "" above
  // and means a raw body.
  return content_type.starts_with("application/json");
}

std::size_t ipc_body_limit(const Dispatcher& dispatcher, std::string_view path) {
  const std::string name = command_name(path);
  if (name.starts_with(kShellServicePrefix)) return shell_service_body_limit(name.substr(kShellServicePrefix.size()));
  const Command* command = dispatcher.table().find(name);
  return command != nullptr ? command->body_limit : kUnknownCommandBodyLimit;
}

platform::SchemeResponse ipc_body_too_large(Dispatcher& dispatcher) {
  auto r = platform::SchemeResponse::text(413, "payload too large");
  add_cors(r, config::page_origin(dispatcher.services().config()));
  return r;
}

void invoke(Dispatcher& dispatcher, Call call, ReplyFn reply) {
  if (call.name.starts_with(kShellServicePrefix)) {
    run_shell_service(dispatcher.services(), std::move(call), std::move(reply));
    return;
  }
  // The name is copied because the call is moved away before the not-found text needs it; reply is
  // passed on without a move for the same reason.
  std::string name = call.name;
  if (!dispatcher.dispatch(std::move(call), reply)) reply(Reply::error(not_found_text(name)));
}

void handle_ipc(Dispatcher& dispatcher, platform::SchemeRequest request, platform::Responder respond) {
  const std::string origin = config::page_origin(dispatcher.services().config());
  if (request.method == "OPTIONS") {
    platform::SchemeResponse r;
    r.status = 204;
    add_cors(r, origin);
    r.headers.emplace_back("access-control-allow-methods", "POST");
    r.headers.emplace_back("access-control-allow-headers", "*");
    // In seconds: the browser may reuse this preflight answer for up to a day.
    r.headers.emplace_back("access-control-max-age", "86400");
    respond(std::move(r));
    return;
  }
  // Only our own pages may call: a request that names another origin is refused.
  if (auto from = platform::header_value(request.headers, "origin"); from && *from != origin) {
    respond(platform::SchemeResponse::text(403, "forbidden"));
    return;
  }
  if (request.method != "POST") {
    respond(platform::SchemeResponse::text(405, "method not allowed"));
    return;
  }

  if (request.body && request.body->size() > ipc_body_limit(dispatcher, request.path)) {
    respond(ipc_body_too_large(dispatcher));
    return;
  }
  Call call;
  call.name = command_name(request.path);
  call.headers = std::move(request.headers);
  call.window = std::move(request.window);

  std::string body = request.body ? std::move(*request.body) : std::string();
  if (json_content(call.headers)) {
    if (body.empty()) {
      // This test comes before the one for JsonBody::own, so with an empty body such a command
      // gets an empty object in args and no raw_body.
      call.args = json::Value::object();
    } else if (const Command* command = dispatcher.table().find(call.name);
               command != nullptr && command->json_body == JsonBody::own) {
      // Handed over unread, its JSON content type kept in the headers.
      call.raw_body = std::move(body);
    } else {
      auto parsed = json::parse(body);
      if (!parsed) {
        respond(channel_response(Reply::error(parsed.error()), origin));
        return;
      }
      call.args = std::move(*parsed);
    }
  } else {
    call.raw_body = std::move(body);
  }

  // The reply may come after this function has returned, so the callback holds its own copy of the
  // origin and a share of the responder. respond is moved from here on, so early refusals belong
  // above.
  auto shared = std::make_shared<platform::Responder>(std::move(respond));
  invoke(dispatcher, std::move(call),
         [shared, origin](Reply reply) { (*shared)(channel_response(std::move(reply), origin)); });
}

}  // namespace kd::app
