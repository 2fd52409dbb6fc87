// Start-up of the desktop program: the application context on an 8 MiB thread, the main-window
// override, the single instance before GTK starts, the services, schemes and hooks, then the loop.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "app/channel/channel.hpp"
#include "app/frame/frame.hpp"
#include "app/schemes/media_endpoint.hpp"
#include "app/startup/run.hpp"
#include "app/schemes/schemes.hpp"
#include "app/state/services.hpp"
#include "app/startup/setup.hpp"
#include "background/background.hpp"
#include "cloud_auth/http_client.hpp"
#include "cloud_auth/vault.hpp"
#include "config/app_config.hpp"
#include "core/memory.hpp"
#include "imaging/rendition.hpp"
#include "platform/gtk/gtk_page_clipboard.hpp"
#include "platform/gtk/gtk_pasteboard.hpp"
#include "platform/gtk/host.hpp"
#include "platform/gtk/secret_service_store.hpp"
#include "platform/gtk/single_instance.hpp"
#include "remote/web_page.hpp"

namespace kd::app {

namespace {

constexpr std::size_t kContextStack = 8ull * 1024 * 1024;

[[noreturn]] void panic(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct ContextBuild {
  std::optional<config::AppConfig> config;
  bool failed = false;
};

void* build_context(void* data) {
  auto* build = static_cast<ContextBuild*>(data);
  try {
    build->config = config::built_in();
  } catch (...) {
    build->failed = true;
  }
  return nullptr;
}

// The application context, built on its own thread with an 8 MiB stack while this thread waits.
config::AppConfig context_on_thread() {
  ContextBuild build;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, build_context, &build);
  pthread_attr_destroy(&attr);
  if (err != 0) panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
  pthread_join(thread, nullptr);
  if (build.failed || !build.config) panic("the generated application context panicked during creation");
  return std::move(*build.config);
}

}  // namespace

int run(int argc, char** argv, RunOptions options) {
  memory::tune_allocator();
  std::vector<std::string> args(argv, argv + argc);

  // 1. The application context.
  config::AppConfig config = context_on_thread();

  // 2. The window override: "main" always gets decorations, a shown title and the standard bar.
  auto main = std::find_if(config.windows.begin(), config.windows.end(), [](const auto& w) { return w.label == "main"; });
  if (main == config.windows.end()) panic("main window");
  main->decorations = true;
  main->title_hidden = false;
  main->visible_title_bar = true;

  // Single instance, before GTK starts: a second launch hands its arguments over and ends.
  auto data_dir = platform::gtk::user_data_dir(config.identifier);
  std::unique_ptr<platform::gtk::SingleInstance> instance;
  if (data_dir) {
    auto folder = *data_dir / ".instance";
    auto acquired = platform::gtk::SingleInstance::acquire(folder);
    if (acquired && !acquired->primary) {
      char cwd[4096];
      platform::gtk::HandOver message{::getcwd(cwd, sizeof cwd) ? cwd : "", args};
      auto handed = platform::gtk::SingleInstance::hand_over(folder, message);
      if (!handed) {
        std::fprintf(stderr, "KelpDawn is already running and did not answer: %s\n", handed.error().c_str());
        return 1;
      }
      return 0;
    }
    if (acquired) instance = std::move(acquired->primary);
  }

  // 3. The builder: hooks, schemes, services, setup hook and command handler. Media elements read
  // through the loopback endpoint, whose origin joins the policy's media sources.
  std::shared_ptr<platform::AssetScope> scope_for_media;  // set before the loop starts
  Dispatcher* media_dispatcher = nullptr;
  const std::string origin = config::page_origin(config);
  std::map<std::string, platform::SchemeHandler> media_handlers;
  media_handlers["asset"] = [&scope_for_media, origin](platform::SchemeRequest req, platform::Responder respond) {
    if (!scope_for_media) return respond(platform::SchemeResponse::text(503, "starting"));
    handle_asset(scope_for_media, origin, std::move(req), std::move(respond));
  };
  media_handlers["cloudasset"] = [&media_dispatcher, origin](platform::SchemeRequest req, platform::Responder respond) {
    handle_cloudasset(media_dispatcher ? media_dispatcher->state() : nullptr, origin, std::move(req), std::move(respond));
  };
  // Reduced copies of pictures wait for the media queue without holding a serving slot.
  auto media = MediaEndpoint::start(std::move(media_handlers), [](const platform::SchemeRequest& req) {
    return req.method == "GET" && imaging::rendition_request(req.query).has_value();
  });
  if (media) config.content_security_policy = policy_with_media_origin(config.content_security_policy, (*media)->origin());

  platform::gtk::Host host(config, data_dir, args);
  if (media) host.set_media_base((*media)->base_url());
  std::shared_ptr<const cloud_auth::HttpConfig> cloud_http;
  if (options.cloud_url) {
    if (!cloud_auth::valid_base_url(*options.cloud_url)) panic("not a usable cloud address: " + *options.cloud_url);
    auto http = cloud_auth::cloud_http_config();
    http.base_url = *options.cloud_url;
    cloud_http = std::make_shared<const cloud_auth::HttpConfig>(std::move(http));
  }
  host.set_cloud_web_url(cloud_http ? cloud_http->base_url : std::string(cloud_auth::built_in_base_url()));
  host.set_release_page_url(std::string(remote::release_page_url()));
  // The setup hook installs the trackpad bridge on "main"; its pages know it from document start.
  host.announce_canvas_input("main");
  if (options.page_recovery_window) host.set_page_recovery_window(*options.page_recovery_window);
  platform::gtk::GtkPasteboard pasteboard;
  platform::gtk::GtkPageClipboard page_clipboard(pasteboard);
  Services services(config, PlatformServices{&host.shell(), &host.system(), &host.login_item(), &host.opener(),
                                             &host.deep_links(), &host.updater(), &pasteboard, &host.dialogs(),
                                             &page_clipboard, &host.window_states()});
  CommandTable table = build_command_table();
  if (options.extra_commands) options.extra_commands(table);
  Dispatcher dispatcher(std::move(table), services);
  std::unique_ptr<AppState> state;
  scope_for_media = services.asset_scope_handle();
  if (data_dir) (void)apply_configured_scope(config.asset_scope, *data_dir, services.asset_scope());
  media_dispatcher = &dispatcher;

  host.on_window_event([&services](const std::string& label, platform::gtk::WindowEventKind kind) {
    background::window_event(services.shell(), services.collector(), label,
                             kind == platform::gtk::WindowEventKind::resized ? background::WindowEvent::resized
                                                                             : background::WindowEvent::focus_changed);
  });
  host.register_scheme("cloudasset", [&dispatcher, origin](platform::SchemeRequest req, platform::Responder respond) {
    handle_cloudasset(dispatcher.state(), origin, std::move(req), std::move(respond));
  });
  host.register_scheme(config.page_scheme, [&services, lookup = options.page_files](platform::SchemeRequest req,
                                                                                     platform::Responder respond) {
    if (lookup) {
      handle_page_from(services.config(), lookup, req, respond);
    } else {
      handle_page(services.config(), req, respond);
    }
  });
  platform::gtk::SchemeOptions ipc_options;
  ipc_options.body_limit = [&dispatcher](std::string_view path) { return ipc_body_limit(dispatcher, path); };
  ipc_options.too_large = [&dispatcher] { return ipc_body_too_large(dispatcher); };
  // The page's calls are the program's work: once they have paused for a while, the databases'
  // write-ahead logs are written back and the heap's free memory goes back to the system.
  memory::IdleRelease idle_release(std::chrono::seconds(2), [&dispatcher] {
    if (const AppState* state = dispatcher.state()) write_back_logs(*state);
    memory::release_free_memory();
  });
  host.register_scheme(
      "ipc",
      [&dispatcher, &idle_release](platform::SchemeRequest req, platform::Responder respond) {
        idle_release.activity();
        handle_ipc(dispatcher, std::move(req),
                   [&idle_release, respond = std::move(respond)](platform::SchemeResponse response) {
                     respond(std::move(response));
                     idle_release.activity();
                   });
      },
      ipc_options);
  host.register_scheme("asset", [&services, origin](platform::SchemeRequest req, platform::Responder respond) {
    handle_asset(services.asset_scope_handle(), origin, std::move(req), std::move(respond));
  });
  host.on_quit_requested([&services] { services.request_quit(); });
  host.on_before_restart([&instance] {
    if (instance) instance->release();
  });
  // The page's calls wait for the AppState, which opens off the main thread: the window's page
  // loads meanwhile instead of after the library, the session and the credential store.
  dispatcher.hold_calls_until_state();
  host.on_ready([&]() -> Status {
    KD_TRY(run_setup_on_main_thread(services));
    OpenerInputs inputs;
    inputs.allow_asset_folder = [&services](const std::filesystem::path& dir) {
      return services.asset_scope().allow_directory(dir);
    };
    inputs.cloud_http = cloud_http;
    inputs.vault = std::make_shared<cloud_auth::SystemVault>(std::make_shared<platform::gtk::SecretServiceStore>());
    // Detached: the process ends with _Exit, and a quit before the state is there needs nothing
    // of it. The state lives for the rest of the process.
    std::thread([&services, &dispatcher, &state, openers = default_openers(inputs)] {
      auto built = std::make_shared<std::unique_ptr<AppState>>();
      try {
        *built = std::make_unique<AppState>(build_app_state(services.system().data_dir(), openers));
      } catch (...) {
        // As a failed setup hook: the program cannot serve its page.
        std::fputs("failed to run the setup hook: the setup hook did not complete\n", stderr);
        services.shell().request_exit(101);
        return;
      }
      (void)services.shell().post_main([&dispatcher, &state, built] {
        state = std::move(*built);
        dispatcher.set_state(state.get());
      });
    }).detach();
    return ok();
  });

  // 4. Build.
  if (auto st = host.build(); !st) panic("无法启动岚苇: " + st.error());
  if (instance) {
    instance->attach([&host, &services](platform::gtk::HandOver message) {
      bool background = false;
      for (std::size_t i = 1; i < message.args.size(); ++i) {
        if (message.args[i] == "--background") background = true;
      }
      if (!background) services.show_main();
      host.deliver_links_from(message.args);
    });
  }

  // 5. Run. The process ends here with the requested status: command tasks still running (a
  // sign-in waiting for the browser, say) are not waited for, and no destructor runs after the
  // loop, so nothing outlives what it uses.
  int status = host.run();
  if (instance) instance->release();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace kd::app
