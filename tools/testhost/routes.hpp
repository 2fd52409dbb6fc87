#pragma once
// What the test host serves on its origin http://127.0.0.1:<port>:
//   GET  /...                      files of the served folder; HTML with the program's content
//                                  security policy
//   POST /ipc/<command>            the command channel (the program's dispatcher); header
//                                  x-kelpdawn-window-token names the calling window
//   GET  /events                   the window's events as an event stream (same token; resumes
//                                  after Last-Event-ID)
//   GET  /asset/<path>, /cloudasset/<path>   the program's "asset" and "cloudasset" request functions
//   /control/...                   the control API (header x-kelpdawn-control-token; see routes.cpp)
// Every request must name the host itself (Host "127.0.0.1:<port>"); an Origin other than the
// host's own, or a missing or unknown token, is refused with 403 before anything runs.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/channel/dispatcher.hpp"
#include "app/state/services.hpp"
#include "core/json.hpp"
#include "http_server.hpp"
#include "platform/fake/fake_pasteboard.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/fake/fake_services.hpp"
#include "test_shell.hpp"

namespace kd::testhost {

struct HostParts {
  TestShell* shell = nullptr;
  app::Services* services = nullptr;
  app::Dispatcher* dispatcher = nullptr;
  platform::fake::FakeOpener* opener = nullptr;
  platform::fake::FakeDeepLinks* deep_links = nullptr;
  platform::fake::FakePasteboard* pasteboard = nullptr;
  platform::fake::FakeDialogs* dialogs = nullptr;
  platform::fake::FakePageClipboard* page_clipboard = nullptr;
  std::filesystem::path root;  // the folder served
  std::string control_token;
  std::string cloud_web_url;
  std::string release_page_url;
};

class Routes {
 public:
  explicit Routes(HostParts parts) : p_(std::move(parts)) {}
  void set_port(std::uint16_t port);
  void handle(HttpRequest& request, HttpExchange& exchange);

 private:
  std::string origin() const { return origin_; }
  void page(HttpRequest& request, HttpExchange& exchange);
  void ipc(HttpRequest& request, HttpExchange& exchange, const std::string& window);
  void events(HttpRequest& request, HttpExchange& exchange, const std::string& window);
  void media(HttpRequest& request, HttpExchange& exchange, const std::string& scheme);
  void control(HttpRequest& request, HttpExchange& exchange);
  json::Value open_window(const std::string& label, const std::string& page, bool canvas_input = false);
  json::Value state() const;
  std::optional<std::string> window_of(const HttpRequest& request) const;
  void log_call(const std::string& name, const std::string& window, const platform::Headers& headers,
                const std::string& body, bool json_body);

  HostParts p_;
  std::string origin_;
  std::string host_;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, std::string> tokens_;  // token -> window label
  std::map<std::string, std::string> failing_;  // command -> error text
  std::set<std::string> holding_;
  json::Value calls_ = json::Value::array();
};

}  // namespace kd::testhost
