// kdtesthost: serves the built interface (or a folder of test pages) to a browser on 127.0.0.1, with
// the program's command channel, media request functions and content security policy, and a
// control API for the tests. Test only; never installed.
//
//   kdtesthost --data DIR [--pages DIR] [--port-file F] [--control-token-file F]
//              [--now UNIX_SECONDS] [--stored-session JSON [--credential TEXT]] [--vault-unavailable]
//              [--cloud URL [--cloud-ca FILE]]
//
// --pages names the folder served (default: the built interface, web/dist of the source tree).
// The port (bound on port 0) is written to --port-file once the host answers, and the control
// API's token to --control-token-file (mode 0600) before that. The other options are kdcall's: the
// data directory, a fixed clock, a stored account session with its credential in the in-memory
// credential store, a locked store, and the cloud service's address with a CA to trust. The
// commands are the program's, on the same fakes as kdcall, plus "test_echo" (replies with what it
// got: the raw body, or the JSON arguments), "test_sink" (replies null) and "test_bytes" ({size}:
// replies that many bytes). SIGTERM, SIGINT or
// POST /control/shutdown end it with status 0. See routes.hpp for what it serves.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/channel/channel.hpp"
#include "app/channel/dispatcher.hpp"
#include "app/state/services.hpp"
#include "app/startup/setup.hpp"
#include "cloud_auth/http_client.hpp"
#include "cloud_auth/vault.hpp"
#include "config/app_config.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "remote/web_page.hpp"
#include "core/files.hpp"
#include "core/random.hpp"
#include "http_server.hpp"
#include "platform/fake/fake_pasteboard.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/fake/fake_services.hpp"
#include "routes.hpp"
#include "setup_inputs.hpp"
#include "test_shell.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: kdtesthost --data DIR [--pages DIR] [--port-file F] [--control-token-file F]\n"
      "                  [--now UNIX_SECONDS] [--stored-session JSON [--credential TEXT]] [--vault-unavailable]\n"
      "                  [--cloud URL [--cloud-ca FILE]]\n",
      stderr);
  return 2;
}

kd::Status write_atomically(const std::string& path, const std::string& text, unsigned mode) {
  return kd::files::atomic_replace(std::filesystem::absolute(path), text, {.mode = mode, .sync_folder = false});
}

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken by one thread with sigwait; every other thread blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string data_dir;
  std::string pages = std::string(KD_SOURCE_DIR) + "/web/dist";
  std::optional<std::string> port_file;
  std::optional<std::string> control_token_file;
  auto vault = std::make_shared<kd::cloud_auth::MemoryVault>();
  std::optional<std::string> stored_session;
  std::optional<std::string> credential;
  std::optional<std::string> cloud_url;
  std::optional<std::string> cloud_ca;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    std::optional<std::string> v;
    if (a == "--vault-unavailable") {
      vault->set_unavailable(true);
      continue;
    }
    v = value();
    if (!v) return usage();
    if (a == "--data") {
      data_dir = *v;
    } else if (a == "--pages") {
      pages = *v;
    } else if (a == "--port-file") {
      port_file = *v;
    } else if (a == "--control-token-file") {
      control_token_file = *v;
    } else if (a == "--now") {
      char* end = nullptr;
      long long seconds = std::strtoll(v->c_str(), &end, 10);
      if (v->empty() || *end != '\0') return usage();
      kd::clock::set_for_tests([seconds] { return static_cast<std::int64_t>(seconds) * 1000; });
    } else if (a == "--stored-session") {
      stored_session = *v;
    } else if (a == "--credential") {
      credential = *v;
    } else if (a == "--cloud") {
      cloud_url = *v;
    } else if (a == "--cloud-ca") {
      cloud_ca = *v;
    } else {
      return usage();
    }
  }
  if (data_dir.empty()) return usage();
  if (credential && !stored_session) return usage();
  if (cloud_ca && !cloud_url) return usage();
  if (stored_session) {
    if (auto stored = kd::testhost::store_session(std::filesystem::absolute(data_dir), *stored_session, credential, *vault);
        !stored) {
      std::fprintf(stderr, "kdtesthost: --stored-session: %s\n", stored.error().c_str());
      return 2;
    }
  }

  kd::testhost::TestShell shell;
  shell.inner().add_window("main");
  kd::platform::fake::FakeSystem system;
  system.data = std::filesystem::absolute(data_dir);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) system.executable = exe;
  system.args = {"kdtesthost"};
  kd::platform::fake::FakeLoginItem login_item;
  kd::platform::fake::FakeOpener opener;
  kd::platform::fake::FakeDeepLinks deep_links;
  kd::platform::fake::FakeUpdater updater;
  kd::platform::fake::FakePasteboard pasteboard;
  kd::platform::fake::FakeDialogs dialogs;
  kd::platform::fake::FakePageClipboard page_clipboard;
  kd::platform::fake::FakeWindowStates window_states;

  kd::app::Services services(kd::config::built_in(),
                             {&shell, &system, &login_item, &opener, &deep_links, &updater, &pasteboard, &dialogs,
                              &page_clipboard, &window_states});
  kd::app::CommandTable table = kd::app::build_command_table();
  table.add("test_echo", kd::app::Threading::task, [](const kd::app::Context&, const kd::app::Call& call) {
    if (call.raw_body) return kd::app::Reply::bytes(*call.raw_body);
    return kd::app::Reply::json(call.args.value_or(kd::json::Value()));
  });
  table.add("test_sink", kd::app::Threading::task,
            [](const kd::app::Context&, const kd::app::Call&) { return kd::app::Reply::null(); });
  table.add("test_bytes", kd::app::Threading::task, [](const kd::app::Context&, const kd::app::Call& call) {
    auto size = kd::app::Args(call).u64("size");
    if (!size || *size > 64ull * 1024 * 1024) return kd::app::Reply::error("size: at most 64 MiB");
    return kd::app::Reply::bytes(std::string(*size, 'x'));
  });
  kd::app::Dispatcher dispatcher(std::move(table), services);
  kd::app::OpenerInputs inputs;
  inputs.allow_asset_folder = [&services](const std::filesystem::path& dir) {
    return services.asset_scope().allow_directory(dir);
  };
  inputs.vault = vault;
  std::string cloud_web_url(kd::cloud_auth::built_in_base_url());
  if (cloud_url) {
    auto http = kd::cloud_auth::cloud_http_config();
    http.base_url = *cloud_url;
    if (cloud_ca) http.ca_file = std::filesystem::absolute(*cloud_ca);
    inputs.cloud_http = std::make_shared<const kd::cloud_auth::HttpConfig>(std::move(http));
    cloud_web_url = *cloud_url;
  }
  auto state = kd::app::run_setup(services, dispatcher, kd::app::default_openers(inputs), {.start_refresh_thread = false});
  if (!state) {
    std::fprintf(stderr, "kdtesthost: setup failed: %s\n", state.error().c_str());
    return 1;
  }
  shell.inner().run_pending();

  kd::testhost::HostParts parts;
  parts.shell = &shell;
  parts.services = &services;
  parts.dispatcher = &dispatcher;
  parts.opener = &opener;
  parts.deep_links = &deep_links;
  parts.pasteboard = &pasteboard;
  parts.dialogs = &dialogs;
  parts.page_clipboard = &page_clipboard;
  parts.root = std::filesystem::absolute(pages);
  parts.control_token = kd::hex_lower(kd::random_bytes(32));
  parts.cloud_web_url = cloud_web_url;
  parts.release_page_url = std::string(kd::remote::release_page_url());
  kd::testhost::Routes routes(parts);
  auto server = kd::testhost::HttpServer::start(
      [&routes](kd::testhost::HttpRequest& request, kd::testhost::HttpExchange& exchange) {
        routes.handle(request, exchange);
      });
  if (!server) {
    std::fprintf(stderr, "kdtesthost: cannot listen: %s\n", server.error().c_str());
    return 1;
  }
  routes.set_port((*server)->port());
  if (control_token_file) {
    if (auto st = write_atomically(*control_token_file, parts.control_token + "\n", 0600); !st) {
      std::fprintf(stderr, "kdtesthost: --control-token-file: %s\n", st.error().c_str());
      return 1;
    }
  }
  if (port_file) {
    if (auto st = write_atomically(*port_file, std::to_string((*server)->port()) + "\n", 0644); !st) {
      std::fprintf(stderr, "kdtesthost: --port-file: %s\n", st.error().c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "kdtesthost: serving %s on http://127.0.0.1:%u\n", parts.root.c_str(),
               static_cast<unsigned>((*server)->port()));

  std::thread([&shell, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    shell.stop();
  }).detach();
  shell.run_main_loop();
  std::fflush(nullptr);
  // Connection threads may still be waiting on commands; end without unwinding them.
  std::_Exit(0);
}
