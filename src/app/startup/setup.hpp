#pragma once
// The setup hook: runs once on the main thread when the event loop is ready and the configured
// windows exist. Puts the menu and tray in place, registers the collector state and its refresh
// thread, decides whether the main window shows, takes the start-up deep links, registers the
// login item on first run, installs the trackpad bridge and last builds AppState.
#include <memory>

#include "app/state/app_state.hpp"
#include "app/channel/dispatcher.hpp"
#include "app/state/services.hpp"

namespace kd::app {

struct SetupOptions {
  // kdcall and tests leave the refresh thread out (it would outlive their shell).
  bool start_refresh_thread = true;
};

// The AppState registered with the dispatcher (kept by the caller for the life of the process),
// or the error that stops start-up.
Result<std::unique_ptr<AppState>> run_setup(Services& services, Dispatcher& dispatcher,
                                            const AppStateOpeners& openers, SetupOptions options = {});

// Every step of the setup but the last: what needs the main thread. The program then opens the
// AppState (the library, the session and its credential store) off the main thread, so the page
// loads meanwhile; its calls wait for the state (Dispatcher::hold_calls_until_state).
Status run_setup_on_main_thread(Services& services, SetupOptions options = {});

// Whether the main window stays hidden: "--background" among the arguments after the program
// path, and no update restart.
bool stays_hidden(const std::vector<std::string>& args, bool reopen_after_update);

}  // namespace kd::app
