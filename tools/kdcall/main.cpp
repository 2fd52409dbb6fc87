// kdcall: runs named commands headlessly against a data directory, with fake platform services,
// in one process and in order. Test and development tool; never installed.
//
//   kdcall --data DIR [--window LABEL] [--header name:value ...] [--body-file F] name json [name json ...]
//          [--now UNIX_SECONDS] [--stored-session JSON [--credential TEXT]] [--vault-unavailable]
//          [--cloud URL [--cloud-ca FILE]]
//
// Each call prints one line:
//   {"ok":<reply>}          a JSON reply, exactly as the interface receives it
//   {"ok_bytes":"<base64>"} a raw byte reply, base64-encoded (standard alphabet, padded)
//   {"err":"<text>"}        the error text, as the JSON string the interface receives
// `json` is the call's JSON body (usually an object of arguments); "@PATH" reads that JSON text from
// the file PATH (one argument is limited to 128 KiB; a file is not); "-" sends the --body-file
// contents as a raw body instead. Headers go with every call. --window names the calling window
// (default "main"). A call of desktop_exit ends the run with its exit status.
// The account session uses an in-memory credential store. --now fixes the clock.
// --stored-session {"accountId":..,"sessionId":..,"expiresAt":..} writes "session.json" for this
// device before start-up, and --credential puts that session's credential in the store;
// --vault-unavailable makes every access of the store fail as a locked keychain would.
// --cloud sends the account session's requests to URL instead of the built-in address (an https
// origin, or http://127.0.0.1:<port> for the stand-in cloud service); --cloud-ca trusts that CA.
// The system clipboard is an in-memory one. The pseudo-command kdcall_pasteboard, given in the
// list of calls like a command, replaces its content as another application would and prints
// {"ok":null}: {"text":T[,"html":H]} plain text (with an HTML flavour), {"files":[paths]} a file
// list, {"png":BASE64} an image, {} nothing. The pseudo-command kdcall_scheme
// {"method","url","headers"} sends one "cloudasset" request through the scheme's request function
// and prints {"status","headers","length","sha256"} of its reply. The pseudo-command kdcall_pause
// (any JSON) waits for one line on standard input and prints {"ok":null}: a script can change the
// data folder between two calls of one running program.
// Each line is flushed as soon as its call ends, so a script can act on a reply while a later call
// waits: for the browser sign-in, run cloud_auth_browser_start and cloud_auth_browser_finish in one
// run and let a browser (curl) follow the start's "url" when its line appears
// (tests/browser_login/standin_sign_in.sh does exactly that).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/channel/channel.hpp"
#include "app/channel/dispatcher.hpp"
#include "app/schemes/schemes.hpp"
#include "app/state/services.hpp"
#include "app/startup/setup.hpp"
#include "cloud_auth/http_client.hpp"
#include "cloud_auth/session_files.hpp"
#include "cloud_auth/vault.hpp"
#include "core/clock.hpp"
#include "config/app_config.hpp"
#include "core/digest.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/memory.hpp"
#include "platform/fake/fake_pasteboard.hpp"
#include "platform/fake/fake_platform.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: kdcall --data DIR [--window LABEL] [--header name:value ...] [--body-file F]\n"
      "              [--now UNIX_SECONDS] [--stored-session JSON [--credential TEXT]] [--vault-unavailable]\n"
      "              [--cloud URL [--cloud-ca FILE]]\n"
      "              name json|@FILE|- [name json|@FILE|- ...]\n"
      "pseudo-command (in the list of calls): kdcall_pasteboard {\"text\":T[,\"html\":H]} | {\"files\":[P...]}\n"
      "              | {\"png\":BASE64} | {}   replaces the in-memory clipboard as another application would\n"
      "pseudo-command: kdcall_scheme {\"method\":M,\"url\":\"cloudasset://localhost/...\",\"headers\":{...}|[[n,v]...]}\n"
      "              prints {\"status\",\"headers\",\"length\",\"sha256\"} of the cloudasset reply\n"
      "pseudo-command: kdcall_pause {}   waits for one line on standard input\n",
      stderr);
  return 2;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string line_for(const kd::app::Reply& reply) {
  using Kind = kd::app::Reply::Kind;
  switch (reply.kind) {
    case Kind::json: return "{\"ok\":" + reply.data + "}";
    case Kind::bytes: return "{\"ok_bytes\":\"" + kd::base64_encode(std::string_view(reply.data)) + "\"}";
    case Kind::error: {
      std::string out = "{\"err\":";
      kd::json::write_string(reply.data, out);
      return out + "}";
    }
  }
  return "{}";
}

// Writes "session.json" (and "device.json" when missing) for a stored session given as
// {"accountId","sessionId","expiresAt"}, and puts its credential in the in-memory store.
kd::Status store_session(const std::filesystem::path& data_dir, const std::string& text,
                         const std::optional<std::string>& credential, kd::cloud_auth::MemoryVault& vault) {
  auto value = kd::json::parse(text);
  if (!value || !value->is_object()) return kd::fail("not a JSON object");
  const auto& v = *value;
  if (!v.contains("accountId") || !v["accountId"].is_string() || !v.contains("sessionId") ||
      !v["sessionId"].is_string() || !v.contains("expiresAt") || !v["expiresAt"].is_number_integer()) {
    return kd::fail("expected accountId, sessionId (strings) and expiresAt (integer)");
  }
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  auto folder = kd::cloud_auth::prepare_session_folder(data_dir);
  if (!folder) return kd::fail(folder.error());
  auto device_id = kd::cloud_auth::load_or_create_device_id(folder->folder);
  if (!device_id) return kd::fail(device_id.error());
  kd::cloud_auth::PersistedSession session{v["accountId"].get<std::string>(), v["sessionId"].get<std::string>(),
                                           *device_id, v["expiresAt"].get<std::int64_t>()};
  if (auto written = kd::cloud_auth::write_session_file(folder->folder / kd::cloud_auth::kSessionFile, session);
      !written) {
    return written;
  }
  if (credential) {
    auto ns = kd::cloud_auth::account_namespace(session.account_id);
    if (!ns) return kd::fail(ns.error());
    vault.put_raw(*ns, *device_id, *credential);
  }
  return kd::ok();
}

// The pseudo-command kdcall_pasteboard: another application's content on the in-memory clipboard.
kd::app::Reply set_foreign_clipboard(kd::platform::fake::FakePasteboard& pasteboard, const std::string& text) {
  auto value = kd::json::parse(text);
  if (!value || !value->is_object()) return kd::app::Reply::error("kdcall_pasteboard: expected a JSON object");
  const auto& v = *value;
  auto string_at = [&](const char* key) -> std::optional<std::string> {
    if (!v.contains(key) || !v[key].is_string()) return std::nullopt;
    return v[key].get<std::string>();
  };
  if (v.contains("files")) {
    if (!v["files"].is_array()) return kd::app::Reply::error("kdcall_pasteboard: files must be an array of paths");
    std::vector<std::string> paths;
    for (const auto& p : v["files"]) {
      if (!p.is_string()) return kd::app::Reply::error("kdcall_pasteboard: files must be an array of paths");
      paths.push_back(p.get<std::string>());
    }
    pasteboard.set_foreign_files(std::move(paths));
  } else if (auto png = string_at("png")) {
    auto bytes = kd::base64_decode(*png);
    if (!bytes) return kd::app::Reply::error("kdcall_pasteboard: png must be base64");
    pasteboard.set_foreign_png(std::string(bytes->begin(), bytes->end()));
  } else if (v.contains("text")) {
    auto plain = string_at("text");
    if (!plain) return kd::app::Reply::error("kdcall_pasteboard: text must be a string");
    pasteboard.set_foreign_text(std::move(plain), string_at("html"));
  } else {
    pasteboard.set_foreign_empty();
  }
  return kd::app::Reply::null();
}

// The pseudo-command kdcall_scheme: one request to the "cloudasset" request function, as the web
// view's scheme handler would make it. {"method","url","headers"} where headers is an object of
// name → value or an array of [name, value] pairs (to send a header twice). Prints
// {"status","headers":[[name,value]...],"length","sha256"}: the reply's head and the length and
// SHA-256 of the body, a streamed body drained (a body that ends early shows a shorter length).
kd::app::Reply scheme_request(const kd::app::AppState* state, const std::string& text) {
  auto value = kd::json::parse(text);
  if (!value || !value->is_object()) return kd::app::Reply::error("kdcall_scheme: expected a JSON object");
  const auto& v = *value;
  if (!v.contains("url") || !v["url"].is_string()) return kd::app::Reply::error("kdcall_scheme: url must be a string");
  kd::platform::SchemeRequest request;
  request.method = v.contains("method") && v["method"].is_string() ? v["method"].get<std::string>() : "GET";
  request.uri = v["url"].get<std::string>();
  constexpr std::string_view kPrefix = "cloudasset://localhost";
  if (!std::string_view(request.uri).starts_with(kPrefix)) {
    return kd::app::Reply::error("kdcall_scheme: url must begin with cloudasset://localhost");
  }
  std::string rest = request.uri.substr(kPrefix.size());
  auto query = rest.find('?');
  request.path = rest.substr(0, query);
  if (query != std::string::npos) request.query = rest.substr(query + 1);
  if (v.contains("headers")) {
    const auto& h = v["headers"];
    if (h.is_object()) {
      for (const auto& [name, val] : h.items()) {
        if (!val.is_string()) return kd::app::Reply::error("kdcall_scheme: header values must be strings");
        request.headers.emplace_back(lower(std::string(name)), val.get<std::string>());
      }
    } else if (h.is_array()) {
      for (const auto& pair : h) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
          return kd::app::Reply::error("kdcall_scheme: headers must be [name, value] pairs");
        }
        request.headers.emplace_back(lower(pair[0].get<std::string>()), pair[1].get<std::string>());
      }
    } else {
      return kd::app::Reply::error("kdcall_scheme: headers must be an object or an array");
    }
  }
  auto response = kd::app::cloudasset_response(state, kd::config::page_origin(kd::config::built_in()), request);
  kd::Sha256 digest;
  std::uint64_t length = 0;
  if (response.stream) {
    while (auto piece = response.stream()) {
      if (piece->empty()) break;
      digest.update(*piece);
      length += piece->size();
    }
  } else {
    digest.update(response.body);
    length = response.body.size();
  }
  std::string out;
  kd::json::Writer w(out);
  w.begin_object().member("status", static_cast<std::int64_t>(response.status)).key("headers").begin_array();
  for (const auto& [name, val] : response.headers) w.begin_array().string(name).string(val).end_array();
  w.end_array().member("length", length).member("sha256", digest.finish_hex()).end_object();
  return kd::app::Reply::json_text(std::move(out));
}

}  // namespace

int main(int argc, char** argv) {
  kd::memory::tune_allocator();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string data_dir;
  std::string window = "main";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body_file;
  // The account session's test inputs: its credential store, a session stored before start-up and
  // the credential stored for it.
  auto vault = std::make_shared<kd::cloud_auth::MemoryVault>();
  std::optional<std::string> stored_session;
  std::optional<std::string> credential;
  std::optional<std::string> cloud_url;
  std::optional<std::string> cloud_ca;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--data") {
      auto v = value();
      if (!v) return usage();
      data_dir = *v;
    } else if (a == "--window") {
      auto v = value();
      if (!v) return usage();
      window = *v;
    } else if (a == "--header") {
      auto v = value();
      if (!v) return usage();
      auto colon = v->find(':');
      if (colon == std::string::npos) return usage();
      headers.emplace_back(lower(v->substr(0, colon)), v->substr(colon + 1));
    } else if (a == "--body-file") {
      auto v = value();
      if (!v) return usage();
      body_file = *v;
    } else if (a == "--now") {
      auto v = value();
      if (!v) return usage();
      char* end = nullptr;
      long long seconds = std::strtoll(v->c_str(), &end, 10);
      if (v->empty() || *end != '\0') return usage();
      kd::clock::set_for_tests([seconds] { return static_cast<std::int64_t>(seconds) * 1000; });
    } else if (a == "--stored-session") {
      auto v = value();
      if (!v) return usage();
      stored_session = *v;
    } else if (a == "--credential") {
      auto v = value();
      if (!v) return usage();
      credential = *v;
    } else if (a == "--vault-unavailable") {
      vault->set_unavailable(true);
    } else if (a == "--cloud") {
      cloud_url = value();
      if (!cloud_url) return usage();
    } else if (a == "--cloud-ca") {
      cloud_ca = value();
      if (!cloud_ca) return usage();
    } else {
      break;
    }
  }
  if (data_dir.empty() || i >= args.size() || (args.size() - i) % 2 != 0) return usage();
  if (credential && !stored_session) return usage();
  if (cloud_ca && !cloud_url) return usage();
  if (stored_session) {
    if (auto stored = store_session(std::filesystem::absolute(data_dir), *stored_session, credential, *vault); !stored) {
      std::fprintf(stderr, "kdcall: --stored-session: %s\n", stored.error().c_str());
      return 2;
    }
  }

  std::optional<std::string> body;
  if (body_file) {
    std::ifstream in(*body_file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "kdcall: cannot read %s\n", body_file->c_str());
      return 2;
    }
    body.emplace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  kd::platform::fake::FakeShell shell;
  shell.add_window("main");
  if (window != "main" && !window.empty()) shell.add_window(window);
  kd::platform::fake::FakeSystem system;
  system.data = std::filesystem::absolute(data_dir);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) system.executable = exe;
  system.args = {"kdcall"};
  kd::platform::fake::FakeLoginItem login_item;
  kd::platform::fake::FakeOpener opener;
  kd::platform::fake::FakeDeepLinks deep_links;
  kd::platform::fake::FakeUpdater updater;
  kd::platform::fake::FakePasteboard pasteboard;

  kd::app::Services services(kd::config::built_in(),
                             {&shell, &system, &login_item, &opener, &deep_links, &updater, &pasteboard});
  kd::app::Dispatcher dispatcher(kd::app::build_command_table(), services);
  kd::app::OpenerInputs inputs;
  inputs.allow_asset_folder = [&services](const std::filesystem::path& dir) {
    return services.asset_scope().allow_directory(dir);
  };
  inputs.vault = vault;
  if (cloud_url) {
    auto http = kd::cloud_auth::cloud_http_config();
    http.base_url = *cloud_url;
    if (cloud_ca) http.ca_file = std::filesystem::absolute(*cloud_ca);
    inputs.cloud_http = std::make_shared<const kd::cloud_auth::HttpConfig>(std::move(http));
  }
  auto state = kd::app::run_setup(services, dispatcher, kd::app::default_openers(inputs), {.start_refresh_thread = false});
  if (!state) {
    std::fprintf(stderr, "kdcall: setup failed: %s\n", state.error().c_str());
    return 1;
  }
  shell.run_pending();

  // "@PATH" in place of a call's JSON: the JSON text is the file's content.
  for (std::size_t k = i + 1; k < args.size(); k += 2) {
    if (!args[k].starts_with('@')) continue;
    const std::string path = args[k].substr(1);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "kdcall: cannot read %s\n", path.c_str());
      return 2;
    }
    args[k].assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  for (; i + 1 < args.size(); i += 2) {
    kd::app::Call call;
    call.name = args[i];
    call.window = window;
    call.headers = headers;
    kd::app::Reply reply;
    bool ready = false;
    if (call.name == "kdcall_pasteboard") {
      reply = set_foreign_clipboard(pasteboard, args[i + 1]);
      ready = true;
    } else if (call.name == "kdcall_pause") {
      std::string line;
      std::getline(std::cin, line);
      reply = kd::app::Reply::null();
      ready = true;
    } else if (call.name == "kdcall_scheme") {
      reply = scheme_request(state->get(), args[i + 1]);
      ready = true;
    } else if (args[i + 1] == "-") {
      call.raw_body = body.value_or("");
    } else {
      auto parsed = kd::json::parse(args[i + 1]);
      if (!parsed) {
        reply = kd::app::Reply::error(parsed.error());
        ready = true;
      } else {
        call.args = std::move(*parsed);
      }
    }
    if (!ready) {
      auto promise = std::make_shared<std::promise<kd::app::Reply>>();
      auto future = promise->get_future();
      kd::app::invoke(dispatcher, std::move(call), [promise](kd::app::Reply r) { promise->set_value(std::move(r)); });
      // Main-loop work that the call queues runs here, on this thread, while the call completes.
      while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) shell.run_pending();
      reply = future.get();
    }
    shell.run_pending();
    std::cout << line_for(reply) << '\n' << std::flush;
    if (auto code = shell.exit_code()) return *code;
  }
  return 0;
}
