#pragma once
// A shell on fake platform services with the real command table, as kdcall builds it.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "app/state/app_state.hpp"
#include "app/channel/channel.hpp"
#include "app/channel/dispatcher.hpp"
#include "app/startup/openers_session.hpp"
#include "app/state/services.hpp"
#include "app/startup/setup.hpp"
#include "cloud_auth/runtime.hpp"
#include "cloud_auth/vault.hpp"
#include "config/app_config.hpp"
#include "core/result.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/temp_files.hpp"

namespace kd::test {

using test_support::TempDir;

struct Harness {
  platform::fake::FakeShell shell;
  platform::fake::FakeSystem system;
  platform::fake::FakeLoginItem login_item;
  platform::fake::FakeOpener opener;
  platform::fake::FakeDeepLinks deep_links;
  platform::fake::FakeUpdater updater;
  std::unique_ptr<app::Services> services;
  std::unique_ptr<app::Dispatcher> dispatcher;
  std::unique_ptr<app::AppState> state;

  explicit Harness(config::AppConfig config = config::built_in(), app::CommandTable table = app::build_command_table()) {
    shell.add_window("main");
    services = std::make_unique<app::Services>(
        std::move(config), app::PlatformServices{&shell, &system, &login_item, &opener, &deep_links, &updater});
    dispatcher = std::make_unique<app::Dispatcher>(std::move(table), *services);
  }

  // Runs the setup hook with the default openers.
  void setup() {
    app::OpenerInputs inputs;
    inputs.allow_asset_folder = [this](const std::filesystem::path& d) { return services->asset_scope().allow_directory(d); };
    auto r = app::run_setup(*services, *dispatcher, app::default_openers(inputs), {.start_refresh_thread = false});
    if (r) state = std::move(*r);
  }

  // Runs the setup hook with the default openers on `data` as the data folder; without a
  // signed-in session the library opens on the local-only runtime. The hook's error, if any.
  Status setup_local_library(const std::filesystem::path& data) {
    system.data = data;
    app::OpenerInputs inputs;
    inputs.allow_asset_folder = [this](const std::filesystem::path& d) { return services->asset_scope().allow_directory(d); };
    auto openers = app::default_openers(inputs);
    if (!openers.open_fallback)
      openers.open_fallback = app::session_fallback_opener(std::make_shared<cloud_auth::MemoryVault>());
    auto r = app::run_setup(*services, *dispatcher, openers, {.start_refresh_thread = false});
    if (!r) return fail(r.error());
    state = std::move(*r);
    return ok();
  }

  // Puts the library's runtime in the account workspace at `generation`, signed in to a fixed
  // account for an hour (no account repository is opened). False when the runtime cannot be locked.
  bool enter_account_workspace(std::uint64_t generation) {
    cloud_auth::CloudRuntime& runtime = **state->scope_runtime;
    auto session = runtime.lock();
    if (!session) return false;
    (*session)->session = cloud_auth::PersistedSession{"account_0b8f4d55-2f0a-4c0e-9d4e-2b7a1f3c9e10",
                                                       "5c7e2f4a-8b1d-4e3f-a6c9-0d2e4f6a8b1c", runtime.device_id(),
                                                       cloud_auth::timestamp() + 3600};
    (*session)->mode = cloud_auth::WorkspaceMode::cloud;
    (*session)->generation = generation;
    return true;
  }

  // One call through the channel's invoke, waiting for its reply (main-loop jobs run meanwhile).
  app::Reply call(std::string name, std::optional<json::Value> args, std::string window = "main") {
    app::Call c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.window = std::move(window);
    return call(std::move(c));
  }

  app::Reply call(app::Call c) {
    auto promise = std::make_shared<std::promise<app::Reply>>();
    auto future = promise->get_future();
    app::invoke(*dispatcher, std::move(c), [promise](app::Reply r) { promise->set_value(std::move(r)); });
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) shell.run_pending();
    return future.get();
  }
};

inline json::Value obj(std::string_view text) { return *json::parse(text); }

// A reply as one string: its data, after "err:" when it is an error.
inline std::string text(const app::Reply& r) { return r.is_error() ? "err:" + r.data : r.data; }

}  // namespace kd::test
