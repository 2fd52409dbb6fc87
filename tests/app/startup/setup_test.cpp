/*
 * Runs the desktop start-up against a fake shell and checks the resulting window, menu, tray and
 * exit code. A harness is given its data directory, and where it matters its arguments, before
 * setup() is called, because the outcome depends on both. The quit and collector tests then go
 * through the menu and tray callbacks or call the background functions on a bare fake shell.
 * Deferred work runs when run_pending() is called, so those tests compare what holds before and
 * after it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "app/harness.hpp"

namespace kd::app {
namespace {

using test::Harness;
using test::TempDir;

// The window stays hidden when --background appears after the first argument and no marker file
// exists; the match is case-sensitive and the flag's position does not matter. With the marker
// present the window is shown even for a background launch.
TEST(Setup, ShowsMainUnlessBackgroundWithoutMarker) {
  struct Case {
    std::vector<std::string> args;
    bool marker;
    bool shown;
  };
  const Case cases[] = {
      {{"kelpdawn"}, false, true},
      {{"kelpdawn"}, true, true},
      {{"kelpdawn", "--background"}, false, false},
      {{"kelpdawn", "--background"}, true, true},
      {{"kelpdawn", "x", "--background"}, false, false},
      {{"--background"}, false, true},  // the program path itself is not an argument
      {{"kelpdawn", "--Background"}, false, true},
  };
  for (const auto& tc : cases) {
    // A fresh directory for each case keeps one case's marker from deciding the next.
    TempDir dir;
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before setup() looks for it.
    if (tc.marker) std::ofstream(dir.path() / "reopen-after-update") << "1";
    Harness h;
    h.system.data = dir.path();
    h.system.args = tc.args;
    h.setup();
    ASSERT_TRUE(h.state);
    EXPECT_EQ(h.shell.shown("main"), tc.shown) << tc.args.back() << " marker " << tc.marker;
    // The marker is removed at every start.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "reopen-after-update"));
  }
}

// Two starts share one data directory: the first uses up the marker, so the second, with the same
// arguments, follows --background again.
TEST(Setup, BackgroundLaunchAfterMarkerThenStaysHidden) {
  TempDir dir;
  std::ofstream(dir.path() / "reopen-after-update") << "1";
  {
    // The inner scope destroys the first harness before the second start, as when one process ends
    // and another begins.
    Harness h;
    h.system.data = dir.path();
    h.system.args = {"kelpdawn", "--background"};
    h.setup();
    EXPECT_TRUE(h.shell.shown("main"));
  }
  Harness again;
  again.system.data = dir.path();
  again.system.args = {"kelpdawn", "--background"};
  again.setup();
  EXPECT_FALSE(again.shell.shown("main"));
}

TEST(Setup, InstallsMenuTrayAndBridgeAndRegistersStates) {
  TempDir dir;
  Harness h;
  h.system.data = dir.path();
  h.setup();
  ASSERT_TRUE(h.state);
  ASSERT_TRUE(h.shell.app_menu());
  EXPECT_EQ(h.shell.app_menu()->title, "KelpDawn");
  EXPECT_EQ(h.shell.app_menu()->quit.id, "workspace-quit");
  EXPECT_EQ(h.shell.app_menu()->quit.label, "Quit KelpDawn");
  EXPECT_EQ(h.shell.app_menu()->quit.accelerator, "CmdOrCtrl+Q");
  // The About box names the version as the settings show it.
  EXPECT_EQ(h.shell.app_menu()->about_version, "1.1.002");
  ASSERT_TRUE(h.shell.tray());
  EXPECT_EQ(h.shell.tray()->tooltip, "KelpDawn");
  // The size is asserted first because the lines below index both items.
  ASSERT_EQ(h.shell.tray()->items.size(), 2u);
  EXPECT_EQ(h.shell.tray()->items[0].id, "open");
  EXPECT_EQ(h.shell.tray()->items[0].label, "打开岚苇 / Open KelpDawn");
  EXPECT_EQ(h.shell.tray()->items[1].id, "quit");
  EXPECT_EQ(h.shell.tray()->items[1].label, "退出岚苇 / Quit KelpDawn");
  EXPECT_EQ(h.shell.canvas_input_installs(), 1);
  EXPECT_TRUE(h.services->collector());
  EXPECT_TRUE(h.services->linked_canvas());
  // The dispatcher must point at the very state object the harness holds, not at an equal one.
  EXPECT_EQ(h.dispatcher->state(), h.state.get());
}

TEST(Setup, DisplayVersionPadsThePatchNumber) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.1.2", "1.1.002"},
      {"1.1.10", "1.1.010"},
      {"2.0.1234", "2.0.1234"},
      {"1.2.3-beta.2", "1.2.003-beta.2"},
      {"1.2.3+build.7", "1.2.003+build.7"},
      {"1.2.3 Beta", "1.2.003 Beta"},
      {"0.1.5", "0.1.5"},
      {"0.2.5", "0.2.005"},
      {"1.2.3 beta", "1.2.3 beta"},
      {"1.2.3.4", "1.2.3.4"},
      {"1.2", "1.2"},
      {"v1.2.3", "v1.2.3"},
      {"", ""},
  };
  for (const auto& [version, shown] : cases) EXPECT_EQ(config::display_version(version), shown) << version;
}

// One pass fails the menu and the other the tray. Either way no state may remain, and the
// dispatcher must not hold one either.
TEST(Setup, MenuOrTrayFailureStopsStartUp) {
  for (int which = 0; which < 2; ++which) {
    TempDir dir;
    Harness h;
    h.system.data = dir.path();
    (which == 0 ? h.shell.menu_failure : h.shell.tray_failure) = "no display";
    h.setup();
    EXPECT_FALSE(h.state);
    EXPECT_EQ(h.dispatcher->state(), nullptr);
  }
}

TEST(QuitRequests, MenuTrayAndActivateGoThroughTheTwoStepQuit) {
  TempDir dir;
  Harness h;
  h.system.data = dir.path();
  h.system.args = {"kelpdawn", "--background"};
  h.setup();
  ASSERT_FALSE(h.shell.shown("main"));
  // The start was hidden, so this also shows that a quit request brings the window up for the page
  // to answer in.
  h.shell.app_menu()->on_item("workspace-quit");
  EXPECT_TRUE(h.shell.shown("main"));
  auto events = h.shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].window, "main");
  EXPECT_EQ(events[0].event, "desktop-quit-request");
  EXPECT_EQ(events[0].payload, "null");
  h.shell.tray()->on_item("quit");
  h.shell.tray()->on_item("other");
  h.shell.app_menu()->on_item("other");
  h.shell.tray()->on_item("open");
  h.shell.tray()->on_activate();
  // One event came from the menu and one from the tray's quit. The unknown ids, "open" and the
  // tray activation added none.
  EXPECT_EQ(h.shell.events().size(), 2u);
  h.shell.run_pending();
  // No exit code after the pending work means the request was delivered and the decision is left
  // to the page.
  EXPECT_FALSE(h.shell.exit_code());
}

// Before the page listens nothing is unsaved: a quit request that no listener hears ends the
// program at once with status 0 instead of being lost.
TEST(QuitRequests, ARequestNoPageListenerHearsExitsAtOnce) {
  struct Case {
    const char* name;
    bool window;
    bool listens;
    std::optional<int> exit;
  };
  for (const Case& c : {Case{"page listens", true, true, std::nullopt}, Case{"page not listening yet", true, false, 0},
                        Case{"no main window yet", false, false, 0}}) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeShell shell;
    if (c.window) shell.add_window("main");
    shell.set_page_listens("main", c.listens);
    background::request_quit(shell);
    EXPECT_FALSE(shell.exit_code()) << "the answer comes back on the main loop";
    shell.run_pending();
    EXPECT_EQ(shell.exit_code(), c.exit);
    // An existing window is shown even in the case that goes on to exit; without a window there is
    // nothing to show.
    EXPECT_EQ(shell.shown("main"), c.window);
  }
}

TEST(CollectorRefresh, QueuesAtMostOneJob) {
  platform::fake::FakeShell shell;
  auto state = std::make_shared<background::CollectorState>();
  background::refresh(shell, state);
  background::refresh(shell, state);
  background::refresh(shell, state);
  // Three calls give one job, because a refresh that is already pending absorbs the later ones.
  // The job clears the flag, otherwise no later refresh could be queued.
  EXPECT_EQ(shell.run_pending(), 1);
  EXPECT_FALSE(state->refresh_pending);
  background::window_event(shell, state, "main", background::WindowEvent::resized);
  background::window_event(shell, state, "collector", background::WindowEvent::resized);
  background::window_event(shell, state, "main", background::WindowEvent::other);
  // The three events together queue one job. The count alone does not tell which of them asked for
  // it.
  EXPECT_EQ(shell.run_pending(), 1);
}

}  // namespace
}  // namespace kd::app
