/*
 * Carries out the start-up steps on the services and their shell, then builds the application
 * state or leaves that to the caller. An error from the menu, the tray or the trackpad bridge ends
 * the sequence at once and leaves the later steps undone, while a login-item failure is only
 * printed. The callbacks given to the shell and the deep links hold a reference to the services,
 * so the services must outlive them.
 */
#include "app/startup/setup.hpp"

#include <cstdio>
#include <system_error>

#include "background/background.hpp"

namespace kd::app {

// With {"app", "--background"} the result is true, but false when an update restart is pending;
// without the flag it is false either way.
bool stays_hidden(const std::vector<std::string>& args, bool reopen_after_update) {
  bool background = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--background") background = true;
  }
  return background && !reopen_after_update;
}

namespace {

platform::AppMenu app_menu(Services& services) {
  const auto& c = services.config();
  platform::AppMenu menu;
  menu.title = c.product_name;
  menu.about_label = "About " + c.product_name;
  menu.about_name = c.product_name;
  menu.about_version = config::display_version(c.version);
  menu.about_copyright = c.copyright;
  menu.about_publisher = c.publisher;
  menu.about_comments = c.short_description;
  menu.quit = {std::string(background::kMenuQuitId), "Quit " + c.product_name, "CmdOrCtrl+Q"};
  menu.on_item = [&services](const std::string& id) { background::on_menu_item(services.shell(), id); };
  return menu;
}

platform::Tray tray(Services& services) {
  platform::Tray t;
  t.id = "main";
  t.tooltip = services.config().product_name;
  t.icon = "";
  t.items = {{std::string(background::kTrayOpenId), std::string(background::kTrayOpenLabel), ""},
             {std::string(background::kTrayQuitId), std::string(background::kTrayQuitLabel), ""}};
  t.on_item = [&services](const std::string& id) { background::on_tray_item(services.shell(), id); };
  t.on_activate = [&services] { background::on_tray_activate(services.shell()); };
  return t;
}

// True when the update-restart marker existed and was removed.
bool take_reopen_marker(Services& services) {
  auto dir = services.system().data_dir();
  if (!dir) return false;
  std::error_code ec;
  // Removing the file and testing for it are one step, so a marker counts for one launch. A
  // missing file gives false without an error, and a failed removal also reads as no restart.
  return std::filesystem::remove(*dir / startup::kReopenMarker, ec) && !ec;
}

}  // namespace

Status run_setup_on_main_thread(Services& services, SetupOptions options) {
  auto& shell = services.shell();

  // 1. Application menu.
  KD_TRY(shell.install_app_menu(app_menu(services)));

  // 2. Collector state.
  auto collector = std::make_shared<background::CollectorState>();
  // The services and the refresh thread share this one object, and it is registered before the
  // thread starts.
  services.register_collector(collector);

  // 3. Tray.
  KD_TRY(shell.install_tray(tray(services)));

  // 4. Collector refresh thread.
  if (options.start_refresh_thread) background::start_refresh_thread(shell, collector);

  // 5 and 6. Update-restart marker and the background decision.
  bool reopen = take_reopen_marker(services);
  // The marker was taken before this test, so even a launch without "--background" uses it up.
  if (!stays_hidden(services.system().launch_args(), reopen)) services.show_main();

  // 7. Deep links.
  services.register_linked_canvas(std::make_shared<startup::LinkedCanvas>());
  // The slot for the linked id is registered first, because handling a link may need it. Links
  // already present are handled here, and the callback takes later deliveries.
  auto links = services.deep_links().current();
  if (!links.empty()) startup::open_links(services, links);
  services.deep_links().on_open([&services](std::vector<std::string> delivered) {
    startup::open_links(services, delivered);
  });

  // 8. First-run login item.
  if (auto st = startup::initialize(services); !st) {
    std::fputs("startup_initialization_failed\n", stderr);
  }

  // 9. Trackpad bridge on the main web view.
  if (shell.has_window("main")) KD_TRY(shell.install_canvas_input("main"));
  return ok();
}

Result<std::unique_ptr<AppState>> run_setup(Services& services, Dispatcher& dispatcher,
                                            const AppStateOpeners& openers, SetupOptions options) {
  KD_TRY(run_setup_on_main_thread(services, options));
  // 10. AppState.
  auto state = std::make_unique<AppState>(build_app_state(services.system().data_dir(), openers));
  // The dispatcher gets a plain pointer. Returning the unique_ptr moves ownership but not the
  // object, so the pointer stays valid for as long as the caller keeps the state.
  dispatcher.set_state(state.get());
  return state;
}

}  // namespace kd::app
