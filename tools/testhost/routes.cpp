/*
 * Requests enter through handle, which checks the Host header, picks a route by path prefix and
 * demands a control or window token where the route needs one. Channel calls, pages and media
 * become the program's own scheme requests, and answer_of turns their callback answers into a
 * blocking wait. open_window issues the tokens that window_of maps back to labels, so it comes
 * before a page's first command or event stream. Control routes drive the fakes and fill the
 * override tables that ipc consults before the dispatcher. One mutex guards tokens, overrides and
 * the call log; set_port must run before requests are served.
 */
#include "routes.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>

#include "app/channel/channel.hpp"
#include "app/schemes/schemes.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/random.hpp"
#include "platform/page_flag.hpp"
#include "setup_inputs.hpp"

// Control API (POST with a JSON body unless noted; replies JSON):
//   POST /control/windows {label, page?, canvasInput?}  opens a window: a fresh token (the window's
//        earlier one stops working) -> {label, token, url, host: the page flag's values, script}
//   GET  /control/state      windows (label, shown), window actions, titles, opened addresses,
//                            events sent, exit status, restarts, dialogs shown and open, page clipboard
//   GET  /control/calls      the call log: {name, window, headers, args | rawBytes (+ raw base64 up to
//                            64 KiB)}; POST /control/calls/clear empties it
//   POST /control/quit-request            what the menu's Quit does (show main, "desktop-quit-request")
//   POST /control/close-request {label?}  the close button ("desktop-close-request" to "main")
//   POST /control/deep-links {links}      links handed over by a second launch
//   POST /control/dialog {kind, paths? | path? | cancel? | ok?}  answers the oldest open dialog
//        (waits up to 10 s for one): "open" with paths or cancel, "save" with path or cancel,
//        "message" (closes it), "confirm" with ok -> {answered}
//   POST /control/pasteboard {...}        another application's clipboard content (as kdcall)
//   POST /control/page-clipboard {text, image?: {width, height, rgba: base64}}  the pages' clipboard
//        text (null empties it) and image (absent empties it)
//   POST /control/commands {name, fail?: text | null, reply?: JSON, hold?: bool}  makes a command
//        fail with the text, or answer the JSON without running (reply null runs it again), or
//        holds its calls until released (hold false)
//   POST /control/updater {release?: {version, notes?, date?, rawJson?} | null, checkFailure?,
//        contentLength?, chunks?: [bytes], downloadFailure?, installFailure?, holdDownload?}
//        scripts the updater (see scripted_updater.hpp); POST /control/updater/release lets a held
//        download finish. /control/state reports it as "updater": {steps, installs, held}
//   POST /control/shutdown                ends the test host (status 0)

namespace kd::testhost {

namespace {

// Header names are compared with these constants byte for byte in log_call and ipc, so both must
// stay lower case like the names they are matched against.
constexpr std::string_view kWindowTokenHeader = "x-kelpdawn-window-token";
constexpr std::string_view kControlTokenHeader = "x-kelpdawn-control-token";
// A held command goes on by itself after this time, as if it had been released, so a test that
// forgets the release does not block the request for good.
constexpr auto kHoldLimit = std::chrono::minutes(5);
// This limit starts only once a hold is over: a command held for the full 5 minutes can still wait
// 10 more for its answer, 15 in all.
constexpr auto kReplyLimit = std::chrono::minutes(10);

// Differences are gathered over the whole length instead of stopping at the first one, so the time
// taken does not tell how many leading characters matched. Only a length mismatch returns early.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

platform::SchemeResponse json_response(const json::Value& value, int status = 200) {
  return platform::SchemeResponse::text(status, json::to_compact(value), "application/json");
}

platform::SchemeResponse forbidden() { return platform::SchemeResponse::text(403, "forbidden"); }

// Waits for the one response of a scheme handler.
platform::SchemeResponse answer_of(const std::function<void(platform::Responder)>& start) {
  // Promise and flag are shared with the callback because a handler may answer after the wait
  // below has given up and this frame is gone.
  auto promise = std::make_shared<std::promise<platform::SchemeResponse>>();
  auto future = promise->get_future();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  start([promise, answered](platform::SchemeResponse r) {
    // A second set_value on a promise throws, so the first answer sets the flag and later ones are
    // dropped.
    if (!answered->exchange(true)) promise->set_value(std::move(r));
  });
  // This function keeps its own reference to the promise, so a handler that drops the responder
  // without calling it ends in this 504 after the full limit, not in a broken-promise exception.
  if (future.wait_for(kReplyLimit) != std::future_status::ready) {
    return platform::SchemeResponse::text(504, "no answer");
  }
  return future.get();
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  // The size bound is 268,435,456 bytes (256 MiB). The reason for a failure is dropped here, so
  // callers see a missing file and an unreadable one alike.
  auto bytes = files::read_file_no_follow(path, 256ull * 1024 * 1024);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// Both strings are written without the mutex and read by the request methods, so this belongs
// before serving starts. origin_ is built from host_, which therefore has to be set first.
void Routes::set_port(std::uint16_t port) {
  host_ = "127.0.0.1:" + std::to_string(port);
  origin_ = "http://" + host_;
}

std::optional<std::string> Routes::window_of(const HttpRequest& request) const {
  auto token = platform::header_value(request.headers, kWindowTokenHeader);
  if (!token) return std::nullopt;
  std::lock_guard lock(mutex_);
  // The map is keyed by token, but it is scanned with same_token instead of looked up, so that the
  // comparison stays independent of where two tokens differ.
  for (const auto& [known, label] : tokens_) {
    if (same_token(known, *token)) return label;
  }
  return std::nullopt;
}

void Routes::handle(HttpRequest& request, HttpExchange& exchange) {
  // Only requests addressed to this host by its own name (no DNS name can lead here).
  if (platform::header_value(request.headers, "host") != host_) return (void)exchange.send(forbidden());
  auto from = platform::header_value(request.headers, "origin");
  const std::string& path = request.path;
  if (path.starts_with("/control/")) {
    // Pages never reach the control API: no Origin at all, and its own token.
    auto token = platform::header_value(request.headers, kControlTokenHeader);
    if (from || !token || !same_token(*token, p_.control_token)) return (void)exchange.send(forbidden());
    return control(request, exchange);
  }
  if (path.starts_with("/ipc/") || path == "/events") {
    // An absent Origin passes here, since not every request carries one; the window token is still
    // required. The control branch above is stricter and refuses even this host's own origin.
    if (from && *from != origin_) return (void)exchange.send(forbidden());
    auto window = window_of(request);
    if (!window) return (void)exchange.send(forbidden());
    if (path == "/events") return events(request, exchange, *window);
    return ipc(request, exchange, *window);
  }
  if (path.starts_with("/asset/")) return media(request, exchange, "asset");
  if (path.starts_with("/cloudasset/")) return media(request, exchange, "cloudasset");
  page(request, exchange);
}

void Routes::page(HttpRequest& request, HttpExchange& exchange) {
  platform::SchemeRequest req;
  req.method = request.method;
  req.uri = origin_ + request.target;
  req.path = request.path;
  req.query = request.query;
  req.headers = request.headers;
  // The file's bytes live outside the lambda so that they outlast the lookup call that read them.
  // A second lookup in the same request overwrites them.
  std::string holder;
  const std::filesystem::path root = p_.root;
  app::PageLookup lookup = [&holder, root](std::string_view path) -> std::optional<app::PageFile> {
    if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return std::nullopt;
    std::filesystem::path relative(std::string(path.substr(1)));
    for (const auto& part : relative) {
      if (part == ".." || part == ".") return std::nullopt;
    }
    auto file = root / relative;
    auto bytes = read_file(file);
    if (!bytes) return std::nullopt;
    holder = std::move(*bytes);
    std::string mime = platform::mime_for_path(file);
    // Only these three exact types get a charset; others, such as images, keep the type as
    // mime_for_path gave it.
    if (mime == "text/html" || mime == "text/javascript" || mime == "text/css") mime += "; charset=utf-8";
    return app::PageFile{mime, holder};
  };
  exchange.send(answer_of([&](platform::Responder respond) {
    app::handle_page_from(p_.services->config(), lookup, req, respond);
  }));
}

// Called by ipc before a hold or a scripted answer applies, so the log also lists calls that are
// still held or that never reach the dispatcher. The entry is built without the lock, which is
// taken only to append it.
void Routes::log_call(const std::string& name, const std::string& window, const platform::Headers& headers,
                      const std::string& body, bool json_body) {
  json::Value entry = json::Value::object();
  entry["name"] = name;
  entry["window"] = window;
  json::Value h = json::Value::object();
  for (const auto& [k, v] : headers) {
    // The window token stays out of the log. A header name that occurs twice keeps just its last
    // value, because the entry is a JSON object.
    if (k == kWindowTokenHeader) continue;
    h[k] = v;
  }
  entry["headers"] = std::move(h);
  if (json_body) {
    // An empty body is logged as an empty object, while a body that fails to parse is logged as
    // null, so the two can be told apart.
    auto parsed = body.empty() ? Result<json::Value>(json::Value::object()) : json::parse(body);
    entry["args"] = parsed ? *parsed : json::Value();
  } else {
    entry["rawBytes"] = body.size();
    // The byte count is always kept, the content only up to 65,536 bytes: a body of 70,000 bytes
    // leaves rawBytes and no raw.
    if (body.size() <= 64 * 1024) entry["raw"] = base64_encode(std::string_view(body));
  }
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(entry));
}

// Logs the call, waits out a hold, then either answers from the overrides or hands a rebuilt
// request to the dispatcher. The wait blocks the calling thread, so the control request that
// releases it has to be served on another one.
void Routes::ipc(HttpRequest& request, HttpExchange& exchange, const std::string& window) {
  // Skips the 5 characters of "/ipc/". The decoded name serves the log and the overrides, while
  // the dispatcher gets the raw form further down; a name that cannot be decoded is used as it
  // came.
  std::string raw_name = request.path.substr(5);
  auto decoded = percent_decode(raw_name);
  std::string name = decoded ? *decoded : raw_name;
  auto content_type = platform::header_value(request.headers, "content-type").value_or("");
  bool json_body = content_type.starts_with("application/json");
  log_call(name, window, request.headers, request.body, json_body);

  std::optional<std::string> failure;
  std::optional<std::string> scripted;
  {
    std::unique_lock lock(mutex_);
    // The wait gives up the mutex while it sleeps, so other calls and the control routes carry on.
    // Its result is ignored because a timeout is treated like a release.
    released_.wait_for(lock, kHoldLimit, [&] { return !holding_.contains(name); });
    // The overrides are read after the hold, under the same lock, so a failure or reply set while
    // the call was held still applies to it.
    if (auto it = failing_.find(name); it != failing_.end()) failure = it->second;
    if (auto it = replying_.find(name); it != replying_.end()) scripted = it->second;
  }
  if (failure || scripted) {
    // A scripted failure wins when a command has both a failure and a reply.
    auto reply = failure ? app::Reply::error(*failure) : app::Reply::json_text(*scripted);
    auto r = app::channel_response(reply, origin_);
    for (auto& [k, v] : r.headers) {
      if (k == "access-control-allow-origin") v = origin_;
    }
    return (void)exchange.send(r);
  }

  platform::SchemeRequest req;
  req.method = request.method;
  req.uri = origin_ + request.target;
  req.path = "/" + raw_name;
  req.query = request.query;
  // The values are moved out of the request, so the logging and the content type lookup above must
  // come first. The window travels in req.window instead of its token, and origin and host were
  // already checked in handle.
  for (auto& [k, v] : request.headers) {
    if (k == kWindowTokenHeader || k == "origin" || k == "host") continue;
    req.headers.emplace_back(k, std::move(v));
  }
  req.body = std::move(request.body);
  req.window = window;
  auto response = answer_of([&](platform::Responder respond) {
    app::handle_ipc(*p_.dispatcher, std::move(req), std::move(respond));
  });
  // The program answers for its page origin; here the pages have this host's origin.
  for (auto& [k, v] : response.headers) {
    if (k == "access-control-allow-origin") v = origin_;
  }
  exchange.send(response);
}

void Routes::events(HttpRequest& request, HttpExchange& exchange, const std::string& window) {
  if (request.method != "GET") return (void)exchange.send(platform::SchemeResponse::text(405, "method not allowed"));
  // A new stream starts after the last event marked as delivered to this window. A Last-Event-ID
  // header overrides that, so a reconnecting reader can go back to the id it really saw.
  std::uint64_t after = p_.shell->delivered(window);
  if (auto last = platform::header_value(request.headers, "last-event-id")) {
    try {
      after = std::stoull(*last);
    } catch (...) {
    }
  }
  // The subscription number lets this loop notice that it is no longer the window's current
  // reader, at which point it ends instead of competing for events.
  const std::uint64_t subscription = p_.shell->subscribe(window);
  if (!exchange.start_stream(200, {{"content-type", "text/event-stream"}})) return;
  if (!exchange.write(": connected\n\n")) return;
  while (p_.shell->current(window, subscription)) {
    auto events = p_.shell->wait_events(window, subscription, after, std::chrono::seconds(10));
    // Asked again after the wait, because the subscription may have been replaced during it;
    // without this the old stream could take events meant for the new one.
    if (!p_.shell->current(window, subscription)) return;
    if (events.empty()) {
      // A line starting with a colon is a comment in the event stream format, so pages see no
      // event. The write also reveals a closed connection while nothing is happening.
      if (!exchange.write(": keep-alive\n\n")) return;
      continue;
    }
    // A reader that went away (its page reloading) would take the events into a connection no one
    // reads; they stay for the page's next reader instead.
    if (exchange.peer_closed()) return;
    for (const auto& e : events) {
      // Each event is marked only after its write succeeded, so a failed write leaves it and the
      // later ones for the next reader. The blank line ends the event, and the id is what a
      // browser sends back as Last-Event-ID.
      if (!exchange.write("id: " + std::to_string(e.id) + "\ndata: " + e.data + "\n\n")) return;
      p_.shell->mark_delivered(window, e.id);
      after = e.id;
    }
  }
}

void Routes::media(HttpRequest& request, HttpExchange& exchange, const std::string& scheme) {
  platform::SchemeRequest req;
  req.method = request.method;
  req.uri = scheme + "://localhost" + request.target.substr(scheme.size() + 1);
  req.path = request.path.substr(scheme.size() + 1);
  req.query = request.query;
  req.headers = request.headers;
  exchange.send(answer_of([&](platform::Responder respond) {
    if (scheme == "asset") {
      app::handle_asset(p_.services->asset_scope_handle(), origin_, std::move(req), std::move(respond));
    } else {
      app::handle_cloudasset(p_.dispatcher->state(), origin_, std::move(req), std::move(respond));
    }
  }));
}

// Registers and shows the window before its token exists, then returns what a test needs to load
// the page as that window.
json::Value Routes::open_window(const std::string& label, const std::string& page, bool canvas_input) {
  p_.shell->inner().add_window(label, true);
  p_.shell->show_window(label);
  // 32 random bytes give a token of 64 hex digits.
  std::string token = hex_lower(random_bytes(32));
  {
    std::lock_guard lock(mutex_);
    // Dropping the label's old token and storing the new one happen under one lock, so a label has
    // at most one token at a time. Tokens are checked when a request arrives, so an event stream
    // already open is not cut off by this.
    for (auto it = tokens_.begin(); it != tokens_.end();) {
      it = it->second == label ? tokens_.erase(it) : std::next(it);
    }
    tokens_[token] = label;
  }
  platform::PageFlagValues v;
  v.window_label = label;
  v.product_name = p_.services->config().product_name;
  v.platform = "linux";
  v.channel = origin_ + "/ipc/";
  // The page receives its token as a header to send with channel calls, which is how window_of
  // recognises it.
  v.headers = {{std::string(kWindowTokenHeader), token}};
  // The braces are kept literally as a placeholder; the matching routes in handle are asset and
  // cloudasset.
  v.file_src = origin_ + "/{scheme}/";
  v.event_stream = origin_ + "/events";
  v.cloud_web_url = p_.cloud_web_url;
  v.release_page_url = p_.release_page_url;
  v.support_email = p_.services->config().support_email;
  v.canvas_input = canvas_input;
  json::Value out = json::Value::object();
  out["label"] = label;
  out["token"] = token;
  // A page given without a leading slash gets one, so "index.html" and "/index.html" lead to the
  // same URL.
  out["url"] = origin_ + (page.starts_with('/') ? page : "/" + page);
  out["origin"] = origin_;
  out["host"] = *json::parse(platform::page_flag_host_json(v));
  out["script"] = platform::page_flag_script(v);
  return out;
}

// The parts are read one after another without a common lock, so a change made meanwhile can show
// in one field and not yet in another.
json::Value Routes::state() const {
  auto& inner = p_.shell->inner();
  json::Value out = json::Value::object();
  json::Value windows = json::Value::array();
  for (const auto& label : inner.window_labels()) windows.push_back({{"label", label}, {"shown", inner.shown(label)}});
  out["windows"] = std::move(windows);
  out["actions"] = inner.window_actions();
  json::Value titles = json::Value::array();
  for (const auto& [label, title] : p_.shell->titles()) titles.push_back({{"window", label}, {"title", title}});
  out["titles"] = std::move(titles);
  out["opened"] = p_.opener->opened();
  json::Value events = json::Value::array();
  for (const auto& e : inner.events()) {
    // An event without a payload is reported as null, and so is one whose payload does not parse.
    auto payload = json::parse(e.payload.empty() ? "null" : e.payload);
    events.push_back({{"window", e.window}, {"event", e.event}, {"payload", payload ? *payload : json::Value()}});
  }
  out["events"] = std::move(events);
  auto code = p_.shell->exit_code();
  // Stays null until the shell has an exit code, which keeps "still running" distinct from status
  // 0.
  out["exit"] = code ? json::Value(*code) : json::Value();
  out["restarts"] = inner.restarts();
  json::Value dialogs = json::Value::array();
  for (const auto& d : p_.dialogs->shown()) {
    using Kind = platform::fake::FakeDialogs::Kind;
    const char* kind = d.kind == Kind::open ? "open" : d.kind == Kind::save ? "save" : d.kind == Kind::message ? "message" : "confirm";
    json::Value entry = {{"kind", kind}, {"parent", d.parent}};
    if (d.kind == Kind::open) entry["title"] = d.open.title;
    if (d.kind == Kind::save) entry["title"] = d.save.title, entry["defaultPath"] = d.save.default_path;
    if (d.kind == Kind::message || d.kind == Kind::confirm) {
      entry["title"] = d.message.title;
      entry["message"] = d.message.message;
      entry["okLabel"] = d.message.ok_label;
      entry["cancelLabel"] = d.message.cancel_label;
      entry["level"] = d.message.kind == platform::MessageKind::info      ? "info"
                       : d.message.kind == platform::MessageKind::warning ? "warning"
                                                                          : "error";
    }
    dialogs.push_back(std::move(entry));
  }
  out["dialogs"] = std::move(dialogs);
  out["openDialogs"] = p_.dialogs->open_count();
  auto text = p_.page_clipboard->text();
  out["pageClipboard"] = text ? json::Value(*text) : json::Value();
  out["updater"] = p_.updater ? p_.updater->state() : json::Value();
  return out;
}

// The two reads are answered first; whatever else is not a POST gets 405, even on an unknown path.
// An unmatched POST falls through to the 404 at the end.
void Routes::control(HttpRequest& request, HttpExchange& exchange) {
  const std::string& path = request.path;
  if (request.method == "GET" && path == "/control/state") return (void)exchange.send(json_response(state()));
  if (request.method == "GET" && path == "/control/calls") {
    // The log is turned into text under the lock, since ipc may be appending to it for another
    // request.
    std::lock_guard lock(mutex_);
    return (void)exchange.send(json_response(calls_));
  }
  if (request.method != "POST") return (void)exchange.send(platform::SchemeResponse::text(405, "method not allowed"));
  auto parsed = json::parse(request.body.empty() ? "{}" : request.body);
  if (!parsed || !parsed->is_object()) return (void)exchange.send(platform::SchemeResponse::text(400, "expected a JSON object"));
  const json::Value& body = *parsed;
  // A value of the wrong type counts as absent and gives the fallback, so a numeric label opens
  // "main", while an empty string is kept and refused below.
  auto string_at = [&](const char* key, std::string fallback) {
    return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : fallback;
  };
  auto done = [&](json::Value v = nullptr) { exchange.send(json_response(v)); };

  if (path == "/control/windows") {
    std::string label = string_at("label", "main");
    if (label.empty()) return (void)exchange.send(platform::SchemeResponse::text(400, "label"));
    const bool canvas_input = body.contains("canvasInput") && body["canvasInput"].is_boolean() && body["canvasInput"].get<bool>();
    return done(open_window(label, string_at("page", "/index.html"), canvas_input));
  }
  if (path == "/control/calls/clear") {
    std::lock_guard lock(mutex_);
    calls_ = json::Value::array();
    return done();
  }
  if (path == "/control/quit-request") {
    p_.shell->run_on_main([this] { p_.services->request_quit(); });
    return done();
  }
  if (path == "/control/close-request") {
    std::string label = string_at("label", "main");
    p_.shell->run_on_main([this, label] { (void)p_.shell->emit_to(label, platform::kCloseRequestEvent, "null"); });
    return done();
  }
  if (path == "/control/deep-links") {
    std::vector<std::string> links;
    if (body.contains("links") && body["links"].is_array()) {
      for (const auto& l : body["links"]) {
        if (l.is_string()) links.push_back(l.get<std::string>());
      }
    }
    // The links are captured by value, so the task does not depend on this request's variables.
    p_.shell->run_on_main([this, links] { p_.deep_links->deliver(links); });
    return done();
  }
  if (path == "/control/dialog") {
    std::string kind = string_at("kind", "");
    bool cancel = body.value("cancel", false);
    // The result is not checked: if no dialog opens in 10 seconds, the answer is still tried and
    // "answered" tells the outcome.
    p_.dialogs->wait_open(1, std::chrono::seconds(10));
    bool answered = false;
    // The lambda writes to locals by reference and the reply reads them right after, so this
    // relies on run_on_main returning only once the lambda has finished. An unknown kind leaves
    // answered false.
    p_.shell->run_on_main([&] {
      if (kind == "open") {
        // An empty optional means cancelled and is also what a request with neither paths nor
        // cancel produces. An empty paths list is different: it answers with a choice of no files.
        std::optional<std::vector<std::string>> paths;
        if (!cancel && body.contains("paths") && body["paths"].is_array()) {
          paths.emplace();
          for (const auto& v : body["paths"]) {
            if (v.is_string()) paths->push_back(v.get<std::string>());
          }
        }
        answered = p_.dialogs->answer_open(std::move(paths));
      } else if (kind == "save") {
        std::optional<std::string> chosen;
        if (!cancel && body.contains("path") && body["path"].is_string()) chosen = body["path"].get<std::string>();
        answered = p_.dialogs->answer_save(std::move(chosen));
      } else if (kind == "message") {
        answered = p_.dialogs->close_message();
      } else if (kind == "confirm") {
        // Cancel wins over ok, so a body with both set to true answers false.
        answered = p_.dialogs->answer_confirm(!cancel && body.value("ok", false));
      }
    });
    return done({{"answered", answered}});
  }
  if (path == "/control/pasteboard") {
    // Takes the raw body and parses it again itself, as the function shares its text input with no
    // parsed form.
    auto reply = set_foreign_clipboard(*p_.pasteboard, request.body);
    if (reply.kind == app::Reply::Kind::error) return (void)exchange.send(platform::SchemeResponse::text(400, reply.data));
    return done();
  }
  if (path == "/control/page-clipboard") {
    std::optional<std::string> text;
    if (body.contains("text") && body["text"].is_string()) text = body["text"].get<std::string>();
    std::optional<platform::RgbaImage> image;
    if (body.contains("image") && body["image"].is_object()) {
      const auto& v = body["image"];
      auto pixels = v.contains("rgba") && v["rgba"].is_string() ? base64_decode(v["rgba"].get<std::string>()) : std::nullopt;
      // The image is checked before either setter runs, so a refused request leaves the page
      // clipboard's text and image as they were.
      if (!pixels || !v.contains("width") || !v["width"].is_number_unsigned() || !v.contains("height") || !v["height"].is_number_unsigned()) {
        return (void)exchange.send(platform::SchemeResponse::text(400, "image: width, height and rgba (base64)"));
      }
      image = platform::RgbaImage{v["width"].get<std::uint32_t>(), v["height"].get<std::uint32_t>(), std::string(pixels->begin(), pixels->end())};
    }
    p_.page_clipboard->set_text(std::move(text));
    p_.page_clipboard->set_image(std::move(image));
    return done();
  }
  if (path == "/control/commands") {
    std::string name = string_at("name", "");
    if (name.empty()) return (void)exchange.send(platform::SchemeResponse::text(400, "name"));
    {
      // The keys of one request change under a single lock, so ipc never sees half of them. A key
      // left out keeps its earlier setting: releasing a hold with only name and hold leaves a
      // scripted failure in place.
      std::lock_guard lock(mutex_);
      if (body.contains("fail")) {
        if (body["fail"].is_string()) {
          failing_[name] = body["fail"].get<std::string>();
        } else {
          failing_.erase(name);
        }
      }
      if (body.contains("reply")) {
        if (body["reply"].is_null()) {
          replying_.erase(name);
        } else {
          replying_[name] = json::to_compact(body["reply"]);
        }
      }
      if (body.contains("hold")) {
        if (body["hold"].is_boolean() && body["hold"].get<bool>()) {
          holding_.insert(name);
        } else {
          holding_.erase(name);
        }
      }
    }
    // Wakes the held calls of all commands; each checks its own name again and sleeps on if that
    // is still held.
    released_.notify_all();
    return done();
  }
  // Without an updater these two paths are not matched and end in the 404.
  if (path == "/control/updater" && p_.updater) {
    if (auto st = p_.updater->set_script(body); !st) return (void)exchange.send(platform::SchemeResponse::text(400, st.error()));
    return done();
  }
  if (path == "/control/updater/release" && p_.updater) {
    p_.updater->release_download();
    return done();
  }
  if (path == "/control/shutdown") {
    // The reply goes out before the shell is told to stop, so the caller gets its answer first.
    done();
    p_.shell->stop();
    return;
  }
  exchange.send(platform::SchemeResponse::text(404, "not found"));
}

}  // namespace kd::testhost
